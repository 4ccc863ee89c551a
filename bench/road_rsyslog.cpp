// The whole daemon against rsyslog on the same datagrams: the executable
// beside this program runs on a scratch root with its real consumers (hit
// and client-address aggregators, crawler checks, reputation buffer,
// connection monitor), its nginx and its default site, both made before
// the first row as an appliance has them before any record comes;
// rsyslogd writes one plain file, a floor receiver (the least a receiver
// can do: take the datagrams and append them to one file) shows what the
// machine and its socket allow, and the same senders offer nginx-style
// access records of 20 sites to each.
//
// One row per load; each row runs rsyslog, the floor and the daemon one
// after the other and reports the three side by side (counters prefixed
// rsyslog_, floor_, daemon_):
//   rate:0      ROAD_BENCH_RECORDS (1,000,000) records from senders that
//               wait when the socket is full, as fast as the receiver takes
//               them;
//   rate:N      N records a second from non-blocking senders for
//               ROAD_BENCH_SECONDS (10), as nginx sends: a refused send is
//               lost;
//   burners:B   the same beside B x nproc busy processes;
//   BM_Rotation 20,000 records a second to the floor, then to the daemon
//               while a rotation pass
//               ("-rotate", with a size limit of 1 MB) archives the site
//               logs it writes: every sequence number is looked for in the
//               archives and the live files.
// Counters of each receiver: written_per_s (records written over the time
// until the last one was written), lost (offered and not written) and,
// apart, socket_refused (sends refused); us_per_record (the receiver's CPU
// per record), rss_peak_mb (the run's own peak), load1 (the machine's load
// when its run started). For the daemon also, from /syslog/diag:
// queue_drops (dropped_messages + dropped_logs + dropped_modsec),
// held_back_ms (the time its readers left datagrams in the socket for want
// of room in the job queue, summed over the two readers), shed_<c>
// and seen_<c> (records each consumer shed and took). For paced runs:
// sender_holdups (times a sender was held up kHoldUp or more, by the machine
// or the processes beside it, and then sent what fell due meanwhile at once,
// as nginx does with the requests that waited) and refused_after_holdup
// (refused sends within kAfterHoldUp of such a burst's start). After the
// 200,000/s row the daemon's memory a minute later and its idle processor
// use beside its fresh idle memory: rss_idle_mb, rss_minute_after_mb,
// idle_cpu_pct.
//
// The run takes a network namespace of its own whose
// net.unix.max_dgram_qlen is ROAD_BENCH_QLEN (512, as systemd sets it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/futils/process.h"
#include "scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

// --- the records -----------------------------------------------------------

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.144 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "curl/7.88.1",
    "python-requests/2.31.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:120.0) Gecko/20100101 Firefox/120.0",
    "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
};

// One access datagram as nginx sends it; record `i` of 20 sites, 2,000
// client addresses, a dozen user agents and a few refused answers.
std::string Datagram(std::size_t i) {
  const std::size_t site = i % 20 + 1;
  const std::size_t client = (i * 7919) % 2000;
  const char* ua = kAgents[(i / 3) % std::size(kAgents)];
  const int status = i % 200 == 7 ? 444 : i % 100 == 3 ? 403 : i % 25 == 1 ? 404 : 200;
  return fmt::format(
      R"(<190>Dec 14 17:00:00 nginxaccess: {{"source":"nginx","type":"standard",)"
      R"("timestamp":"1734109200.123","remote_addr":"198.51.{0}.{1}","src_ip":"198.51.{0}.{1}",)"
      R"("remote_user":"-","time_local":"14/Dec/2024:17:00:00 +0100",)"
      R"("request":"GET /catalog/products/search?q=shoes&page={2}&seq=0000000000 HTTP/1.1",)"
      R"("status":"{3}",)"
      R"("user_agent":"{4}","body_bytes_sent":"48213",)"
      R"("http_referer":"https://site{5}.example.com/catalog/",)"
      R"("http_x_forwarded_for":"-","cache_status":"MISS",)"
      R"("realip_remote_addr":"198.51.{0}.{1}","protocol":"HTTP/1.1","bytes_out":"48790",)"
      R"("bytes_in":"49102","nginx_version":"1.22.1","http_x_header":"-",)"
      R"("uri_path":"/catalog/products/search","http_method":"GET",)"
      R"("response_time":"0.084","cookie":"_ga=GA1.2.1234567890.1700000000",)"
      R"("request_time":"0.091","category":"text/html; charset=UTF-8",)"
      R"("proxy_upstream_name":"site{5}-{5}","server_name":"site{5}.example.com",)"
      R"("upstream_response_length":"48213","upstream_response_time":"0.084",)"
      R"("upstream_status":"{3}","upstream_addr":"10.0.12.21:8080","ClientCert":"",)"
      R"("upstream_bytes_sent":"1387","upstream_connect_time":"0.001",)"
      R"("upstream_header_time":"0.079","upstream_bytes_received":"49102",)"
      R"("block_country":"0","block_ip":"0","block_url":"0","block_ext":"0"}})",
      100 + client / 250, client % 250 + 1, i % 50, status, ua, site);
}

