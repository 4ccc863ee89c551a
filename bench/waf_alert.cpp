// The WAF alert parser on the alert text the error-line dispatch hands over
// (a CRS anomaly block as libmodsecurity 3 writes it through nginx): the
// pattern cascade alone, and the whole parse with the record built and
// queued (site lookup and queues stand-ins that cost nothing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"

namespace {

const std::string kAlert =
    "Access denied with code 403 (phase 2). Matched \"Operator `Ge' with parameter `5' against "
    "variable `TX:ANOMALY_SCORE' (Value: `5' ) [file "
    "\"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"81\"] "
    "[id \"949110\"] [rev \"\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] "
    "[data \"\"] [severity \"2\"] [ver \"OWASP_CRS/3.3.4\"] [maturity \"0\"] [accuracy \"0\"] "
    "[tag \"application-multi\"] [tag \"language-multi\"] [tag \"platform-multi\"] "
    "[tag \"attack-generic\"] [hostname \"10.0.0.1\"] [uri \"/index.php\"] "
    "[unique_id \"170000000012.345678\"] [ref \"\"], client: 203.0.113.7, server: "
    "web17.example, request: \"GET /index.php?id=1%20union%20select HTTP/1.1\", host: "
    "\"web17.example\", referrer: \"https://web17.example/\"";

void BM_ParseModSec(benchmark::State& state) {
  for (auto _ : state) {
    auto e = ModSecSyslogParser::parseModSec(kAlert);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_ParseModSec)->ThreadRange(1, 8)->UseRealTime();

// Filled before any benchmark thread starts.
const bool kHooksSet = [] {
  ModSecSyslogParser::HostToSiteID.Set([](std::string_view) -> std::int64_t { return 17; });
  ModSecSyslogParser::AddBuffer.Set(
      [](std::string_view, std::string_view, std::string_view, int) {});
  ModSecSyslogParser::LogToLegacy.Set(
      [](std::string_view t, std::int64_t) { benchmark::DoNotOptimize(t.data()); });
  ModSecSyslogParser::LogToTemp.Set(
      [](std::string_view t, std::int64_t) { benchmark::DoNotOptimize(t.data()); });
  return true;
}();

void BM_ParseSyslogMessage(benchmark::State& state) {
  benchmark::DoNotOptimize(kHooksSet);
  for (auto _ : state) {
    auto r = ModSecSyslogParser::ParseSyslogMessage(kAlert);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_ParseSyslogMessage)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
