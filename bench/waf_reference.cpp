// Benign requests through a reverse-proxy site that the daemon built with
// its WAF on (blocking mode, the rule set placed from the installed
// package), and through the rule set's own recommended setup on plain nginx
// with the same number of workers (../tests/support/wafref.h): latency
// percentiles of each over keep-alive connections, and the ratio of the
// medians (the site's over the reference's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/wafref.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/startup/startup.h"
#include "httpload.h"
#include "siteroot.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"

namespace {

constexpr int kSitePort = 18790;
constexpr int kRefPort = 18791;
constexpr int kBackendPort = 18792;

std::string root;

std::string SiteNginx() {
  return "nginx -e " + root + "/var/log/nginx/startup.log -c " + root +
         "/etc/nginx/nginx.conf -g 'pid " + root + "/run/nginx.pid;'";
}

// The live tree's worker count, for the reference to match.
int Workers() {
  const std::string conf = futils::FileGetContents(root + "/etc/nginx/nginx.conf");
  const std::size_t at = conf.find("worker_processes ");
  return at == std::string::npos ? 1 : std::atoi(conf.c_str() + at + 17);
}

wafref::Reference Ref() {
  return {.dir = root + "/ref",
          .crs = root + "/etc/nginx/owasp-modsecurity-crs",
          .lib = root + "/var/lib/nginx",
          .port = kRefPort,
          .backend = kBackendPort,
          .workers = Workers(),
          .paranoia = 2,
          .methods = "GET HEAD POST OPTIONS PUT"};
}

// The site built and both nginx running; an error text otherwise.
std::string Setup() {
  static const std::string error = []() -> std::string {
    root = bench::SiteBuildRoot();
    if (root.empty()) return "no scratch directory";
    (void)rplog::Setup(false);
    for (const char* key : {"EnableNginx", "NginxHTTPModSecurity", "EnableModSecurityIngix"}) {
      sockets::SET_INFO_INT(key, 1);
    }
    sockets::SET_INFO_STR("ModSecurityAction", "auditlog,deny,status:405");
    startup::RegisterHooks();
    nginxsites::FixTables();
    ModSecUpdate::PlaceInstalled();
    auto db = *SqliteConns::NginxConnectRW();
    (void)db->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
        "(1,'waf',2,1,'waf.test')");
    (void)db->Exec(
        "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES "
        "(1,'127.0.0.1',?,0,1)",
        kBackendPort);
    (void)db->Exec(
        "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES "
        "(1,'',?,'','p1')",
        kSitePort);
    (void)db->Exec(
        "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES "
        "(1,'EnableModSecurity','1')");
    const auto built = SitesBuilder::Run(1, false, false, false);
    if (!built.result.ok) return "site build: " + built.result.error;
    const auto ref = Ref();
    if (wafref::WriteReference(ref).empty()) return "unexpected /etc/nginx/modsecurity.conf";
    for (const std::string& command : {SiteNginx(), wafref::NginxCommand(ref)}) {
      const auto run = futils::ExecuteShell(command);
      if (!run.ok()) return command + ": " + run.output;
    }
    std::atexit([] {
      (void)futils::ExecuteShell(SiteNginx() + " -s quit");
      (void)futils::ExecuteShell(wafref::NginxCommand(Ref()) + " -s quit");
    });
    return {};
  }();
  return error;
}

bench::LoadResult Drive(int port) {
  bench::LoadSpec spec;
  spec.port = port;
  spec.request = bench::GetRequest(
      "/shop/item?id=42&q=hello%20world", "waf.test",
      {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
       "Accept-Language: en-US,en;q=0.5"});
  spec.connections = 4;
  spec.requests = 8000;
  return bench::RunLoad(spec);
}

void BM_BenignThroughWaf(benchmark::State& state) {
  if (const std::string error = Setup(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  bench::LoadResult site, ref;
  for (auto _ : state) {
    // Alternated, so that both meet the same moments of a shared machine.
    ref = Drive(kRefPort);
    site = Drive(kSitePort);
  }
  if (!site.error.empty() || !ref.error.empty()) {
    state.SkipWithError(("site: " + site.error + " reference: " + ref.error).c_str());
    return;
  }
  state.counters["workers"] = Workers();
  state.counters["site_p50_us"] = site.p50_us;
  state.counters["site_p99_us"] = site.p99_us;
  state.counters["ref_p50_us"] = ref.p50_us;
  state.counters["ref_p99_us"] = ref.p99_us;
  state.counters["p50_ratio"] = ref.p50_us > 0 ? site.p50_us / ref.p50_us : 0;
}
BENCHMARK(BM_BenignThroughWaf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
