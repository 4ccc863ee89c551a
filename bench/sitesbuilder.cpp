// One site built through the whole pipeline while nginx.db holds 50 to
// 1,000 enabled sites. nginx's test is skipped (no_test): what may grow with
// the site count is the cache refresh that every one-site build runs.
#include "sites/SitesBuilder/SitesBuilder.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/register.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/classcerts/hooks.h"

namespace {

// Times a rebuild of site 1 while the number of enabled sites around it grows. Setup prepares the
// root, hooks and tables once, GrowTo inserts the sites still lacking, and BM_RunOneSite fills the
// caches before its timed loop. This count carries the highest inserted ID from one run to the
// next. No rows are deleted, so the benchmark's arguments must stay in rising order: a smaller one
// after a larger would still measure the larger database.
int sites_in_db = 0;

void Setup() {
  // The framework may call the benchmark several times for one argument while it settles the
  // iteration count; the static keeps the root and the hook registrations to one round.
  static bool done = [] {
    std::string tmpl = "/tmp/rpsb.XXXXXX";
    std::string dir(::mkdtemp(tmpl.data()));
    ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    (void)rplog::Setup(false);
    std::filesystem::create_directories(dir + "/home/zelmar/SQLITE");
    std::filesystem::create_directories(dir + "/etc/zelmar-core");
    sockets::SET_INFO_INT("EnableNginx", 1);
    (void)futils::GobFilePut(dir + std::string(nginxtools::kConfigureArgsFile),
                             {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}});
    nginxsites::RegisterHooks();
    DumpInfos::RegisterHooks();
    HostToID::RegisterHooks();
    GlobalConfigs::RegisterHooks();
    SSLDirectives::RegisterHooks();
    classcerts::RegisterHooks();
    nginxsites::RegisterSiteWriters();
    // Must come before GrowTo, which discards the results of its inserts: one that failed there
    // would show no error.
    nginxsites::FixTables();
    return true;
  }();
  (void)done;
}

void GrowTo(int n) {
  auto db = *SqliteConns::NginxConnectRW();
  // Going from 50 to 200 adds IDs 51 to 200; a repeated call with the same n adds nothing.
  for (int id = sites_in_db + 1; id <= n; ++id) {
    const std::string host = "site" + std::to_string(id) + ".example.test";
    (void)db->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,2,1,?)", id,
        "site" + std::to_string(id), host);
    (void)db->Exec(
        "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES "
        "(?,'127.0.0.1',8081,0,1)",
        id);
    (void)db->Exec(
        "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES "
        "(?,'',80,'',?)",
        id, "p" + std::to_string(id));
  }
  sites_in_db = n;
}

void BM_RunOneSite(benchmark::State& state) {
  Setup();
  GrowTo(static_cast<int>(state.range(0)));
  // The caches hold every site, as after a whole rebuild; a one-site build
  // refreshes only its own site's entries.
  DumpInfos::RunForce();
  (void)SitesBuilder::Run(1, false, true, false);
  bool ok = true;
  // The build stands left of && so that it runs even after an earlier failure; with ok first, the
  // remaining passes would be skipped and timed as almost free.
  for (auto _ : state) ok = SitesBuilder::Run(1, false, true, false).result.ok && ok;
  if (!ok) state.SkipWithError("a build failed");
  state.counters["sites"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RunOneSite)->Arg(50)->Arg(200)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
