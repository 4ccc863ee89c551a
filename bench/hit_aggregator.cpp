// The hit aggregator: 1 M updates of 10,000 user agents from 100,000
// addresses on 100 sites, offered through the queue and counted by the real
// aggregator task (waiting for room, so nothing is dropped). Then a flush of
// a full batch into maps holding three open slots of that load, which is
// what the lock is held for, and the stop's hand-over of those maps to the
// memory cache with the cache's save. Last, what the aggregators cost while
// idle.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "scratch.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"

namespace {

constexpr int kUpdates = 1'000'000;
constexpr int kAgents = 10'000;
constexpr int kAddresses = 100'000;
constexpr int kSites = 100;
constexpr std::int64_t kFirstSlot = 1800000600;

void Setup() {
  static bool done = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    (void)rplog::Setup(false);
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(kFirstSlot)));
    NginxStatsMem::InitStatsAggregator();
    return true;
  }();
  (void)done;
}

std::string Address(int a) {
  return "10." + std::to_string(a >> 16) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}
std::string Agent(int u) { return "Mozilla/5.0 (bench " + std::to_string(u) + ") Gecko/20100101"; }

std::vector<NginxStatsMem::statsUpdate> Load() {
  std::vector<NginxStatsMem::statsUpdate> out;
  out.reserve(kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    const auto h = static_cast<std::uint64_t>(i) * 2654435761u;
    const int a = static_cast<int>(h % kAddresses);
    out.push_back({Agent(static_cast<int>(h % kAgents)), Address(a), 1 + a % kSites});
  }
  return out;
}

std::int64_t Counted() {
  std::lock_guard lock(NginxStatsMem::HitAggregatorLock());
  std::int64_t n = 0;
  for (const auto& [slot, sites] : NginxStatsMem::getCache()) {
    for (const auto& [site, counts] : sites) {
      for (const auto& [ua, hits] : counts) n += hits;
    }
  }
  return n;
}

void BM_HitAggregator(benchmark::State& state) {
  Setup();
  static const auto load = Load();
  auto* queue = NginxStatsMem::StatsQueue();
  std::int64_t total = Counted();
  for (auto _ : state) {
    for (const auto& u : load) {
      auto copy = u;
      while (!queue->TryPush(std::move(copy))) std::this_thread::yield();
    }
    total += kUpdates;
    while (Counted() < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.counters["dropped"] = static_cast<double>(NginxStatsMem::GetDroppedStats());
}
BENCHMARK(BM_HitAggregator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Three open slots of the whole load in the maps.
void FillThreeSlots() {
  static bool done = [] {
    static const auto load = Load();
    NginxStatsMem::UserAgentMap agents;
    NginxStatsMem::AddressMap addresses;
    for (int s = 0; s < 3; ++s) {
      const std::int64_t slot = kFirstSlot + 600 * (s + 1);
      for (const auto& u : load) {
        ++agents[slot][u.ServiceID][u.UserAgent];
        ++addresses[slot][u.ServiceID]
                   [static_cast<std::uint32_t>(std::hash<std::string>{}(u.IpStr))];
      }
    }
    NginxStatsMem::flushStatsToCache(agents, addresses);
    return true;
  }();
  (void)done;
}

// One full batch into maps holding three open slots: the time a flush
// holds the hit-aggregator lock.
void BM_HitFlushUnderTheLock(benchmark::State& state) {
  Setup();
  FillThreeSlots();
  NginxStatsMem::UserAgentMap agents;
  NginxStatsMem::AddressMap addresses;
  for (int i = 0; i < static_cast<int>(NginxStatsMem::kStatsBatch); ++i) {
    ++agents[kFirstSlot + 1200][1 + i % kSites][Agent(i * 7 % kAgents)];
    ++addresses[kFirstSlot + 1200][1 + i % kSites][static_cast<std::uint32_t>(i * 7919)];
  }
  for (auto _ : state) NginxStatsMem::flushStatsToCache(agents, addresses);
}
BENCHMARK(BM_HitFlushUnderTheLock)->Unit(benchmark::kMicrosecond);

// The stop's step with three open slots: the maps handed to the memory
// cache and the cache written, under both locks.
void BM_HitMapsSavedAtTheStop(benchmark::State& state) {
  Setup();
  FillThreeSlots();
  for (auto _ : state) {
    std::lock_guard hits(NginxStatsMem::HitAggregatorLock());
    std::unique_lock modsec(NginxStatsMem::ModSecCounterLock());
    NginxStatsMem::PutMapsInCache();
    CacheMem::SaveCache();
  }
}
BENCHMARK(BM_HitMapsSavedAtTheStop)->Unit(benchmark::kMillisecond)->Iterations(2);

// The two aggregators while nothing comes: the process's CPU time over
// two idle seconds, as a share of one core (the other threads of this
// program sleep meanwhile).
void BM_IdleAggregators(benchmark::State& state) {
  Setup();
  NginxHostsStats::InitHostStatsAggregator();
  const auto cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double share = 0;
  for (auto _ : state) {
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    share = (cpu() - before) / 2;
  }
  state.counters["core_percent"] = share * 100;
}
BENCHMARK(BM_IdleAggregators)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
