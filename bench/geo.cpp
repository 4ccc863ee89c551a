// The address lookup answered from its 60-second cache (8 threads), and the
// decode of a 10 KB browser fingerprint with its event key.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/CacheMem/CacheMem.h"
#include "threats/aFingerprint/aFingerprint.h"
#include "threats/ipscan/ipscan.h"

namespace {

void BM_GetIPInfoCacheHit(benchmark::State& state) {
  // Only thread 0 stores the entry. The library holds all threads at the start of the timed loop
  // until each has arrived, so the other seven find it there.
  if (state.thread_index() == 0) {
    ipscan::IPLocationInfo r;
    r.Country = "FR";
    r.CountryName = "France";
    r.City = "Paris";
    r.ASNNumber = 64500;
    // The key must be the prefix plus the very address looked up below. The lifetime of one hour
    // outlasts the run, so no lookup finds the entry expired.
    CacheMem::LookupCache().Set("IPINFO_198.51.100.7", nlohmann::json(r), std::chrono::hours(1));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipscan::GetIPInfo(nullptr, "198.51.100.7"));
  }
}
BENCHMARK(BM_GetIPInfoCacheHit)->Threads(8)->UseRealTime();

// Builds a JSON text from two generated lists and a fixed frame. The index test leaves out the
// comma before the first item, so both lists stay valid JSON. The 250 font names alone come to
// 4,389 bytes.
std::string FingerprintDocument() {
  std::string fonts;
  for (int i = 0; i < 250; ++i) fonts += fmt::format("{}\"Font Family {}\"", i ? "," : "", i);
  std::string plugins;
  for (int i = 0; i < 20; ++i) {
    plugins += fmt::format(R"({}{{"name":"Plugin {}","description":"Portable Document Format",)"
                           R"("mimeTypes":[{{"type":"application/pdf","suffixes":"pdf"}}]}})",
                           i ? "," : "", i);
  }
  // In a fmt format string a doubled brace stands for one literal brace. The only placeholders are
  // the two single pairs inside square brackets, filled in order with fonts and then plugins.
  return fmt::format(
      R"({{"visitorId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","version":"4.2.1","components":{{)"
      R"("fonts":{{"duration":12,"value":[{}]}},"domBlockers":{{"duration":1}},)"
      R"("fontPreferences":{{"duration":3,"value":{{"default":149.3,"apple":149.3,"serif":149.3,)"
      R"("sans":144.0,"mono":121.5,"min":9.2,"system":147.0}}}},)"
      R"("audio":{{"duration":5,"value":124.04347527516074}},)"
      R"("screenFrame":{{"duration":0,"value":[0,0,40,0]}},)"
      R"("languages":{{"duration":0,"value":[["fr-FR"],["fr-FR","en-US"]]}},)"
      R"("plugins":{{"duration":1,"value":[{}]}},)"
      R"("canvas":{{"duration":9,"value":{{"winding":true,"geometry":"data:image/png;base64,)"
      R"(iVBORw0KGgo","text":"data:image/png;base64,iVBORw0KGgo"}}}},)"
      R"("touchSupport":{{"duration":0,"value":{{"maxTouchPoints":0,"touchEvent":false,)"
      R"("touchStart":false}}}},"math":{{"duration":0,"value":{{"acos":1.4473588658278522,)"
      R"("powPI":1.9275814160560204e-50}}}},"videoCard":{{"duration":1,"value":{{)"
      R"("vendor":"Google Inc.","renderer":"ANGLE"}}}}}}}})",
      fonts, plugins);
}

void BM_FingerprintDecodeAndKey(benchmark::State& state) {
  const std::string doc = FingerprintDocument();
  for (auto _ : state) {
    auto r = aFingerprint::DecodeFingerprint(doc);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      // SkipWithError doesn't leave the loop by itself; without the break the code below would
      // dereference a result that holds an error.
      break;
    }
    // The address is set on each freshly decoded result, before the key is made from it.
    r->IPAddr = "198.51.100.7";
    // The time is a constant, so every iteration derives the key from the same input.
    benchmark::DoNotOptimize(aFingerprint::EventKey(*r, 1800000000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_FingerprintDecodeAndKey);

}  // namespace