// Each record carries its sender's sequence number in these digits.
constexpr std::string_view kSeq = "seq=";
constexpr std::size_t kSeqDigits = 10;

const std::vector<std::string>& Datagrams() {
  static const auto* all = [] {
    auto* v = new std::vector<std::string>();
    for (std::size_t i = 0; i < 4000; ++i) v->push_back(Datagram(i));
    return v;
  }();
  return *all;
}

// --- processes ---------------------------------------------------------------

struct ProcFigures {
  double cpu_s = 0;  // user + system of every thread
  double rss_mb = 0;
  double peak_mb = 0;
  int threads = 0;
};

ProcFigures Figures(pid_t pid) {
  ProcFigures f;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields from the 3rd on; utime and stime are the 14th and 15th.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
      if (n == 14 || n == 15)
        f.cpu_s += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    auto kb = [&](const char* key) { return std::stod(line.substr(std::strlen(key))) / 1024; };
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mb = kb("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) f.peak_mb = kb("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
  }
  return f;
}

// Starts the peak resident size over from the present one, so that each
// run's rss_peak_mb is its own, not the highest of the runs before it.
void ResetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A session of its own, as a service has: the scheduler's automatic
  // groups share the processor between sessions first, and the busy
  // processes of a loaded run must not share one with the receiver.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The busy processes of a loaded run, ended by their ids.
class Burners {
 public:
  explicit Burners(long count) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();  // each its own session, like other users' jobs
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    // The run goes beside a load that is there, not one starting: every
    // busy process has had a tenth of a second of processor time first.
    const auto give_up = Clock::now() + 10s;
    for (pid_t pid : pids_) {
      while (Figures(pid).cpu_s < 0.1 && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    }
  }
  ~Burners() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Counts the lines appended to a set of files since the last call, reading
// only what was added.
class LineCounter {
 public:
  // `only`: count only lines holding this text (empty: every line).
  LineCounter(std::vector<std::string> dirs_or_files, std::string pattern, std::string only)
      : where_(std::move(dirs_or_files)), pattern_(std::move(pattern)), only_(std::move(only)) {}

  std::int64_t Count() {
    for (const std::string& w : where_) {
      std::error_code ec;
      if (fs::is_directory(w, ec)) {
        for (const auto& e : fs::directory_iterator(w, ec)) {
          const std::string name = e.path().filename().string();
          if (e.is_regular_file() && name.find(pattern_) != std::string::npos) Read(e.path());
        }
      } else if (fs::exists(w, ec)) {
        Read(w);
      }
    }
    return total_;
  }

 private:
  void Read(const std::string& path) {
    auto& [offset, partial] = files_[path];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // A file rotated away: the one at the path now is read from its start.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_ino != inodes_[path] || st.st_size < offset)) {
      inodes_[path] = st.st_ino;
      offset = 0;
      partial.clear();
    }
    std::vector<char> buf(1 << 20);
    while (true) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
      if (n <= 0) break;
      offset += n;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          if (only_.empty() || partial.find(only_) != std::string::npos) ++total_;
          partial.clear();
        } else if (!only_.empty() && partial.size() < 64) {
          partial.push_back(buf[i]);
        }
      }
    }
    ::close(fd);
  }

  std::vector<std::string> where_;
  std::string pattern_;
  std::string only_;
  std::map<std::string, std::pair<off_t, std::string>> files_;
  std::map<std::string, ino_t> inodes_;
  std::int64_t total_ = 0;
};

