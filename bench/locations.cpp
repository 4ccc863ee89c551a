// The location text of a site with many directories (redirects, aliases,
// allow lists, caches: the parts that need no database), and the checks
// of the generated-text module that every directory value passes through.
#include "sites/Locations/Locations.h"

#include <benchmark/benchmark.h>

#include <string>

#include "core/futils/gentext.h"
#include "core/futils/serialize.h"

namespace {

NginxStructs::NginxSingleMainConf Site(int directories) {
  NginxStructs::NginxSingleMainConf r;
  r.ID = 3;
  r.NginxCachesDir = 1;
  r.Directories.emplace();
  for (int i = 0; i < directories; ++i) {
    NginxStructs::NginxDirectories d;
    d.ID = i + 1;
    d.Directory = i % 3 == 0 ? "~* \\.(gif|png)$" : "/path" + std::to_string(i);
    d.Options = futils::SerializeB64Encode(
        {{"REDIRECT_HTTP", i % 2 == 0 ? "https://n.example/*" : "/var/www/d"}});
    d.SubItems = std::vector<std::string>{"10.0.0.0/8", "192.168.1.1", "*"};
    d.Cachetime = 10;
    d.Bcacheimages = 2;
    r.Directories->push_back(d);
  }
  return r;
}

void BM_BuildDirectories(benchmark::State& state) {
  const auto site = Site(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Locations::Build(site));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildDirectories)->Arg(1)->Arg(50);

void BM_CheckServerName(benchmark::State& state) {
  const std::string names[] = {"www.example.com", "*.example.com", "~^(www\\.)?example\\.com$"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(futils::CheckServerName(names[i++ % 3]));
}
BENCHMARK(BM_CheckServerName);

}  // namespace
