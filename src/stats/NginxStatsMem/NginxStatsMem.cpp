#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/timeutil.h"

namespace NginxStatsMem {
namespace {

// Created once and kept for the life of the process: workers may hold it
// while the process exits.
std::atomic<futils::BoundedQueue<statsUpdate>*> g_queue{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_consumer{false};

// Guards the counter map between its read from the cache and its store:
// two workers counting at once must not lose an event. Always taken
// exclusively.
std::shared_mutex g_modsec_mu;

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

std::map<std::int64_t, std::int64_t> GetModSecCache() {
  const auto stored = CacheMem::Get(kModSecCounterKey);
  if (!stored) return {};
  try {
    return stored->get<std::map<std::int64_t, std::int64_t>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void ModSecCounter() {
  std::unique_lock lock(g_modsec_mu);
  const std::int64_t slot = futils::RoundToNearest10Minutes(futils::TimeStamp());
  auto counts = GetModSecCache();
  ++counts[slot];
  CacheMem::Set(kModSecCounterKey, nlohmann::json(counts));
}

}  // namespace NginxStatsMem
