// A thousand reverse-proxy sites (the layout of wholerebuild.cpp: ten sites
// a port on ports 8000 upwards, one backend each) through the daemon's REST
// routes, beside a plain tree of the same servers with one proxy_pass each,
// in the same run:
//   - the whole rebuild ("/reverse-proxy/all"): seconds, its answer and the
//     sites that went live;
//   - nginx's test of the live tree against the plain tree's: CPU seconds
//     and peak memory of nginx as it comes ("bare") and with the malloc
//     tunables ("tuned"), medians of five runs each, in turns; the same
//     without the upstream zones ("nozone": the site files with their
//     "zone" lines taken out; a one-backend site has none, so this is the
//     same tree again); and the seconds of the daemon's own test
//     (CheckConfig);
//   - three one-site builds ("/reverse-proxy/single/{id}"): seconds each;
//   - a reload of the running nginx (NginxService::RunReload): seconds until
//     new workers alone serve, and the memory of master and workers after;
//   - nginx's test of the live tree with Lua loaded ("t_lua_cpu"), last.
// Each row carries the load average before and after: the machine is
// shared. nginx listens on the sites' ports on every address: run it in a
// network namespace of its own, e.g.
//   unshare -n sh -c 'ip link set lo up && build/bench_thousandsites'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "daemon/startup/startup.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "siteroot.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTunables =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=268435456";

std::string root;
int sites_in_db = 0;
// The REST server of the program's root, up from Setup to the end of main.
std::unique_ptr<HTTPServ::RestServer> rest;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The daemon's syslog socket, read and dropped: nginx's workers log every
// site there, and without a reader each log line made a worker retry its
// connection and write alerts (tens of thousands in a run).
void SyslogSink() {
  const std::string path = root + "/run/nginx/syslog.sock";
  fs::create_directories(root + "/run/nginx");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  ::chmod(path.c_str(), 0666);
  std::thread([fd] {
    char buf[65536];
    for (;;) (void)::recv(fd, buf, sizeof buf, 0);
  }).detach();
}

bool Setup() {
  static bool done = [] {
    root = bench::SiteBuildRoot();
    if (root.empty()) return false;
    ::chmod(root.c_str(), 0755);
    SyslogSink();
    (void)rplog::Setup(false);
    sockets::SET_INFO_INT("EnableNginx", 1);
    startup::RegisterHooks();
    nginxsites::FixTables();
    auto router = std::make_shared<HTTPServ::Router>();
    HTTPServ::RegisterRoutes(*router);
    rest = std::make_unique<HTTPServ::RestServer>(router);
    return true;
  }();
  return done;
}

void GrowTo(int n) {
  bench::AddProxySites(sites_in_db + 1, n);
  sites_in_db = n;
}

// The same servers, one proxy_pass each; its nginx.conf.
std::string PlainTree(int n) {
  const std::string dir = root + "/plain";
  fs::remove_all(dir);
  fs::create_directories(dir + "/logs");
  std::ofstream conf(dir + "/nginx.conf");
  conf << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
       << "events {}\nhttp {\n\tserver_names_hash_bucket_size 128;\n";
  for (int id = 1; id <= n; ++id) {
    conf << "\tserver {\n\t\tlisten " << bench::SitePort(id) << ";\n\t\tserver_name site" << id
         << ".example.test;\n\t\tlocation / {\n\t\t\tproxy_pass http://127.0.0.1:"
         << bench::kBackendPort << ";\n\t\t}\n"
         << "\t}\n";
  }
  conf << "}\n";
  return dir + "/nginx.conf";
}

// One "nginx -t" of `conf`: CPU seconds and peak memory of nginx itself.
struct Usage {
  double cpu = -1;
  double max_rss_mb = -1;
  bool ok = false;
};

Usage NginxTest(const std::string& conf, bool tuned) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GLIBC_TUNABLES=")) continue;
    env.emplace_back(*e);
  }
  if (tuned) env.emplace_back(kTunables);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string nginx = "/usr/sbin/nginx", c = "-c", t = "-t", q = "-q";
  std::string conf_arg = conf;
  char* argv[] = {nginx.data(), c.data(), conf_arg.data(), q.data(), t.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Usage u;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) return u;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return u;
  u.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.max_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

// The median of five runs; `tuned` and bare runs alternate where both are
// asked, so that the load's drift hits both alike.
struct Pair {
  Usage bare, tuned;
};

Usage Median(std::vector<Usage> runs) {
  std::sort(runs.begin(), runs.end(), [](const Usage& a, const Usage& b) { return a.cpu < b.cpu; });
  return runs[runs.size() / 2];
}

Pair BareAndTuned(const std::string& conf) {
  std::vector<Usage> bare, tuned;
  for (int i = 0; i < 5; ++i) {
    bare.push_back(NginxTest(conf, false));
    tuned.push_back(NginxTest(conf, true));
  }
  return {Median(bare), Median(tuned)};
}

