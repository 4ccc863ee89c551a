// Entries per second through the log writer, from the enqueue to the bytes
// flushed into the files, for 1, 100 and 1,000 sites: each entry is a real
// 1.2 KB access record written to a site's realtime file and its access
// file (two entries per record, as the access fan-out writes them).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/nginx/NginxLogging/NginxLogging.h"

namespace {

const std::string& Root() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/rpbench.XXXXXX";
    std::string d(::mkdtemp(tmpl.data()));
    std::filesystem::create_directories(d + "/var/log/nginx/realtime");
    std::filesystem::create_directories(d + "/var/log/nginx/response_times");
    ::setenv("REVERSE_PROXY_ROOT", d.c_str(), 1);
    // Gigabytes are written per run: leave nothing behind.
    std::atexit([] {
      std::error_code ec;
      if (const char* root = std::getenv("REVERSE_PROXY_ROOT"))
        std::filesystem::remove_all(root, ec);
    });
    return d;
  }();
  return dir;
}

std::string Record() {
  std::string r =
      R"({"time":"2026-12-14T14:00:00+00:00","remote_addr":"203.0.113.7","host":"web-17.example.com",)"
      R"("request":"GET /catalog/items?page=3&sort=price HTTP/2.0","status":200,"bytes_sent":18233,)"
      R"("request_time":0.012,"upstream_addr":"10.0.0.12:8080","upstream_status":"200",)"
      R"("upstream_response_time":"0.011","http_referer":"https://web-17.example.com/catalog/",)"
      R"("http_user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",)"
      R"("ssl_protocol":"TLSv1.3","ssl_cipher":"TLS_AES_128_GCM_SHA256","country":"FR",)"
      R"("cookie":")";
  r.append(1200 - r.size() - 2, 'c');
  r += "\"}";
  return r;
}

// CPU time in ns (schedstat) of the writer thread and its write helpers:
// entries per second of that CPU do not depend on how busy the machine is.
double WriterCpuNs() {
  std::error_code ec;
  double total = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("rp-logwrite")) continue;
    std::ifstream stat(e.path() / "schedstat");
    double ns = 0;
    stat >> ns;
    total += ns;
  }
  return total;
}

void EmptyFiles() {
  std::error_code ec;
  for (const char* dir : {"/var/log/nginx/realtime", "/var/log/nginx"}) {
    for (auto& e : std::filesystem::directory_iterator(Root() + dir, ec)) {
      if (e.is_regular_file(ec)) ::truncate(e.path().c_str(), 0);
    }
  }
}

// Producers on `threads` threads enqueue a burst below the queue's
// capacity; the timing ends when the writer has flushed all of it.
void BM_LogWriter(benchmark::State& state) {
  Root();
  const int sites = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string record = Record();
  constexpr int kRecordsPerBurst = 40000;
  const std::int64_t dropped_before = NginxLogging::GetDroppedLogs();
  NginxLogging::InitLogWriter();
  std::int64_t entries = 0;
  const double cpu_before = WriterCpuNs();
  for (auto _ : state) {
    std::vector<std::jthread> producers;
    for (int p = 0; p < threads; ++p) {
      producers.emplace_back([&, p] {
        for (int i = p; i < kRecordsPerBurst; i += threads) {
          NginxLogging::LogToTemp(record, i % sites);
          NginxLogging::LogToLegacy(record, i % sites);
        }
      });
    }
    producers.clear();
    NginxLogging::FlushLogWriter(std::chrono::seconds(60));
    entries += 2 * kRecordsPerBurst;
    // Emptied outside the timing (the writer keeps its handles): the
    // figure is the writer's, not the disk's write-back of gigabytes.
    state.PauseTiming();
    EmptyFiles();
    state.ResumeTiming();
  }
  const double cpu = WriterCpuNs() - cpu_before;
  NginxLogging::CloseAllWriters();
  state.SetItemsProcessed(entries);
  // Entries per second of the writer threads' CPU time (the final flush of
  // each burst runs in the caller).
  state.counters["per_writer_cpu_s"] = cpu > 0 ? static_cast<double>(entries) * 1e9 / cpu : 0;
  state.counters["dropped"] = static_cast<double>(NginxLogging::GetDroppedLogs() - dropped_before);
  state.counters["sites"] = sites;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(Root() + "/var/log/nginx/realtime", ec)) {
    std::filesystem::remove(e.path(), ec);
  }
  for (auto& e : std::filesystem::directory_iterator(Root() + "/var/log/nginx", ec)) {
    if (e.is_regular_file()) std::filesystem::remove(e.path(), ec);
  }
}
BENCHMARK(BM_LogWriter)
    ->ArgNames({"sites", "producers"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
