// The traffic-status pass without the database: decode of a 5,000-zone
// document and the delta of every zone against its saved counters (the
// state files held in memory). Reported per document.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "stats/RealtimeStatistics/RealtimeStatistics.h"

namespace {

// Counters grow with the zone index and with `scale`, so documents of two scales differ zone by
// zone: the first zone has requestCounter 10 at scale 10 and 11 at scale 11, the hundredth 1000
// and 1100. The fixed fields, such as "3xx", stay equal between the two.
std::string Document(int zones, std::int64_t scale) {
  nlohmann::json doc{{"hostName", "bench"}, {"nginxVersion", "1.22.1"}};
  nlohmann::json& z = doc["serverZones"];
  for (int i = 0; i < zones; ++i) {
    const std::int64_t n = (i + 1) * scale;
    // nlohmann::json turns a braced list of string-keyed pairs into an object and a plain number
    // list into an array, so the nesting of the braces decides the JSON shape.
    z["site" + std::to_string(i) + ".example.com"] = {
        {"requestCounter", n},
        {"inBytes", n * 300},
        {"outBytes", n * 9000},
        {"responses",
         {{"1xx", 0},
          {"2xx", n},
          {"3xx", 1},
          {"4xx", 2},
          {"5xx", 1},
          {"miss", n / 2},
          {"bypass", 0},
          {"expired", 0},
          {"stale", 0},
          {"updating", 0},
          {"revalidated", 0},
          {"hit", n / 3},
          {"scarce", 0}}},
        {"requestMsecCounter", n * 12},
        {"requestMsec", 12},
        {"requestMsecs", {{"times", {1, 2, 3}}, {"msecs", {10, 12, 14}}}},
        {"requestBuckets", {{"msecs", {1, 10, 100}}, {"counters", {n, 0, 0}}}},
        {"overCounts", {{"maxIntegerSize", 18446744073709551615ull}, {"requestCounter", 0}}}};
  }
  return doc.dump();
}

void BM_TrafficStatusPass(benchmark::State& state) {
  const int zones = static_cast<int>(state.range(0));
  std::map<std::string, RealtimeStatistics::Counters> saved;
  {
    // Baseline counters come from the scale 10 document, untimed; the inner scope frees the
    // decoded result before the loop starts.
    auto first = RealtimeStatistics::DecodeStatus(Document(zones, 10));
    for (const auto& [name, zone] : first->serverZones) {
      saved[name] = RealtimeStatistics::ZoneCounters(zone);
    }
  }
  // Built once outside the loop, so generating the text is not timed.
  const std::string doc = Document(zones, 11);
  state.counters["bytes"] = static_cast<double>(doc.size());
  for (auto _ : state) {
    auto status = RealtimeStatistics::DecodeStatus(doc);
    std::int64_t total = 0;
    for (const auto& [name, zone] : status->serverZones) {
      if (!RealtimeStatistics::ZoneNameUsable(name)) continue;
      // `saved` is not written back, so each iteration computes the same deltas. operator[] would
      // insert empty counters for an unknown name, but both documents name the same zones.
      const auto delta =
          RealtimeStatistics::ZoneDeltas(RealtimeStatistics::ZoneCounters(zone), saved[name]);
      total += delta.at("RequestCounter");
    }
    benchmark::DoNotOptimize(total);
  }
  // Items are zones, not documents, so the rate reads as zones per second.
  state.SetItemsProcessed(state.iterations() * zones);
}
BENCHMARK(BM_TrafficStatusPass)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
