// Upstream text of one site per build: pools of a large site, and the Lua
// balancer block of the active health check.
#include <benchmark/benchmark.h>

#include <string>

#include "sites/Backends/Backends.h"

namespace {

NginxStructs::NginxSingleMainConf LargeSite(int backends) {
  NginxStructs::NginxSingleMainConf r;
  r.ID = 12;
  r.Type = 2;
  r.BackEndsKeepAlive = 16;
  r.LBMethod = 1;
  // The list must exist before push_back goes through it; with 0 backends it stays present but
  // empty.
  r.Backends.emplace();
  for (int i = 0; i < backends; ++i) {
    NginxStructs::NginxBackends b;
    b.Hostname = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    b.Port = std::to_string(8080 + i % 4);
    b.Weight = {"3", true};
    r.Backends->push_back(b);
  }
  return r;
}

void BM_BuildOnePool(benchmark::State& state) {
  const auto site = LargeSite(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Backends::Build(site));
}
BENCHMARK(BM_BuildOnePool)->Arg(4)->Arg(256);

// With 256 backends over four ports, each port is shared by 64 of them.
void BM_BuildPerPort(benchmark::State& state) {
  auto site = LargeSite(static_cast<int>(state.range(0)));
  site.MapBackendsByPort = 1;
  for (auto _ : state) benchmark::DoNotOptimize(Backends::Build(site));
}
BENCHMARK(BM_BuildPerPort)->Arg(256);

// The site has no backends, so the time is that of the balancer text for the sticky cookie set-up
// alone.
void BM_LuaBalancer(benchmark::State& state) {
  auto site = LargeSite(0);
  site.ActiveHealthCheckEnabled = 1;
  site.ActiveHealthChekLBMethod = 9;
  site.ActiveHealthCheckStickyCookieSet = 1;
  site.ActiveHealthCheckStickyCookieName = "lb";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Backends::buildLuaActiveHealthCheck("backends12", site));
  }
}
BENCHMARK(BM_LuaBalancer);

}  // namespace
