// The client-address aggregator over the load of the hit aggregator's
// benchmark: 1 M updates from 100,000 addresses on 100 sites (the user
// agents, 10,000 of them there, play no part here). The clock is held, so
// every update lands in one slot; then the slot in progress is read and the
// slots saved with 100,000 addresses each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "scratch.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"

namespace {

constexpr int kUpdates = 1'000'000;
constexpr int kAddresses = 100'000;
constexpr int kSites = 100;

void Setup() {
  static bool done = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    setenv("TZ", "UTC", 1);
    (void)rplog::Setup(false);
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1800000420)));
    NginxHostsStats::InitHostStatsAggregator();
    return true;
  }();
  (void)done;
}

std::vector<NginxHostsStats::hostStatsUpdate> Load() {
  std::vector<NginxHostsStats::hostStatsUpdate> out;
  out.reserve(kUpdates);
  for (int i = 0; i < kUpdates; ++i) {
    const int a = static_cast<int>((static_cast<std::uint64_t>(i) * 2654435761u) % kAddresses);
    out.push_back({"10." + std::to_string(a >> 16) + "." + std::to_string((a >> 8) & 255) + "." +
                       std::to_string(a & 255),
                   1 + a % kSites});
  }
  return out;
}

// Offers the whole load (waiting for room, so nothing is dropped) and waits
// until the slot in progress has counted it.
void BM_HostsAggregator(benchmark::State& state) {
  Setup();
  static const auto load = Load();
  auto* queue = NginxHostsStats::HostStatsQueue();
  std::int64_t total = NginxHostsStats::GetCurrent().TotalQuery;
  for (auto _ : state) {
    for (const auto& u : load) {
      auto copy = u;
      while (!queue->TryPush(std::move(copy))) std::this_thread::yield();
    }
    total += kUpdates;
    while (NginxHostsStats::GetCurrent().TotalQuery < total) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
  state.counters["dropped"] = static_cast<double>(NginxHostsStats::GetDroppedHostStats());
}
BENCHMARK(BM_HostsAggregator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the route of the current figures holds the lock for.
void BM_HostsGetCurrent(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(NginxHostsStats::GetCurrent());
  state.counters["clients"] = static_cast<double>(NginxHostsStats::GetCurrent().NumberofClient);
}
BENCHMARK(BM_HostsGetCurrent)->Unit(benchmark::kMicrosecond);

// The orderly stop's save of the slot (under the lock).
void BM_HostsSaveCache(benchmark::State& state) {
  Setup();
  for (auto _ : state) NginxHostsStats::SaveCache();
}
BENCHMARK(BM_HostsSaveCache)->Unit(benchmark::kMillisecond);

}  // namespace