// One receiver: its socket, its process and where its lines land.
struct Receiver {
  std::string name;
  std::string socket;
  pid_t pid = -1;
  LineCounter lines;
  ProcFigures idle;
  std::string rest_socket;  // the daemon's REST socket, for its diagnostics
};

// The daemon leaves nginx running when it ends, as it does on an
// appliance; the nginx it started goes with it here, named by its pid file.
void StopNginx(const std::string& pid_file) {
  const int pid = futils::GetPIDFromFile(pid_file);
  if (!futils::ProcessExists(pid) || ::kill(pid, SIGTERM) != 0) return;
  const auto give_up = Clock::now() + 10s;
  while (futils::ProcessExists(pid) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
}

void StopAtExit(pid_t pid, std::string nginx_pid_file = {}) {
  using Stops = std::vector<std::pair<pid_t, std::string>>;
  static Stops* stops = [] {
    auto* v = new Stops();
    std::atexit([] {
      for (const auto& [p, pid_file] : *stops) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
        if (!pid_file.empty()) StopNginx(pid_file);
      }
    });
    return v;
  }();
  stops->emplace_back(pid, std::move(nginx_pid_file));
}

// Waits until the process's thread count and memory hold still for a while
// and it takes next to no processor time: work left from its start (the
// crawler check compiles its user-agent rules at the lowest priority, which
// on a busy machine takes long) would count against the first run.
ProcFigures Settled(pid_t pid) {
  ProcFigures last = Figures(pid);
  auto since = Clock::now();
  double cpu_since = last.cpu_s;
  const auto give_up = Clock::now() + 120s;
  while (Clock::now() - since < 3s && Clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    const ProcFigures now = Figures(pid);
    const double busy = (now.cpu_s - cpu_since) /
                        std::max(0.2, std::chrono::duration<double>(Clock::now() - since).count());
    if (now.threads != last.threads || std::abs(now.rss_mb - last.rss_mb) > 0.5 || busy > 0.05) {
      since = Clock::now();
      cpu_since = now.cpu_s;
    }
    last = now;
  }
  return last;
}

