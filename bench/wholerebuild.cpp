// The whole rebuild behind "/reverse-proxy/all" (CompileAllSites) of 50 to
// 1,000 enabled reverse-proxy sites, with the real writers and nginx's real
// tests: the staging tests (by groups of sites, or one a site) and the
// test(s) of the whole live tree.
// Counters: the sites, the nginx tests of each tree with their seconds (from
// the command log), and the machine's load average before and after (the
// machine is shared).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/nginxtools/housekeeping.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/ClusterMode/ClusterMode.h"
#include "daemon/startup/startup.h"
#include "mainconf/nginxsites/livebatch.h"
#include "siteroot.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace {

std::string root;
int sites_in_db = 0;

bool Setup() {
  static bool done = [] {
    root = bench::SiteBuildRoot();
    if (root.empty()) return false;
    (void)rplog::Setup(false);
    sockets::SET_INFO_INT("EnableNginx", 1);
    startup::RegisterHooks();
    nginxsites::FixTables();
    return true;
  }();
  return done;
}

void GrowTo(int n) {
  bench::AddProxySites(sites_in_db + 1, n);
  sites_in_db = n;
}

// The nginx tests in the command log so far: how many, and their seconds,
// of the live tree and of the staging tree.
struct Tests {
  int live = 0, staging = 0;
  double live_s = 0, staging_s = 0;
};

Tests NginxTests() {
  std::ifstream log(root + "/var/log/executor.log");
  const std::string live = "nginx -c " + root + "/etc/nginx/nginx.conf ";
  const std::string staging = "nginx -c " + root + "/etc/nginx-temp/builder/nginx.conf ";
  Tests t;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" -t] (") == std::string::npos) continue;
    const double s = std::atof(line.c_str() + line.rfind('(') + 1);
    if (line.find(live) != std::string::npos) {
      ++t.live;
      t.live_s += s;
    } else if (line.find(staging) != std::string::npos) {
      ++t.staging;
      t.staging_s += s;
    }
  }
  return t;
}

// The rebuild itself: the daemon's (staging tests by groups of sites), or
// one staging test per site as a whole rebuild did before, for comparison.
bool SiteBySite() {
  (void)nginxtools::CleanWebAndProxies(false);
  if (!ClusterMode::compileAllFirst()) return false;
  nginxsites::LiveBatch live;
  for (const auto& [id, name] : DumpInfos::ListEnabledServices()) {
    (void)SitesBuilder::Run(id, false, false, false);
  }
  (void)live.Finish();
  return true;
}

void WholeRebuild(benchmark::State& state, bool (*rebuild)()) {
  if (!Setup()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  GrowTo(n);
  const double load_before = bench::Load1();
  const Tests before = NginxTests();
  bool ok = true;
  for (auto _ : state) ok = rebuild() && ok;
  if (!ok) state.SkipWithError("the main configuration did not build");
  const Tests after = NginxTests();
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sites"] = n;
  state.counters["live_tests"] = (after.live - before.live) / runs;
  state.counters["live_test_s"] = (after.live_s - before.live_s) / runs;
  state.counters["staging_tests"] = (after.staging - before.staging) / runs;
  state.counters["staging_test_s"] = (after.staging_s - before.staging_s) / runs;
  state.counters["load1_before"] = load_before;
  state.counters["load1_after"] = bench::Load1();
  state.counters["live_sites"] = bench::LiveSites(root);
}

void BM_WholeRebuild(benchmark::State& state) {
  WholeRebuild(state, [] { return ClusterMode::CompileAllSites().built; });
}
BENCHMARK(BM_WholeRebuild)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_WholeRebuildSiteBySite(benchmark::State& state) { WholeRebuild(state, SiteBySite); }
BENCHMARK(BM_WholeRebuildSiteBySite)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What "/reverse-proxy/single/{siteid}" does for one site of the tree the
// whole rebuild above left: the staging tree emptied, the site built,
// tested in staging and put live.
void BM_OneSiteBuild(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  GrowTo(n);
  bool ok = true;
  for (auto _ : state) {
    nginxtools::CleanTempDirs();
    ok = SitesBuilder::Run(n / 2, false, false, false).result.ok && ok;
  }
  if (!ok) state.SkipWithError("the site did not build");
  state.counters["sites"] = n;
}
BENCHMARK(BM_OneSiteBuild)->Arg(1000)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
