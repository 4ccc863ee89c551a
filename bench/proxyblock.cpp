// Cost of the proxy location body and the shared sub_filter block of one
// site, as every site build renders them.
#include <benchmark/benchmark.h>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/nginxsites/pieces.h"

namespace {

// The input both benchmarks start from. Its four backends are default-constructed, so
// BackendsCountOfSSL is set by hand rather than counted from them.
NginxStructs::NginxSingleMainConf Site() {
  NginxStructs::NginxSingleMainConf s;
  s.ID = 12;
  s.Type = 2;
  s.BackendsLoaded = true;
  s.Proxy_http_version = "1.1";
  s.Backends = std::vector<NginxStructs::NginxBackends>(4);
  s.Resolvers = "10.0.0.53 10.0.0.54 ::1";
  // A full URL with scheme, port and path, not a bare host name.
  s.HostHeader = "https://intra.example:8443/app";
  s.WebSocketsSupport = 1;
  s.BackendsCountOfSSL = 1;
  return s;
}

// The site is made once; each iteration pays for both building the headers and rendering them with
// a tab indent.
void BM_SetHeaders(benchmark::State& state) {
  const auto s = Site();
  for (auto _ : state)
    benchmark::DoNotOptimize(ConfiguratorProxyBlock::SetHeaders(false, s).Render("\t"));
}
BENCHMARK(BM_SetHeaders);

void BM_HttpReverseSubFilter20Rules(benchmark::State& state) {
  futils::PhpValue::Map rules;
  for (int i = 0; i < 20; ++i) {
    // Patterns run from old-0 to old-19, so no two rules are equal; the replacement holds a single
    // quote, which also delimits strings in nginx configuration.
    rules[std::to_string(i)] = futils::PhpValue::Map{{"enable", "1"},
                                                     {"pattern", "old-" + std::to_string(i)},
                                                     {"replace", "new'x"},
                                                     {"description", "rule"}};
  }
  auto s = Site();
  s.ModuleHTTPSub = true;
  s.ProtoReplaceContent = 1;
  // Sub_filters takes the rules PHP-serialized, then base64-encoded; encoding them here keeps that
  // cost out of the loop.
  s.Sub_filters = futils::Base64Encode(futils::PhpEncode(futils::PhpValue(rules)));
  for (auto _ : state) benchmark::DoNotOptimize(nginxsites::HttpReverseSubFilter(s));
}
BENCHMARK(BM_HttpReverseSubFilter20Rules);

}  // namespace
