// Cost of one shell run through the command runner.
#include "core/futils/exec.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

void BM_ExecuteShellTrue(benchmark::State& state) {
  // The command log goes to a scratch root, not the host's /var/log.
  char dir[] = "/tmp/rpbench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ::setenv("REVERSE_PROXY_ROOT", dir, 1);
  for (auto _ : state) {
    futils::ExecResult r = futils::ExecuteShell("true");
    if (!r.ok()) state.SkipWithError(r.error->text().c_str());
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_ExecuteShellTrue)->UseRealTime();

void BM_ExecEnv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(futils::ExecEnv());
}
BENCHMARK(BM_ExecEnv);

}  // namespace
