// The health-check configuration text from the settings, and the listing of
// the site files on disk (the web console polls it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"
#include "control/nginxtools/WebConsoleTools/WebConsoleTools.h"
#include "scratch.h"

namespace {

// A root with `n` site files in reverse.d and a few other names.
std::string MakeRoot(int n) {
  const std::string root = bench::ScratchDir();
  std::filesystem::create_directories(root + "/etc/nginx/reverse.d");
  std::filesystem::create_directories(root + "/etc/nginx/stream.d");
  for (int i = 0; i < n; ++i) {
    std::ofstream(root + "/etc/nginx/reverse.d/" + std::to_string(i % 7) + "-" + std::to_string(i) +
                  ".conf")
        << "server {}\n";
  }
  std::ofstream(root + "/etc/nginx/reverse.d/default.conf") << "\n";
  ::setenv("REVERSE_PROXY_ROOT", root.c_str(), 1);
  return root;
}

void BM_ConfigsOnDisk(benchmark::State& state) {
  const std::string root = MakeRoot(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(WebConsoleTools::ConfigsOnDisk());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConfigsOnDisk)->Arg(10)->Arg(500);

void BM_HealthCheckConfigText(benchmark::State& state) {
  const std::string root = MakeRoot(0);
  for (auto _ : state) benchmark::DoNotOptimize(activeHealthCheckDaemon::ConfigText());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_HealthCheckConfigText);

}  // namespace
