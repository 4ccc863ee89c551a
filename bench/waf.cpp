// What the WAF costs nginx: the configuration test of a tree with 0, 50, 200
// and 500 sites whose WAF is on (per-site loaders, the rule set loaded once
// at http level), and benign GET requests through one site with its WAF on
// and off. Debian's core rule set is copied under a scratch root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/modules.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/text.h"
#include "scratch.h"
#include "sites/nginxsites/sidefiles.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace {

namespace fs = std::filesystem;

// Both ports are fixed, and one nginx instance listens on both: the measured servers on kPort, the
// plain upstream they proxy to on kUpstream.
constexpr int kPort = 18690;
constexpr int kUpstream = 18691;

// Prepares the scratch tree on the first call and returns the same path afterwards, so every
// configuration shares one rule set. The environment variable is set first, ahead of the settings
// files and the build at the end.
std::string Root() {
  static const std::string root = [] {
    const std::string r = bench::ScratchDir();
    ::setenv("REVERSE_PROXY_ROOT", r.c_str(), 1);
    for (const char* d : {"/etc/nginx-temp/builder/conf.d", "/var/log/nginx", "/var/lib/nginx",
                          "/run", "/etc/zelmar-core/settings/Daemons"}) {
      fs::create_directories(r + d);
    }
    const std::string crs = r + "/etc/nginx/owasp-modsecurity-crs";
    fs::create_directories(crs);
    std::error_code ec;
    // With the error_code overloads, a rules directory that cannot be opened gives an empty loop
    // and a failed copy is passed over, neither throwing.
    for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules", ec)) {
      fs::copy(e.path(), crs + "/" + e.path().filename().string(), ec);
    }
    // Each setting is a file named after its key. They are written before Build, as are the copied
    // rules.
    for (const auto& [key, value] :
         {std::pair{"NginxHTTPModSecurity", "1"}, std::pair{"EnableModSecurityIngix", "1"},
          std::pair{"ModSecurityAction", "auditlog,deny,status:405"},
          std::pair{"ModSecurityPatternVersion", "OWASP_CRS/3.3.4"}}) {
      (void)futils::FilePutContents(r + "/etc/zelmar-core/settings/Daemons/" + key, value);
    }
    ConfiguratorModSecurity::Build(true);
    return r;
  }();
  return root;
}

// The module flag stays on in both cases; only EnableModSecurity follows `waf`, so the on and off
// runs differ in that switch alone.
NginxStructs::NginxSingleMainConf Site(int id, bool waf) {
  NginxStructs::NginxSingleMainConf s;
  s.ID = id;
  s.BasePath = Root() + "/etc/nginx-temp/builder";
  s.ModuleModSecurity = true;
  s.EnableModSecurity = waf ? 1 : 0;
  return s;
}

// A main configuration with `sites` servers on one port, each with its own
// WAF loader, and a plain upstream.
std::string WriteConf(int sites, bool waf) {
  const std::string r = Root();
  const std::string lib = r + "/var/lib/nginx";
  // The log and the temp paths point into the scratch root, in place of nginx's built-in
  // locations.
  std::string c = nginxtools::LoadModuleLines() + "error_log " + r +
                  "/var/log/nginx/error.log;\nworker_processes 1;\nevents {}\nhttp {\n"
                  "  access_log off;\n  server_names_hash_bucket_size 128;\n"
                  "  client_body_temp_path " +
                  lib + "/body;\n  proxy_temp_path " + lib + "/proxy;\n  fastcgi_temp_path " + lib +
                  "/fastcgi;\n  uwsgi_temp_path " + lib + "/uwsgi;\n  scgi_temp_path " + lib +
                  "/scgi;\n";
  if (waf) c += "  include " + r + "/etc/nginx-temp/builder/conf.d/modsecurity.conf;\n";
  // At least one server is written: with `sites` 0 the tree still has s1.test, with its WAF off,
  // as the baseline.
  for (int id = 1; id <= std::max(sites, 1); ++id) {
    const auto site = Site(id, waf && sites > 0);
    const auto in_config = ConfiguratorModSecurity::InConfig(site);
    // The side files of both calls go to disk along with the site, before nginx is started on the
    // configuration.
    nginxsites::WriteSideFiles(site.BasePath, in_config.side_files);
    nginxsites::WriteSideFiles(site.BasePath,
                               ConfiguratorModSecurity::BySite(true, site).side_files);
    // Doubled braces are literal ones for fmt. The site's own text is passed as an argument, so
    // braces inside it are not read as format fields.
    c += fmt::format(
        "  server {{\n    listen 127.0.0.1:{};\n    server_name s{}.test;\n{}\n"
        "    location / {{ proxy_pass http://127.0.0.1:{}; }}\n  }}\n",
        kPort, id, in_config.text, kUpstream);
  }
  // Turning modsecurity off here keeps a proxied request from being inspected a second time at the
  // upstream. The last brace closes the http block.
  c += fmt::format(
      "  server {{\n    listen 127.0.0.1:{};\n    modsecurity off;\n    location / {{ return 200; "
      "}}\n  }}\n}}\n",
      kUpstream);
  // The name carries both parameters, as in nginx-50-true.conf, so a second call with the same
  // values rewrites the same file and returns the same path.
  const std::string path = fmt::format("{}/nginx-{}-{}.conf", r, sites, waf);
  (void)futils::FilePutContents(path, c);
  return path;
}

