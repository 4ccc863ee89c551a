// The listen-address check's comparison, as it runs every minute, without
// the rebuild: 1,000 site files in reverse.d (two listen lines each, one of
// them on 127.0.0.1) read and parsed, a 1,000-server "nginx -T" dump (what
// the grep passes on) parsed, and the two lists compared.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "scratch.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"

namespace {

constexpr int kSites = 1000;

std::string SiteFile(int i) {
  return "server {\n  listen 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
         ":443 ssl http2;\n  listen 127.0.0.1:" + std::to_string(8000 + i) +
         ";\n  server_name site" + std::to_string(i) +
         ".example;\n  location / {\n    proxy_pass http://backend;\n  }\n}\n";
}

// What "nginx -T |grep listen" prints: every listen line nginx loaded.
const std::string& Dump() {
  static const std::string dump = [] {
    std::string out;
    for (int i = 0; i < kSites; ++i) {
      out += "  listen 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
             ":443 ssl http2;\n  listen 127.0.0.1:" + std::to_string(8000 + i) + ";\n";
    }
    return out;
  }();
  return dump;
}

void Setup() {
  static bool done = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    (void)rplog::Setup(false);
    const std::string reverse = dir + "/etc/nginx/reverse.d";
    std::filesystem::create_directories(reverse);
    for (int i = 0; i < kSites; ++i) {
      std::ofstream(reverse + "/" + std::to_string(i + 1) + ".conf") << SiteFile(i);
    }
    return true;
  }();
  (void)done;
}

void BM_ListenCheckComparison(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    const std::vector<std::string> configured = nginxWatchdog::ConfiguredListens();
    const std::vector<std::string> live = nginxWatchdog::ListenValues(Dump());
    const std::vector<std::string> missing = nginxWatchdog::MissingListens(configured, live);
    if (configured.size() != 2 * kSites || !missing.empty()) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(missing);
  }
}
BENCHMARK(BM_ListenCheckComparison)->Unit(benchmark::kMillisecond);

// The compare step alone.
void BM_ListenCompareOnly(benchmark::State& state) {
  Setup();
  const std::vector<std::string> configured = nginxWatchdog::ConfiguredListens();
  const std::vector<std::string> live = nginxWatchdog::ListenValues(Dump());
  for (auto _ : state) {
    benchmark::DoNotOptimize(nginxWatchdog::MissingListens(configured, live));
  }
}
BENCHMARK(BM_ListenCompareOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