std::string Capture(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// A REST route's answer: its "Status", and its seconds.
struct Answer {
  bool status = false;
  double seconds = 0;
  std::string body;
};

Answer Rest(const std::string& path) {
  const auto start = Clock::now();
  Answer a;
  a.body = Capture("curl -s --max-time 900 --unix-socket " +
                   futils::ShellQuote(root + "/run/reverse-proxy.sock") + " " +
                   futils::ShellQuote("http://localhost" + path));
  a.seconds = Seconds(start);
  const auto j = nlohmann::json::parse(a.body, nullptr, false);
  a.status = j.is_object() && j.value("Status", false);
  return a;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The serving workers of `master` (those shutting down left out).
std::set<int> Workers(int master) {
  std::istringstream children(ReadFile("/proc/" + std::to_string(master) + "/task/" +
                                       std::to_string(master) + "/children"));
  std::set<int> out;
  for (int pid; children >> pid;) {
    const std::string title = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (title.starts_with("nginx: worker process") &&
        title.find("shutting down") == std::string::npos) {
      out.insert(pid);
    }
  }
  return out;
}

// Resident memory of the master and all its children, in MB.
double TreeRssMb(int master) {
  double kb = 0;
  std::vector<int> pids{master};
  std::istringstream children(ReadFile("/proc/" + std::to_string(master) + "/task/" +
                                       std::to_string(master) + "/children"));
  for (int pid; children >> pid;) pids.push_back(pid);
  for (const int pid : pids) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) kb += std::atof(line.c_str() + 6);
    }
  }
  return kb / 1024.0;
}

std::size_t WorkerCount() {
  const std::string conf = ReadFile(root + "/etc/nginx/nginx.conf");
  const auto at = conf.find("worker_processes ");
  return at == std::string::npos ? 1 : std::strtoul(conf.c_str() + at + 17, nullptr, 10);
}

bool Answers(int port) {
  return !Capture("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" +
                  std::to_string(port) + "/")
              .starts_with("000");
}

// Seconds from the reload's start until new workers alone serve and answer.
double Reload(double& rss_mb) {
  int master = NginxService::GetPID();
  if (master <= 0) {
    (void)NginxService::Start();
    master = NginxService::GetPID();
  }
  if (master <= 0) return -1;
  const std::size_t count = WorkerCount();
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  std::set<int> old;
  while ((old = Workers(master)).size() != count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto start = Clock::now();
  if (!NginxService::RunReload()) return -1;
  while (Clock::now() < deadline) {
    const auto now = Workers(master);
    bool fresh = now.size() == count;
    for (const int pid : now) fresh = fresh && !old.contains(pid);
    if (fresh && Answers(8000)) {
      const double s = Seconds(start);
      rss_mb = TreeRssMb(master);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The site files with their upstream "zone" lines taken out, tested, then
// put back.
Pair WithoutZones(const std::string& conf) {
  const std::string dir = root + "/etc/nginx/reverse.d";
  fs::remove_all(root + "/zones-kept");
  fs::copy(dir, root + "/zones-kept", fs::copy_options::recursive);
  (void)std::system(
      ("sed -i '/^\\tzone backends/d' " + futils::ShellQuote(dir) + "/*.conf").c_str());
  const Pair u = BareAndTuned(conf);
  fs::remove_all(dir);
  fs::rename(root + "/zones-kept", dir);
  return u;
}

void BM_ThousandSites(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  GrowTo(n);
  const std::string live = root + "/etc/nginx/nginx.conf";
  state.counters["load1_before"] = bench::Load1();
  for (auto _ : state) {
    const Answer all = Rest("/reverse-proxy/all");
    state.counters["rebuild_s"] = all.seconds;
    state.counters["rebuild_status"] = all.status;
    state.counters["live_sites"] = bench::LiveSites(root);
    (void)HTTPServ::WaitBackgroundIdle(std::chrono::minutes(10));

    const std::string plain = PlainTree(n);
    const Usage plain_bare = BareAndTuned(plain).bare;
    const auto [bare, tuned] = BareAndTuned(live);
    state.counters["t_plain_cpu"] = plain_bare.cpu;
    state.counters["t_plain_mb"] = plain_bare.max_rss_mb;
    state.counters["t_bare_cpu"] = bare.cpu;
    state.counters["t_bare_mb"] = bare.max_rss_mb;
    state.counters["t_tuned_cpu"] = tuned.cpu;
    state.counters["t_tuned_mb"] = tuned.max_rss_mb;
    state.counters["t_ok"] = bare.ok && tuned.ok && plain_bare.ok;
    state.counters["t_ratio"] =
        plain_bare.cpu > 0 ? std::min(bare.cpu, tuned.cpu) / plain_bare.cpu : -1;
    const Pair nozone = WithoutZones(live);
    state.counters["t_nozone_cpu"] = nozone.bare.cpu;
    state.counters["t_nozone_tuned_cpu"] = nozone.tuned.cpu;
    const auto checked = Clock::now();
    const bool check_ok = static_cast<bool>(nginxtools::CheckConfig(live));
    state.counters["check_s"] = Seconds(checked);
    state.counters["check_ok"] = check_ok;

    double single_max = 0;
    int single_ok = 0;
    for (const int id : {n / 2, n / 3, n}) {
      const Answer one = Rest("/reverse-proxy/single/" + std::to_string(id));
      single_max = std::max(single_max, one.seconds);
      single_ok += one.status;
    }
    (void)HTTPServ::WaitBackgroundIdle(std::chrono::minutes(10));
    state.counters["single_max_s"] = single_max;
    state.counters["single_ok"] = single_ok;

    double rss = -1;
    state.counters["reload_s"] = Reload(rss);
    state.counters["running_mb"] = rss;

    // The same tree with Lua loaded, as every tree was before Lua came
    // only with a site that uses it.
    (void)GlobalConfigs::LoadLua(false);
    state.counters["t_lua_cpu"] = BareAndTuned(live).bare.cpu;
  }
  state.counters["sites"] = n;
  state.counters["load1_after"] = bench::Load1();
}
BENCHMARK(BM_ThousandSites)
    ->Arg(50)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// nginx started for the reloads goes with the program.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!root.empty() && NginxService::GetPID() > 0) (void)NginxService::Stop();
  rest.reset();
  return 0;
}
