#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <atomic>
#include <mutex>

namespace NginxStatsMem {
namespace {

// Created once and kept for the life of the process: workers may hold it
// while the process exits.
std::atomic<futils::BoundedQueue<statsUpdate>*> g_queue{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_consumer{false};

}  // namespace

void InitStatsAggregator() {
  std::call_once(g_once, [] {
    g_queue.store(new futils::BoundedQueue<statsUpdate>(kStatsQueueSize),
                  std::memory_order_release);
  });
}

void RegisterConsumer() {
  InitStatsAggregator();
  g_consumer.store(true, std::memory_order_relaxed);
}

bool HasConsumer() { return g_consumer.load(std::memory_order_relaxed); }

void UserAgentStatsThis(std::string_view user_agent, std::string_view ip, std::int64_t service_id) {
  if (!g_consumer.load(std::memory_order_relaxed)) return;
  auto* queue = g_queue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    InitStatsAggregator();
    queue = g_queue.load(std::memory_order_acquire);
  }
  if (!queue->TryPush(statsUpdate{std::string(user_agent), std::string(ip), service_id})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t GetDroppedStats() { return g_dropped.load(std::memory_order_relaxed); }

futils::BoundedQueue<statsUpdate>* StatsQueue() { return g_queue.load(std::memory_order_acquire); }

}  // namespace NginxStatsMem