void WaitFor(const std::string& path) {
  const auto give_up = Clock::now() + 60s;
  while (!fs::exists(path) && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
}

std::string Scratch() {
  static const std::string dir = [] {
    if (const long qlen = EnvLong("ROAD_BENCH_QLEN", 512);
        qlen > 0 && ::unshare(CLONE_NEWNET) == 0) {
      std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << qlen;
    }
    return bench::ScratchDir();
  }();
  return dir;
}

Receiver& Daemon() {
  static Receiver* r = [] {
    const std::string root = Scratch() + "/daemon";
    for (const char* d :
         {"/run", "/var/log/nginx", "/etc/zelmar-core", "/home/zelmar/SQLITE", "/stubs"}) {
      fs::create_directories(root + d);
    }
    for (const char* p :
         {"useradd", "groupadd", "usermod", "setcap", "systemctl", "update-rc.d", "monit"}) {
      const std::string path = root + "/stubs/" + p;
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    ::setenv("REVERSE_PROXY_ROOT", root.c_str(), 1);
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", (root + "/stubs").c_str(), 1);
    const std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "reverse-proxy";
    auto* rec = new Receiver{"daemon",     root + "/run/nginx/syslog.sock",
                             Spawn({exe}), LineCounter({root + "/var/log/nginx"}, "access.", ""),
                             {},           root + "/run/reverse-proxy.sock"};
    ::unsetenv("REVERSE_PROXY_ROOT");
    ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
    StopAtExit(rec->pid, root + "/run/nginx.pid");
    WaitFor(rec->socket);
    WaitFor(rec->rest_socket);
    // On an appliance nginx runs and has a site before its records come.
    // Both are made here, not in the middle of a row: by the watchdog's
    // start of nginx, and by the check that creates and builds the default
    // site (its first certificate, a test and a reload of nginx).
    const std::string api = "curl -s --max-time 600 --unix-socket " + rec->rest_socket;
    (void)Capture(api + " http://localhost/reverse-proxy/all");
    WaitFor(root + "/run/nginx.pid");
    const std::string db =
        "sqlite3 -cmd '.timeout 10000' " + root + "/home/zelmar/SQLITE/nginx.db ";
    const std::string site =
        Capture(db +
                "\"INSERT INTO nginx_services (type,servicename,enabled,rebooted,isDefault) "
                "SELECT 14,'Default website',1,0,1 WHERE NOT EXISTS "
                "(SELECT 1 FROM nginx_services WHERE type=14); "
                "SELECT ID FROM nginx_services WHERE type=14;\"");
    (void)Capture(api + " http://localhost/reverse-proxy/single/" +
                  std::to_string(std::atol(site.c_str())));
    rec->idle = Settled(rec->pid);
    return rec;
  }();
  return *r;
}

Receiver& Rsyslog() {
  static Receiver* r = [] {
    const std::string dir = Scratch() + "/rsyslog";
    fs::create_directories(dir + "/work");
    std::ofstream(dir + "/rsyslog.conf") << fmt::format(
        "global(workDirectory=\"{0}/work\")\n"
        "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        "input(type=\"imuxsock\" Socket=\"{0}/syslog.sock\" RateLimit.Interval=\"0\")\n"
        "action(type=\"omfile\" file=\"{0}/plain.log\")\n",
        dir);
    auto* rec = new Receiver{
        "rsyslog",
        dir + "/syslog.sock",
        Spawn({"/usr/sbin/rsyslogd", "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/pid"}),
        LineCounter({dir + "/plain.log"}, "", "nginxaccess"),
        {},
        {}};
    StopAtExit(rec->pid);
    WaitFor(rec->socket);
    rec->idle = Settled(rec->pid);
    return rec;
  }();
  return *r;
}

// The least a receiver can do, for what the machine and its socket allow:
// two threads wait in the socket and append each batch they take to one
// file with one write, a line a datagram.
Receiver& Floor() {
  static Receiver* r = [] {
    const std::string dir = Scratch() + "/floor";
    fs::create_directories(dir);
    const std::string socket_path = dir + "/syslog.sock";
    const std::string file = dir + "/plain.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const int buffer = 32 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
      if (fd < 0 || out < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::_exit(1);
      }
      auto read_loop = [fd, out] {
        constexpr int kBatch = 64;
        constexpr std::size_t kSize = 8192;
        std::vector<char> data(kBatch * kSize);
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> in(kBatch), lines(2 * kBatch);
        static const char kNewline = '\n';
        for (;;) {
          for (int i = 0; i < kBatch; ++i) {
            in[i] = {data.data() + i * kSize, kSize};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &in[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
          for (int i = 0; i < n; ++i) {
            lines[2 * i] = {in[i].iov_base, msgs[i].msg_len};
            lines[2 * i + 1] = {const_cast<char*>(&kNewline), 1};
          }
          if (n > 0) (void)::writev(out, lines.data(), 2 * n);
        }
      };
      std::thread second(read_loop);
      read_loop();
    }
    auto* rec =
        new Receiver{"floor", socket_path, pid, LineCounter({file}, "", "nginxaccess"), {}, {}};
    StopAtExit(rec->pid);
    WaitFor(rec->socket);
    rec->idle = Settled(rec->pid);
    return rec;
  }();
  return *r;
}

std::string Diagnostics(const Receiver& r) {
  if (r.rest_socket.empty()) return {};
  return Capture("curl -s --max-time 10 --unix-socket " + r.rest_socket +
                 " http://localhost/syslog/diag");
}

double Load1() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

// Sends `records` records (blocking senders), or `rate` records a second
// for `seconds` (non-blocking senders; a refused send is lost). Sender `s`
// numbers its records from s * 10^9.
struct Offer {
  std::int64_t sent = 0;
  std::int64_t refused = 0;
  std::int64_t holdups = 0;
  std::int64_t refused_after_holdup = 0;
  double holdup_ms_max = 0;
};

// A paced sender this far behind its schedule was held up; the refusals
// this soon after it sends its arrears are the burst's.
constexpr auto kHoldUp = 4ms;
constexpr auto kAfterHoldUp = 5ms;
constexpr std::int64_t kSeqPerSender = 1000000000;

Offer Send(const std::string& socket_path, std::int64_t records, std::int64_t rate,
           double seconds) {
  const int senders = static_cast<int>(EnvLong("ROAD_BENCH_SENDERS", 8));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const auto& grams = Datagrams();
  std::atomic<std::int64_t> sent{0}, refused{0}, holdups{0}, after_holdup{0};
  std::mutex longest_mu;
  double longest_ms = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | (rate > 0 ? SOCK_NONBLOCK : 0), 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return;
      }
      std::int64_t mine = 0, lost = 0, held = 0, lost_after = 0;
      double held_ms = 0;
      auto burst_until = Clock::time_point::min();
      std::size_t next = static_cast<std::size_t>(s) * 997;
      std::string d;
      auto one = [&] {
        d = grams[next++ % grams.size()];
        std::int64_t seq = s * kSeqPerSender + mine + lost;
        const std::size_t at = d.find(kSeq) + kSeq.size();
        for (std::size_t k = kSeqDigits; k-- > 0; seq /= 10)
          d[at + k] = static_cast<char>('0' + seq % 10);
        if (::send(fd, d.data(), d.size(), 0) < 0) {
          ++lost;
          if (rate > 0 && Clock::now() < burst_until) ++lost_after;
        } else {
          ++mine;
        }
      };
      if (rate == 0) {
        const std::int64_t share = records / senders + (s < records % senders ? 1 : 0);
        while (mine + lost < share) one();
      } else {
        const double per_s = static_cast<double>(rate) / senders;
        const auto total = static_cast<std::int64_t>(per_s * seconds);
        const auto holdup =
            static_cast<std::int64_t>(per_s * std::chrono::duration<double>(kHoldUp).count());
        while (mine + lost < total) {
          const auto now = Clock::now();
          const double elapsed = std::chrono::duration<double>(now - start).count();
          const auto due = std::min(total, static_cast<std::int64_t>(per_s * elapsed));
          const std::int64_t behind = due - (mine + lost);
          if (behind <= 0) {
            std::this_thread::sleep_for(200us);
            continue;
          }
          if (behind >= holdup) {
            ++held;
            held_ms = std::max(held_ms, 1e3 * static_cast<double>(behind) / per_s);
            burst_until = now + kAfterHoldUp;
          }
          while (mine + lost < due) one();
        }
      }
      ::close(fd);
      sent += mine;
      refused += lost;
      holdups += held;
      after_holdup += lost_after;
      std::lock_guard lock(longest_mu);
      longest_ms = std::max(longest_ms, held_ms);
    });
  }
  for (auto& t : threads) t.join();
  return {sent.load(), refused.load(), holdups.load(), after_holdup.load(), longest_ms};
}

