// One APR1 hash per user line of a protected site's password file.
#include "core/apr1/apr1.h"

#include <benchmark/benchmark.h>

namespace {

void BM_GenApr1Password(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(apr1::GenApr1Password("correct horse"));
}
BENCHMARK(BM_GenApr1Password);

}  // namespace
