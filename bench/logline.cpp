// The caller tag and the formatting of one log line.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "scratch.h"

namespace {

void BM_GetCalleRuntime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(futils::GetCalleRuntime());
}
// Run alone and on eight threads at once; with wall-clock time as the base, the two results show
// whether concurrent callers hold each other up.
BENCHMARK(BM_GetCalleRuntime)->Threads(1)->Threads(8)->UseRealTime();

void BM_TagAndFormatMessage(benchmark::State& state) {
  for (auto _ : state) {
    // The tag is taken anew on each pass, so the figure covers the work of BM_GetCalleRuntime plus
    // the formatting; the finished string is not logged.
    benchmark::DoNotOptimize(fmt::format("{} Error getting key: {} {}", futils::GetCalleRuntime(),
                                         "SET:EnableNginx",
                                         "- ValkeyGetValue [connection refused]"));
  }
}
BENCHMARK(BM_TagAndFormatMessage);

// A whole line through the logger into its file (one write per line).
void BM_InfoLineToFile(benchmark::State& state) {
  const std::string dir = bench::ScratchDir();
  if (dir.empty()) {
    state.SkipWithError("mkdtemp");
    return;
  }
  ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
  if (!rplog::Setup(false)) {
    state.SkipWithError("log setup");
    return;
  }
  for (auto _ : state) {
    rplog::Info("{} reset parameters...by {}", futils::GetCalleRuntime(),
                "daemon.HTTPServ.cpp.x.1");
  }
  // With an error code, a filesystem failure during the removal is stored instead of thrown, so
  // the benchmark still ends normally.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InfoLineToFile);

}  // namespace