using Counters = std::map<std::string, double>;

// What the daemon's diagnostics say of its drops and its consumers.
Counters DiagCounters(const std::string& doc) {
  Counters out;
  const auto j = nlohmann::json::parse(doc, nullptr, false);
  if (!j.is_object()) return out;
  double queue = 0;
  for (const char* key : {"dropped_messages", "dropped_logs", "dropped_modsec"}) {
    queue += j.value(key, 0.0);
  }
  out["queue_drops"] = queue;
  out["held_back_ms"] = j.value("intake_held_back_ms", 0.0);
  for (const auto& c : j.value("consumers", nlohmann::json::array())) {
    const std::string name = c.value("name", "");
    out["shed_" + name] = c.value("shed", 0.0);
    out["seen_" + name] = c.value("taken", 0.0);
  }
  return out;
}

// Waits until the receiver's line count has not moved for 3 seconds or has
// reached `want`; the count and when it last grew.
std::pair<std::int64_t, Clock::time_point> Written(Receiver& r, std::int64_t want) {
  std::int64_t lines = r.lines.Count();
  auto last_growth = Clock::now();
  while (Clock::now() - last_growth < 3s && lines < want) {
    std::this_thread::sleep_for(20ms);
    const std::int64_t now = r.lines.Count();
    if (now != lines) {
      lines = now;
      last_growth = Clock::now();
    }
  }
  return {lines, last_growth};
}

