#include "stats/NginxHostsStats/NginxHostsStats.h"

#include <atomic>
#include <mutex>

namespace NginxHostsStats {
namespace {

// Created once and kept for the life of the process: workers may hold it
// while the process exits.
std::atomic<futils::BoundedQueue<hostStatsUpdate>*> g_queue{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_consumer{false};

}  // namespace

void InitHostStatsAggregator() {
  std::call_once(g_once, [] {
    g_queue.store(new futils::BoundedQueue<hostStatsUpdate>(kHostStatsQueueSize),
                  std::memory_order_release);
  });
}

void RegisterConsumer() {
  InitHostStatsAggregator();
  g_consumer.store(true, std::memory_order_relaxed);
}

bool HasConsumer() { return g_consumer.load(std::memory_order_relaxed); }

void Set(std::string_view ip, std::int64_t service_id) {
  if (!g_consumer.load(std::memory_order_relaxed)) return;
  auto* queue = g_queue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    InitHostStatsAggregator();
    queue = g_queue.load(std::memory_order_acquire);
  }
  if (!queue->TryPush(hostStatsUpdate{std::string(ip), service_id})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t GetDroppedHostStats() { return g_dropped.load(std::memory_order_relaxed); }

futils::BoundedQueue<hostStatsUpdate>* HostStatsQueue() {
  return g_queue.load(std::memory_order_acquire);
}

}  // namespace NginxHostsStats
