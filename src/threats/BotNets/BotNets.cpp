#include "threats/BotNets/BotNets.h"

#include <atomic>
#include <mutex>

#include "core/futils/text.h"

namespace BotNets {
namespace {

// Created once and kept for the life of the process: workers may hold it
// while the process exits.
std::atomic<futils::BoundedQueue<botCheck>*> g_queue{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_consumer{false};

}  // namespace

void InitBotCheckAggregator() {
  std::call_once(g_once, [] {
    g_queue.store(new futils::BoundedQueue<botCheck>(kBotCheckQueueSize),
                  std::memory_order_release);
  });
}

void RegisterConsumer() {
  InitBotCheckAggregator();
  g_consumer.store(true, std::memory_order_relaxed);
}

bool HasConsumer() { return g_consumer.load(std::memory_order_relaxed); }

void CheckBots(std::string_view user_agent, std::string_view ip, std::int64_t service_id) {
  if (futils::Trim(user_agent).empty()) return;
  if (!g_consumer.load(std::memory_order_relaxed)) return;
  auto* queue = g_queue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    InitBotCheckAggregator();
    queue = g_queue.load(std::memory_order_acquire);
  }
  if (!queue->TryPush(botCheck{std::string(user_agent), std::string(ip), service_id})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t GetDroppedBotChecks() { return g_dropped.load(std::memory_order_relaxed); }

futils::BoundedQueue<botCheck>* BotCheckQueue() { return g_queue.load(std::memory_order_acquire); }

}  // namespace BotNets