// One run of one receiver; its counters, without prefix.
Counters Run(Receiver& r, std::int64_t rate, long burners,
             const std::function<void()>& during = {}) {
  const std::int64_t records = EnvLong("ROAD_BENCH_RECORDS", 1000000);
  const double seconds = static_cast<double>(EnvLong("ROAD_BENCH_SECONDS", 10));
  // The earlier runs' writes reach the disk first: their writeback (a
  // gigabyte or more a run) would hold up this run's own writes.
  ::sync();
  const std::int64_t lines0 = r.lines.Count();
  const std::string diag0 = Diagnostics(r);
  Counters out;
  out["load1"] = Load1();
  std::unique_ptr<Burners> burn;
  if (burners > 0) burn = std::make_unique<Burners>(burners);
  ResetPeak(r.pid);
  const ProcFigures before = Figures(r.pid);
  const auto start = Clock::now();
  std::thread side;
  if (during) side = std::thread(during);
  const Offer offer = Send(r.socket, records, rate, seconds);
  if (side.joinable()) side.join();
  const auto [lines, last_growth] = Written(r, lines0 + offer.sent + offer.refused);
  const double secs = std::chrono::duration<double>(last_growth - start).count();
  burn.reset();
  const ProcFigures after = Figures(r.pid);
  const std::int64_t written = lines - lines0;
  out["seconds"] = secs;
  out["offered"] = static_cast<double>(offer.sent + offer.refused);
  out["written"] = static_cast<double>(written);
  out["written_per_s"] = static_cast<double>(written) / secs;
  out["lost"] = static_cast<double>(offer.sent + offer.refused - written);
  out["socket_refused"] = static_cast<double>(offer.refused);
  if (rate > 0) {
    out["refused_after_holdup"] = static_cast<double>(offer.refused_after_holdup);
    out["sender_holdups"] = static_cast<double>(offer.holdups);
  }
  out["us_per_record"] =
      written > 0 ? 1e6 * (after.cpu_s - before.cpu_s) / static_cast<double>(written) : 0;
  out["rss_peak_mb"] = after.peak_mb;
  out["rss_after_mb"] = after.rss_mb;
  if (const std::string diag = Diagnostics(r); !diag.empty()) {
    const Counters was = DiagCounters(diag0);
    for (const auto& [key, value] : DiagCounters(diag)) {
      const auto it = was.find(key);
      out[key] = value - (it != was.end() ? it->second : 0);
    }
  }
  return out;
}

void Report(benchmark::State& state, const std::string& prefix, const Counters& counters) {
  for (const auto& [key, value] : counters) state.counters[prefix + key] = value;
}

// The daemon a minute after a burst: its memory beside its fresh idle
// memory, and its processor use over the ten seconds after.
Counters Aftermath(Receiver& r) {
  std::this_thread::sleep_for(60s);
  const ProcFigures minute = Figures(r.pid);
  std::this_thread::sleep_for(10s);
  const ProcFigures later = Figures(r.pid);
  return {{"rss_idle_mb", r.idle.rss_mb},
          {"rss_minute_after_mb", minute.rss_mb},
          {"idle_cpu_pct", 100 * (later.cpu_s - minute.cpu_s) / 10}};
}

void BM_Road(benchmark::State& state) {
  const std::int64_t rate = state.range(0);
  const long burners = state.range(1) * sysconf(_SC_NPROCESSORS_ONLN);
  double seconds = 0;
  for (auto _ : state) {
    for (Receiver* r : {&Rsyslog(), &Floor(), &Daemon()}) {
      const Counters c = Run(*r, rate, burners);
      seconds += c.at("seconds");
      Report(state, r->name + "_", c);
    }
    if (rate == 200000) Report(state, "daemon_", Aftermath(Daemon()));
    state.SetIterationTime(seconds);
  }
}

// --- rotation -------------------------------------------------------------

