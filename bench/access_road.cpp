// The access road in the worker: cut, repair, decode and fan-out of one real
// access datagram (about 1.2 KB, the http access-log format of the main
// configuration) into the threat and statistics queues and the log writer.
// The real consumers take the queues in the background.
// Reported in records per second per core (one benchmark thread).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "consumers.h"
#include "logs/SyslogUnix/accessroad.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "scratch.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace {

// The fields that differ between the benchmarks; the rest of the datagram is fixed. The text goes
// in verbatim, so it must already be valid inside a JSON string. With several upstreams, each
// upstream_* field is a comma-separated list in the same order.
struct Shape {
  std::string user_agent;  // as nginx escapes it
  std::string upstream_addr, upstream_times, upstream_statuses, upstream_bytes;
};

// Placeholders are numbered because two values appear twice: {2} fills both response_time and
// upstream_response_time, and {4} fills both bytes_in and upstream_bytes_received. Doubled braces
// come out as the single braces of the JSON object.
std::string Datagram(const Shape& s) {
  const std::string cookie =
      "_ga=GA1.2.1234567890.1700000000; session=4f2a9c0e7b1d4e8f9a3b5c6d7e8f9a0b";
  return fmt::format(
      R"(<190>Dec 13 17:00:00 nginxaccess: {{"source":"nginx","type":"standard",)"
      R"("timestamp":"1734109200.123","remote_addr":"203.0.113.77","src_ip":"10.20.30.40",)"
      R"("remote_user":"","time_local":"13/Dec/2024:17:00:00 +0100",)"
      R"("request":"GET /catalog/products/search?q=shoes&page=3 HTTP/1.1","status":"200",)"
      R"("user_agent":"{0}","body_bytes_sent":"48213",)"
      R"("http_referer":"https://shop.example.com/catalog/",)"
      R"("http_x_forwarded_for":"203.0.113.77, 10.20.30.40","cache_status":"MISS",)"
      R"("realip_remote_addr":"10.20.30.40","protocol":"HTTP/1.1","bytes_out":"48790",)"
      R"("bytes_in":"{4}","nginx_version":"1.22.1","http_x_header":"",)"
      R"("uri_path":"/catalog/products/search","http_method":"GET",)"
      R"("response_time":"{2}","cookie":"{5}","request_time":"0.091",)"
      R"("category":"text/html; charset=UTF-8","proxy_upstream_name":"shop-12",)"
      R"("server_name":"shop.example.com","upstream_response_length":"48213",)"
      R"("upstream_response_time":"{2}","upstream_status":"{3}",)"
      R"("upstream_addr":"{1}","ClientCert":"","upstream_bytes_sent":"1387",)"
      R"("upstream_connect_time":"0.001","upstream_header_time":"0.079",)"
      R"("upstream_bytes_received":"{4}","block_country":"0","block_ip":"0",)"
      R"("block_url":"0","block_ext":"0"}})",
      s.user_agent, s.upstream_addr, s.upstream_times, s.upstream_statuses, s.upstream_bytes,
      cookie);
}

// Holds no quote or backslash, so it needs no escaping. The plain and two-upstream cases share it,
// which leaves the upstream fields as their only difference.
const std::string kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91";

void Run(benchmark::State& state, const Shape& shape) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // and three benchmarks come through here; the static initialiser makes the set-up happen once
  // per process.
  static const bool ready = [] {
    const std::string dir = bench::ScratchDir();
    // The root is exported and the log directories are made before the queues and the log writer
    // start.
    if (!dir.empty()) setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/var/log/nginx/realtime");
    std::filesystem::create_directories(dir + "/var/log/nginx/response_times");
    ConnecsMonitor::CreateQueues();
    NginxLogging::InitLogWriter();
    return true;
  }();
  (void)ready;
  // Formatted once, ahead of the loop, so the timing covers parsing and fan-out but not building
  // the text.
  const std::string datagram = Datagram(shape);
  // Stays alive until Run returns, so it spans both the timed loop and the flush after it.
  bench::Consumers drainers;
  for (auto _ : state) SyslogUnix::parseNginxAccess(datagram);
  // Runs after the loop has ended, so the flush is not timed, and before the dropped count is
  // read.
  NginxLogging::FlushLogWriter();
  // One iteration parses one datagram, so items per second are records per second.
  state.SetItemsProcessed(state.iterations());
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
  state.counters["dropped_logs"] = static_cast<double>(NginxLogging::GetDroppedLogs());
}

void BM_AccessRoadPlain(benchmark::State& state) {
  Run(state, {kUserAgent, "10.0.12.21:8080", "0.084", "200", "49102"});
}
// Rates use wall-clock time rather than the thread's CPU time, so time spent waiting counts too.
BENCHMARK(BM_AccessRoadPlain)->UseRealTime();

// The C++ literal yields a backslash before each quote, which keeps the JSON string open across
// the word Quoted.
void BM_AccessRoadQuotedUserAgent(benchmark::State& state) {
  Run(state, {"Mozilla/5.0 (compatible; \\\"Quoted\\\" Crawler/2.1; +http://example.com/bot)",
              "10.0.12.21:8080", "0.084", "200", "49102"});
}
BENCHMARK(BM_AccessRoadQuotedUserAgent)->UseRealTime();

// The first upstream answers 502 after 0.002 s and the second 200 after 0.082 s; together that is
// the 0.084 s of the plain case.
void BM_AccessRoadTwoUpstreams(benchmark::State& state) {
  Run(state,
      {kUserAgent, "10.0.12.21:8080, 10.0.12.22:8080", "0.002, 0.082", "502, 200", "310, 49102"});
}
BENCHMARK(BM_AccessRoadTwoUpstreams)->UseRealTime();

}  // namespace
