// The whole log road through the real socket: senders offer 1.2 KB access
// records at a fixed rate to the listener (default workers and queue), and
// the run reports how many records the workers took per second, how many
// the job queue dropped ("queue_drops"), how many the log writer dropped
// ("writer_drops"), how many the statistics, crawler and monitor queues
// dropped ("consumer_drops"; the connection monitor and the client-address
// aggregator run for real, for the others a thread of this program takes
// their items off in place of their aggregators, not built yet) and how
// many the socket
// itself refused ("socket_full": nginx's sends are non-blocking, a full
// socket loses the line).
//
// 8 senders by default (SYSLOG_BENCH_SENDERS): each nginx worker has a
// socket of its own per syslog log target, each with its own send buffer.
// SYSLOG_BENCH_QLEN=n runs in a private network namespace whose
// net.unix.max_dgram_qlen is n (the kernel's default is 10; systemd raises
// it to 512 at boot).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "consumers.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/state.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "scratch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string AccessDatagram() {
  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91";
  const std::string cookie =
      "_ga=GA1.2.1234567890.1700000000; session=4f2a9c0e7b1d4e8f9a3b5c6d7e8f9a0b";
  return fmt::format(
      R"(<190>Dec 14 17:00:00 nginxaccess: {{"source":"nginx","type":"standard",)"
      R"("timestamp":"1734109200.123",)"
      R"("remote_addr":"203.0.113.77","src_ip":"10.20.30.40","remote_user":"-",)"
      R"("time_local":"13/Dec/2024:17:00:00 +0100","request":"GET /catalog/products/search?q=)"
      R"(shoes&page=3 HTTP/1.1","status":"200",)"
      R"("user_agent":"{0}","body_bytes_sent":"48213",)"
      R"("http_referer":"https://shop.example.com/catalog/",)"
      R"("http_x_forwarded_for":"203.0.113.77, 10.20.30.40","cache_status":"MISS",)"
      R"("realip_remote_addr":"10.20.30.40","protocol":"HTTP/1.1","bytes_out":"48790",)"
      R"("bytes_in":"49102","nginx_version":"1.22.1","http_x_header":"-",)"
      R"("uri_path":"/catalog/products/search","http_method":"GET",)"
      R"("response_time":"0.084","cookie":"{1}","request_time":"0.091",)"
      R"("category":"text/html; charset=UTF-8","proxy_upstream_name":"web-17",)"
      R"("server_name":"shop.example.com","upstream_response_length":"48213",)"
      R"("upstream_response_time":"0.084","upstream_status":"200",)"
      R"("upstream_addr":"10.0.12.21:8080","ClientCert":"","upstream_bytes_sent":"1387",)"
      R"("upstream_connect_time":"0.001","upstream_header_time":"0.079",)"
      R"("upstream_bytes_received":"49102","block_country":"0","block_ip":"0",)"
      R"("block_url":"0","block_ext":"0"}})",
      ua, cookie);
}

// A private root and a listener for the whole program. With
// SYSLOG_BENCH_QLEN set, the run takes a network namespace of its own and
// sets its unix datagram queue length (net.unix.max_dgram_qlen, 10 by
// default: the number of datagrams a socket holds before senders are
// refused) to that value.
struct Road {
  Road() {
    if (const char* qlen = std::getenv("SYSLOG_BENCH_QLEN")) {
      if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
      } else {
        FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "w");
        if (f != nullptr) {
          std::fputs(qlen, f);
          std::fclose(f);
        }
      }
    }
    root = bench::ScratchDir();
    ::setenv("REVERSE_PROXY_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/home/zelmar/SQLITE");
    (void)rplog::Setup(false);
    listener = std::thread([] { SyslogUnix::Start(); });
    drain = new bench::Consumers();  // lives until the process exits
    while (!SyslogUnix::Listening()) std::this_thread::sleep_for(10ms);
    socket_path = futils::Root(SyslogUnix::kSocketPath);
  }
  std::string root;
  std::string socket_path;
  std::thread listener;
  bench::Consumers* drain = nullptr;
};

Road& TheRoad() {
  static Road* road = new Road();  // lives until the process exits
  return *road;
}

double ThreadCpuSeconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Drops of the statistics, crawler and monitor queues.
std::int64_t NoConsumerDrops() {
  const auto d = SyslogUnix::Diagnostics();
  return d.dropped_stats + d.dropped_host_stats + d.dropped_bot_checks +
         static_cast<std::int64_t>(ConnecsMonitor::GetDroppedWindow());
}

int SocketQueueLength() {
  FILE* f = std::fopen("/proc/sys/net/unix/max_dgram_qlen", "r");
  int n = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n;
}

