// The routes nginx asks on visitors' requests, over the unix socket on
// keep-alive connections: "/botnet-detector" and "/botnet-checks" answered
// from the verdict cache, with 1 and 64 clients (requests per second,
// latency percentiles), the fingerprint post with a 50 KB body, and
// bodies nested too deep.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/futils/base64.h"
#include "core/sockets/settings.h"
#include "restclient.h"
#include "threats/aFingerprint/aFingerprint.h"

namespace {

using bench::PostRequest;

void BM_BotnetDetector(benchmark::State& state) {
  bench::MeasureRest(state, bench::BotnetDetectorRequest());
}
BENCHMARK(BM_BotnetDetector)->Threads(1)->Threads(64)->UseRealTime();

void BM_BotnetChecks(benchmark::State& state) {
  bench::MeasureRest(
      state,
      PostRequest("/botnet-checks", bench::kCrawlerCheck +
                                        R"json("ua":"Mozilla/5.0 (compatible; Googlebot/2.1)",)json"
                                        R"("referer":"https://www.example.test/"})"));
}
BENCHMARK(BM_BotnetChecks)->Threads(1)->Threads(64)->UseRealTime();

// A fingerprint whose posted body is about 50 KB, most of it the font list.
std::string FingerprintBody() {
  nlohmann::json fonts = nlohmann::json::array();
  for (int i = 0; i < 2040; ++i) fonts.push_back("Font Family " + std::to_string(i));
  const nlohmann::json fp = {
      {"visitorId", "0123456789abcdef0123456789abcdef"},
      {"version", "4.2.1"},
      {"components",
       {{"fonts", {{"duration", 12}, {"value", fonts}}},
        {"screenResolution", {{"duration", 0}, {"value", {1920, 1080}}}},
        {"languages", {{"duration", 0}, {"value", {{"en-US"}, {"fr"}}}}},
        {"timezone", {{"duration", 1}, {"value", "Europe/Paris"}}},
        {"canvas",
         {{"duration", 9},
          {"value", {{"winding", true}, {"geometry", "data:..."}, {"text", "data:..."}}}}}}}};
  return nlohmann::json{{"encodedFingerprint", futils::Base64Encode(fp.dump())}}.dump();
}

// With storing off: decoding, the crawler check and the reply.
void BM_FingerprintPost50KB(benchmark::State& state) {
  sockets::SET_INFO_INT("DisablePostGres", 1);
  const std::string body = FingerprintBody();
  state.counters["body_bytes"] = static_cast<double>(body.size());
  bench::MeasureRest(
      state, PostRequest("/fingerprint/post/3", body,
                         "X-Real-IP: 198.51.100.7\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                         "Firefox/128.0\r\n"));
}
BENCHMARK(BM_FingerprintPost50KB)->UseRealTime();

// The same, stored into the current bucket; a bounded run, as every post
// stays in memory until the flush.
void BM_FingerprintPost50KBStored(benchmark::State& state) {
  sockets::SET_INFO_INT("DisablePostGres", 0);
  const std::string body = FingerprintBody();
  bench::MeasureRest(
      state, PostRequest("/fingerprint/post/3", body,
                         "X-Real-IP: 198.51.100.7\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                         "Firefox/128.0\r\n"));
  state.counters["pending"] = static_cast<double>(aFingerprint::PendingRecords());
}
BENCHMARK(BM_FingerprintPost50KBStored)->Iterations(500)->UseRealTime();

// Bodies nested 100,000 deep, refused with 400 while they parse: the body
// on its own, and inside a fingerprint post.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void BM_DeepBodyRefused(benchmark::State& state) {
  bench::MeasureRest(state, bench::PostRequest("/botnet-detector", Nested(100000)), 400);
}
BENCHMARK(BM_DeepBodyRefused)->UseRealTime();

void BM_DeepFingerprintRefused(benchmark::State& state) {
  const std::string inner = R"({"components":{"audio":{"value":)" + Nested(100000) + "}}}";
  const std::string body =
      nlohmann::json{{"encodedFingerprint", futils::Base64Encode(inner)}}.dump();
  bench::MeasureRest(state, bench::PostRequest("/fingerprint/post/3", body), 400);
}
BENCHMARK(BM_DeepFingerprintRefused)->UseRealTime();

// The parts of the post's cost: the outer document, and the fingerprint
// inside it.
void BM_FingerprintOuterParse(benchmark::State& state) {
  const std::string body = FingerprintBody();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_FingerprintOuterParse);

void BM_FingerprintDecode(benchmark::State& state) {
  const std::string inner = *futils::Base64Decode(
      nlohmann::json::parse(FingerprintBody())["encodedFingerprint"].get<std::string>());
  for (auto _ : state) {
    auto record = aFingerprint::DecodeFingerprint(inner);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_FingerprintDecode);

}  // namespace