// `extra` picks the action: empty starts the server, "-t" tests the configuration and "-s quit"
// stops it. The pid path must be the same for start and quit, since nginx finds the master to
// signal through that file.
futils::RunOutcome Nginx(const std::string& conf, std::vector<std::string> extra) {
  futils::RunSpec spec;
  spec.argv = {"/usr/sbin/nginx",
               "-c",
               conf,
               "-e",
               Root() + "/var/log/nginx/error.log",
               "-g",
               "pid " + Root() + "/run/nginx.pid;"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.timeout = std::chrono::seconds(300);
  return futils::RunProcess(spec);
}

void BM_NginxTestWithWafSites(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  // Written before the loop, so the timing covers the nginx process and not the making of the
  // sites.
  const std::string conf = WriteConf(sites, sites > 0);
  for (auto _ : state) {
    const auto out = Nginx(conf, {"-t"});
    if (!out.ok()) state.SkipWithError(out.output.substr(0, 300).c_str());
  }
  // The largest resident size any child reached so far: run in rising order.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // Linux gives ru_maxrss in KiB, hence the division by 1024.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_NginxTestWithWafSites)
    ->Arg(0)
    ->Arg(50)
    ->Arg(200)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// HTTP/1.0 without keep-alive makes nginx close the connection after the reply, which ends the
// read loop. In "HTTP/1.1 200 OK" the code is the three characters from offset 9; a failed
// connection or a reply under 12 bytes gives 0.
int Status(const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: s1.test\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer.size() < 12 ? 0 : static_cast<int>(futils::StrToInt(answer.substr(9, 3)));
}

// Each iteration is a whole exchange: a new connection, the site's server, the proxied upstream
// and the reply read to its end.
void BM_BenignGet(benchmark::State& state) {
  const bool waf = state.range(0) == 1;
  // nginx goes to the background once its listening sockets are open, so the requests can follow
  // as soon as this call succeeds.
  const auto started = Nginx(WriteConf(1, waf), {});
  if (!started.ok()) {
    state.SkipWithError(started.output.substr(0, 300).c_str());
    return;
  }
  for (auto _ : state) {
    if (Status("/shop/item?id=42&q=hello%20world") != 200) {
      state.SkipWithError("request refused");
      // SkipWithError does not leave a range-based loop by itself, so the break is needed.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)Nginx(WriteConf(1, waf), {"-s", "quit"});
  // The next run binds the same port: wait for this master to go.
  const std::string pid_file = Root() + "/run/nginx.pid";
  // nginx removes its pid file when the master exits. The wait is at most 500 steps of 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && futils::FileExists(pid_file); ++i) ::usleep(10000);
}
// Wall time is used because the work happens in the nginx processes, which this process's CPU time
// leaves out.
BENCHMARK(BM_BenignGet)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