// Every sequence number in the files below `dir` whose names hold
// "access." (the archives, ".gz", read through zcat), counted.
std::map<std::int64_t, int> SequenceNumbers(const std::string& dir) {
  std::map<std::int64_t, int> seen;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string path = e.path().string();
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() ||
        (name.find("access.") == std::string::npos && name.find("ngix") == std::string::npos)) {
      continue;
    }
    const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
    const std::string text = gz ? Capture("zcat '" + path + "'") : Capture("cat '" + path + "'");
    for (std::size_t at = text.find(kSeq); at != std::string::npos; at = text.find(kSeq, at + 1)) {
      ++seen[std::atoll(text.c_str() + at + kSeq.size())];
    }
  }
  return seen;
}

void BM_Rotation(benchmark::State& state) {
  Receiver& r = Daemon();
  const std::string root = fs::path(r.socket).parent_path().parent_path().parent_path();
  const std::string settings = root + "/etc/zelmar-core/settings/Daemons";
  fs::create_directories(settings);
  std::ofstream(settings + "/LogsRotateDefaultSizeRotation") << "1";
  const std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "reverse-proxy";
  for (auto _ : state) {
    // The floor at the same rate just before, for the machine's own losses.
    Report(state, "floor_", Run(Floor(), state.range(0), 0));
    // The site logs start empty and exist before the rotation.
    for (const auto& e : fs::directory_iterator(root + "/var/log/nginx")) {
      if (e.path().filename().string().rfind("access.", 0) == 0) fs::resize_file(e.path(), 0);
    }
    fs::remove_all(root + "/home/logrotate_backup");
    double rotation_s = 0;
    const Counters c = Run(r, state.range(0), 0, [&] {
      std::this_thread::sleep_for(3s);
      const auto start = Clock::now();
      (void)Capture("REVERSE_PROXY_ROOT='" + root + "' REVERSE_PROXY_PROGRAM_DIRS='" + root +
                    "/stubs' '" + exe + "' -rotate >/dev/null 2>&1");
      rotation_s = std::chrono::duration<double>(Clock::now() - start).count();
    });
    Report(state, "daemon_", c);
    std::int64_t archives = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root + "/home", ec)) {
      if (e.is_regular_file() && e.path().extension() == ".gz") ++archives;
    }
    const auto seen = SequenceNumbers(root);
    std::int64_t twice = 0;
    for (const auto& [seq, n] : seen) twice += n > 1 ? n - 1 : 0;
    state.counters["rotation_s"] = rotation_s;
    state.counters["archives"] = static_cast<double>(archives);
    state.counters["seq_offered"] = c.at("offered");
    state.counters["seq_found"] = static_cast<double>(seen.size());
    state.counters["seq_missing"] = c.at("offered") - static_cast<double>(seen.size());
    // The files the line counter reads were moved and emptied: what was
    // written is what the sequence numbers show.
    state.counters["daemon_written"] = static_cast<double>(seen.size());
    state.counters["daemon_written_per_s"] = static_cast<double>(seen.size()) / c.at("seconds");
    state.counters["daemon_lost"] = c.at("offered") - static_cast<double>(seen.size());
    // The processor time per record found, not per line the counter saw.
    if (!seen.empty()) {
      state.counters["daemon_us_per_record"] =
          c.at("us_per_record") * c.at("written") / static_cast<double>(seen.size());
    }
    state.counters["seq_twice"] = static_cast<double>(twice);
    state.SetIterationTime(c.at("seconds"));
  }
}

// Rows of (records a second, 0: senders that wait, as fast as taken; busy
// processes per core beside the run).
int RegisterRuns() {
  constexpr std::int64_t kRows[][2] = {{0, 0}, {25000, 0}, {100000, 0}, {200000, 0}, {25000, 2}};
  for (const auto& row : kRows) {
    benchmark::RegisterBenchmark("BM_Road", BM_Road)
        ->ArgNames({"rate", "burners_per_core"})
        ->Args({row[0], row[1]})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Rotation", BM_Rotation)
      ->ArgNames({"rate"})
      ->Args({20000})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return 0;
}
[[maybe_unused]] const int kRegistered = RegisterRuns();

}  // namespace
