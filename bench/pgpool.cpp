// Cost of a request for the statistics database's read-write pool (a ping
// round trip on every request) and of a one-row query with a bound value.
// Needs the suite's PostgreSQL: run under REVERSE_PROXY_ROOT of
// scripts/services.sh.
#include "storage/pgpool/pgpool.h"

#include <benchmark/benchmark.h>

namespace {

void BM_GetPooledHandle(benchmark::State& state) {
  for (auto _ : state) {
    auto h = pgpool::Get();
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(h->get());
  }
}
BENCHMARK(BM_GetPooledHandle)->Threads(1)->Threads(8);

void BM_QueryWithBoundValue(benchmark::State& state) {
  auto h = pgpool::Get();
  if (!h) {
    state.SkipWithError(h.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto rows = (*h)->Query("SELECT length($1::text)", "Mozilla/5.0 (X11; Linux x86_64)");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_QueryWithBoundValue)->Threads(1)->Threads(8);

}  // namespace
