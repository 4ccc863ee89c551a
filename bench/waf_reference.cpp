// Benign requests through a reverse-proxy site that the daemon built with
// its WAF on (blocking mode, the rule set placed from the installed
// package), and through the rule set's own recommended setup on plain nginx
// with the same number of workers (../tests/support/wafref.h): latency
// percentiles of each over keep-alive connections, and the ratio of the
// medians (the site's over the reference's).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// The syslog socket that the site's access and error logs go to, drained as
// the daemon does: without a listener nginx would try to connect again for
// every request.
std::string SyslogSocket() { return root + "/run/nginx/syslog.sock"; }

bool StartSyslogSink() {
  static std::jthread sink;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SyslogSocket();
  if (fd < 0) return false;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (path.size() >= sizeof addr.sun_path ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The site's workers run as www-data.
  ::chmod(root.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  const timeval wake{.tv_sec = 0, .tv_usec = 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  sink = std::jthread([fd](std::stop_token stop) {
    char datagram[65536];
    while (!stop.stop_requested()) (void)::recv(fd, datagram, sizeof datagram, 0);
    ::close(fd);
  });
  return true;
}

// The site's access log, for the reference to write the same: its format
// and syslog line as the site's tree has them, and the variables that the
// format reads from the site's server block and maps.
std::string SiteLogging() {
  std::istringstream conf(futils::FileGetContents(root + "/etc/nginx/nginx.conf"));
  std::string out =
      "  map $http_user_agent $log_ua { ~Monit\\/ 0; default 1; }\n"
      "  map \"\" $proxy_upstream_name { default \"waf-1\"; }\n";
  for (const char* flag : {"country", "ip", "url", "ext"}) {
    out += std::string("  map \"\" $block_") + flag + "_flag { default 0; }\n";
  }
  bool format = false, log = false;
  for (std::string line; std::getline(conf, line);) {
    if (!format && line.starts_with("\tlog_format quorv_log ")) {
      out += line + "\n";
      format = true;
    } else if (!log && line.starts_with("\taccess_log syslog:")) {
      out += line + "\n";
      log = true;
    }
  }
  return format && log ? out : std::string();
}

wafref::Reference Ref() {
  return {.dir = root + "/ref",
          .crs = root + "/etc/nginx/owasp-modsecurity-crs",
          .lib = root + "/var/lib/nginx",
          .port = kRefPort,
          .backend = kBackendPort,
          .workers = Workers(),
          .paranoia = 2,
          .methods = "GET HEAD POST OPTIONS PUT",
          .logging = SiteLogging()};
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
    if (!StartSyslogSink()) return "no syslog socket " + SyslogSocket();
    const auto ref = Ref();
    if (ref.logging.empty()) return "no access log in the site's nginx.conf";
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