// Waits until the workers stop taking records; answers when they last did.
Clock::time_point Drain() {
  auto last = SyslogUnix::NginxEvents();
  auto at = Clock::now();
  while (Clock::now() - at < 300ms) {
    std::this_thread::sleep_for(20ms);
    const auto now = SyslogUnix::NginxEvents();
    if (now != last) {
      last = now;
      at = Clock::now();
    }
  }
  return at;
}

// Arg: datagrams per second offered by the senders for one second (0: as
// fast as blocking senders can go).
void BM_SyslogRoad(benchmark::State& state) {
  Road& road = TheRoad();
  const std::int64_t rate = state.range(0);
  const char* senders_env = std::getenv("SYSLOG_BENCH_SENDERS");
  const int senders = senders_env != nullptr ? std::max(1, std::atoi(senders_env)) : 8;
  const std::string datagram = AccessDatagram();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, road.socket_path.data(), road.socket_path.size());

  for (auto _ : state) {
    Drain();
    const auto events0 = SyslogUnix::NginxEvents();
    const auto dropped0 = SyslogUnix::DroppedMessages();
    const auto no_consumer0 = NoConsumerDrops();
    const auto writer0 = NginxLogging::GetDroppedLogs();
    std::atomic<std::int64_t> sent{0}, refused{0}, skipped{0};
    std::atomic<double> senders_cpu{0};
    const double reader0 = ThreadCpuSeconds(road.listener);
    const double cpu0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    const auto window = 1s;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&] {
        // Connected once, as nginx's syslog sockets are.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | (rate > 0 ? SOCK_NONBLOCK : 0), 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        std::int64_t my_sent = 0, my_refused = 0, my_skipped = 0;
        const double per_ms = rate / 1000.0 / senders;
        double due = 0;
        while (Clock::now() - start < window) {
          int burst = 1000000;
          if (rate > 0) {
            const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            due = per_ms * ms;
            burst = static_cast<int>(due) - static_cast<int>(my_sent + my_refused + my_skipped);
            // A sender the machine held up makes up for at most 2 ms in
            // one burst ("sender_lag_skipped" counts the rest): an nginx
            // worker held up sends nothing in the meantime either, its
            // requests end later.
            const int most = static_cast<int>(2 * per_ms) + 1;
            if (burst > most) {
              my_skipped += burst - most;
              burst = most;
            }
            if (burst <= 0) {
              std::this_thread::sleep_for(100us);
              continue;
            }
          }
          for (int i = 0; i < burst && (rate > 0 || Clock::now() - start < window); ++i) {
            const auto n = send(fd, datagram.data(), datagram.size(), 0);
            if (n < 0) {
              ++my_refused;
            } else {
              ++my_sent;
            }
            if (rate == 0 && (i & 1023) == 0 && Clock::now() - start >= window) break;
          }
        }
        close(fd);
        timespec own{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
        senders_cpu.fetch_add(own.tv_sec + own.tv_nsec / 1e9);
        sent += my_sent;
        refused += my_refused;
        skipped += my_skipped;
      });
    }
    for (auto& t : threads) t.join();
    const auto end = Drain();
    const double secs = std::chrono::duration<double>(end - start).count();
    const auto events = SyslogUnix::NginxEvents() - events0;
    state.SetIterationTime(secs);
    // Cores busy in the whole process (senders included) and the share of
    // one core the first reader used.
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["cores_used"] = cpu / secs;
    // The daemon's part: everything but the senders, which stand for nginx.
    state.counters["daemon_cores"] = (cpu - senders_cpu.load()) / secs;
    state.counters["daemon_us_per_record"] =
        events > 0 ? 1e6 * (cpu - senders_cpu.load()) / static_cast<double>(events) : 0;
    state.counters["sender_lag_skipped"] = static_cast<double>(skipped.load());
    state.counters["reader_core_pct"] = 100 * (ThreadCpuSeconds(road.listener) - reader0) / secs;
    state.counters["offered_per_s"] = rate;
    state.counters["sent"] = static_cast<double>(sent.load());
    state.counters["socket_full"] = static_cast<double>(refused.load());
    state.counters["records"] = static_cast<double>(events);
    state.counters["records_per_s"] = events / secs;
    state.counters["socket_qlen"] = static_cast<double>(SocketQueueLength());
    state.counters["consumer_drops"] = static_cast<double>(NoConsumerDrops() - no_consumer0);
    state.counters["writer_drops"] = static_cast<double>(NginxLogging::GetDroppedLogs() - writer0);
    state.counters["queue_drops"] = static_cast<double>(SyslogUnix::DroppedMessages() - dropped0);
  }
}
BENCHMARK(BM_SyslogRoad)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(500000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
