// The connection monitor's hot paths: one update into the live window,
// closing a window, the store's encoding of a 100,000-entry window, the
// flood decision on an ASN-cache hit and on a dedup hit (64 threads), and
// one exporter scrape of 5,000 sites x 10 statuses and 50,000 ASN records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/sockets/tempcache.h"
#include "scratch.h"
#include "threats/ConnecsMonitor/internal.h"

namespace {

using namespace ConnecsMonitor;

std::string Address(std::size_t i) {
  return fmt::format("198.{}.{}.{}", 18 + i / 65536 % 2, i / 256 % 256, i % 256);
}

WindowMap Window(std::size_t entries) {
  WindowMap w;
  w.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    w[metricKey{Address(i), static_cast<std::int64_t>(i % 500)}] =
        ipMetrics{12, {{200, 9}, {404, 2}, {500, 1}}};
  }
  return w;
}

void ClearLive() {
  std::unique_lock lk(Live().mu);
  Live().data.clear();
}

// 100,000 addresses over 500 sites, the statuses of a busy window.
void BM_AggregatorUpdate(benchmark::State& state) {
  ClearLive();
  std::vector<connUpdate> updates;
  for (std::size_t i = 0; i < 100000; ++i) {
    updates.push_back(
        connUpdate{Address(i), static_cast<std::int64_t>(i % 500), i % 7 == 0 ? 404 : 200});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    AddUpdate(updates[i]);
    if (++i == updates.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AggregatorUpdate);

void BM_TakeSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      WindowMap w = Window(100000);
      std::unique_lock lk(Live().mu);
      Live().data.swap(w);
    }
    state.ResumeTiming();
    windowSnapshot snap = takeSnapshot(futils::Now());
    benchmark::DoNotOptimize(snap.Data.size());
    state.PauseTiming();
    snap = windowSnapshot{};  // freeing the map is the flusher's cost, not the swap's
    state.ResumeTiming();
  }
}
// Refilling the window dominates the run: a fixed number of rounds.
BENCHMARK(BM_TakeSnapshot)->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_EncodeWindow100k(benchmark::State& state) {
  const WindowMap w = Window(100000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string encoded = EncodeWindow(w);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeWindow100k)->Unit(benchmark::kMillisecond);

// Site 7 lists one AS; every address is public with a cached AS number.
void FloodSetup(bool blocked) {
  static const bool once = [] {
    ::setenv("REVERSE_PROXY_ROOT", bench::ScratchDir().c_str(), 1);
    sockets::SetTemp("SET:FloodBlockASNs",
                     std::string(R"({"7":{"Enable":1,"ASNsToblock":["7552"],"TTL":0}})"));
    return true;
  }();
  (void)once;
  ResetFloodState();
  for (std::size_t i = 0; i < 4096; ++i) {
    // Not listed: the decision ends after the lookup, with no request.
    CacheASN(Address(i), "15169");
    if (blocked) RememberBlock(Address(i));
  }
}

void FloodDecision(benchmark::State& state, bool blocked) {
  if (state.thread_index() == 0) FloodSetup(blocked);
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < 4096; ++i) addresses.push_back(Address(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 64;
  for (auto _ : state) {
    processFloodBlock(addresses[i], 7, 444);
    if (++i == addresses.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_FloodASNCacheHit(benchmark::State& state) { FloodDecision(state, false); }
void BM_FloodDedupHit(benchmark::State& state) { FloodDecision(state, true); }
BENCHMARK(BM_FloodASNCacheHit)->Threads(64)->UseRealTime();
BENCHMARK(BM_FloodDedupHit)->Threads(64)->UseRealTime();

void BM_ExporterBody(benchmark::State& state) {
  {
    std::unique_lock lk(Live().mu);
    Live().data.clear();
    static const std::int64_t statuses[] = {200, 204, 301, 304, 400, 403, 404, 444, 500, 206};
    for (std::int64_t site = 0; site < 5000; ++site) {
      ipMetrics m;
      for (std::int64_t s : statuses) m.StatusMap[s] = 3;
      m.Total = 30;
      Live().data[metricKey{Address(static_cast<std::size_t>(site)), site}] = m;
    }
  }
  {
    ASNTable& t = ASNMetrics();
    std::unique_lock lk(t.mu);
    t.table.clear();
    for (std::size_t i = 0; i < 50000; ++i) {
      asnServiceMetrics& m =
          t.table[asnServiceKey{std::to_string(64512 + i / 10), static_cast<std::int64_t>(i % 10)}];
      m.Total = 5;
      m.Counts = {{403, 3}, {404, 2}};
      m.IPs.insert(Address(i));
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = PrometheusBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExporterBody)->Unit(benchmark::kMillisecond);

}  // namespace
