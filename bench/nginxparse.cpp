// nginx's own test of the live tree while it holds 50 or 1,000 enabled
// reverse-proxy sites of two host names and three backends each, written by
// the one-site build. The set-up builds every site once (minutes at 1,000
// sites); the timed part is `nginx -t` alone. With RP_PARSE_KEEP set the
// trees stay on disk for measurements by hand and their roots go to stderr.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/exec.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/register.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/cache.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/classcerts/hooks.h"

namespace {

std::string Hosts(int id) {
  const std::string host = "site" + std::to_string(id) + ".example.test";
  return host + "||www." + host;
}

// A fresh root (in memory: the builds' fsyncs are not what this measures)
// with `n` sites in nginx.db, the live main configuration and every site's
// live files.
std::string BuildTree(int n) {
  std::string tmpl = "/dev/shm/rpparse.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  const std::string dir = tmpl;
  ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
  for (const char* sub : {"/home/zelmar/SQLITE", "/etc/zelmar-core", "/run", "/var/log/nginx"}) {
    std::filesystem::create_directories(dir + sub);
  }
  static bool registered = [] {
    (void)rplog::Setup(false);
    // The daemon's registrations that a site build reaches.
    for (void (*hooks)() :
         {&nginxsites::RegisterHooks, &DumpInfos::RegisterHooks, &HostToID::RegisterHooks,
          &GlobalConfigs::RegisterHooks, &SSLDirectives::RegisterHooks, &classcerts::RegisterHooks,
          &nginxsites::RegisterSiteWriters}) {
      hooks();
    }
    return true;
  }();
  (void)registered;
  sockets::SET_INFO_INT("EnableNginx", 1);
  nginxsites::FixTables();
  {
    auto db = *SqliteConns::NginxConnectRW();
    (void)db->Exec("BEGIN");
    for (int id = 1; id <= n; ++id) {
      (void)db->Exec(
          "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,2,1,?)", id,
          "site" + std::to_string(id), Hosts(id));
      for (int port : {8081, 8082, 8083}) {
        (void)db->Exec(
            "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES "
            "(?,'127.0.0.1',?,0,1)",
            id, port);
      }
      (void)db->Exec(
          "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES "
          "(?,'',80,'',?)",
          id, "p" + std::to_string(id));
    }
    (void)db->Exec("COMMIT");
  }
  if (!GlobalConfigs::Build(false)) return "";

  // Each build refreshes the cache of its own site only: the refresh of
  // every other site is not what this measures, and would make the set-up
  // grow with the square of the site count.
  static int building = 0;
  sitehooks::WriteConfigsLoad.Set([] {
    NginxStructs::NginxSingleMainConf site;
    site.ID = building;
    site.Servicename = "site" + std::to_string(building);
    site.Hosts = Hosts(building);
    site.Enabled = 1;
    site.Type = 2;
    return std::vector<NginxStructs::NginxSingleMainConf>{site};
  });
  for (int id = 1; id <= n; ++id) {
    building = id;
    (void)SitesBuilder::Run(id, true, true, false);
  }
  sitehooks::WriteConfigsLoad.Reset();
  return dir;
}

void BM_NginxTest(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const auto start = std::chrono::steady_clock::now();
  const std::string dir = BuildTree(sites);
  if (dir.empty()) {
    state.SkipWithError("the main configuration did not build");
    return;
  }
  const double setup =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  futils::RunSpec spec;
  spec.argv = {"/usr/sbin/nginx",
               "-t",
               "-q",
               "-c",
               dir + "/etc/nginx/nginx.conf",
               "-g",
               "pid " + dir + "/run/nginx.pid;"};
  spec.timeout = std::chrono::minutes(5);
  std::string failure;
  for (auto _ : state) {
    const futils::RunOutcome out = futils::RunProcess(spec);
    if (!out.ok()) failure = out.output;
  }
  if (!failure.empty()) state.SkipWithError(("nginx rejected the tree: " + failure).c_str());
  state.counters["sites"] = sites;
  state.counters["setup_s"] = setup;
  if (::getenv("RP_PARSE_KEEP") != nullptr) {
    std::fprintf(stderr, "tree of %d sites: %s\n", sites, dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_NginxTest)
    ->Arg(50)
    ->Arg(1000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
