// The path of every database read: a pooled handle (with its ping) and one
// small statement, from 1 and 8 threads at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "storage/dbpool/dbpool.h"

namespace {

// Times a whole small read: take a handle from the pool, prepare SELECT 1, step it and read its
// column, through Get and then through GetReadOnly. Both benchmarks share the one path made here
// on the first call; initialising a static is thread-safe, so eight threads starting together get
// the same file.
const std::string& DatabasePath() {
  static const std::string path = [] {
    char dir[] = "/tmp/bench_sqlite.XXXXXX";
    const char* made = ::mkdtemp(dir);
    return std::string(made != nullptr ? made : "/tmp") + "/nginx.db";
  }();
  return path;
}

void BM_GetSelect1(benchmark::State& state) {
  const std::string& path = DatabasePath();
  for (auto _ : state) {
    // Handle and statement live for one pass, so their release is timed too, the statement's
    // first.
    auto h = dbpool::Get(path);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      break;
    }
    auto st = (*h)->Prepare("SELECT 1");
    if (!st || !st->Step()) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("SELECT 1 failed");
      break;
    }
    benchmark::DoNotOptimize(st->Int64(0));
  }
}
BENCHMARK(BM_GetSelect1)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetReadOnlySelect1(benchmark::State& state) {
  const std::string& path = DatabasePath();
  for (auto _ : state) {
    auto h = dbpool::GetReadOnly(path);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      break;
    }
    auto st = (*h)->Prepare("SELECT 1");
    if (!st || !st->Step()) {
      state.SkipWithError("SELECT 1 failed");
      break;
    }
    benchmark::DoNotOptimize(st->Int64(0));
  }
}
BENCHMARK(BM_GetReadOnlySelect1)->Threads(8)->UseRealTime();

}  // namespace
