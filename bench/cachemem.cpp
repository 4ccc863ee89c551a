// Memory cache reads and writes from several threads at once.
#include "core/CacheMem/CacheMem.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The count is a power of two, so callers wrap an index with & 1023: index 1030 reads key-6.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back("key-" + std::to_string(i));
  return keys;
}

void BM_CacheMemGet(benchmark::State& state) {
  static const std::vector<std::string> keys = Keys();
  // One thread fills the cache for all. The threads wait for each other at the start of the timed
  // loop, so no read is timed before the keys are set.
  if (state.thread_index() == 0) {
    for (const auto& k : keys) CacheMem::Set(k, {{"hits", 1}, {"ip", "10.0.0.1"}});
  }
  // Spreads the threads over the keys: thread 0 starts at key-0, thread 3 at key-291.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CacheMem::Get(keys[i++ & 1023]));
  }
}
BENCHMARK(BM_CacheMemGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheMemSet(benchmark::State& state) {
  static const std::vector<std::string> keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    CacheMem::Set(keys[i & 1023], static_cast<int>(i));
    ++i;
  }
}
BENCHMARK(BM_CacheMemSet)->Threads(1)->Threads(8)->UseRealTime();

// 7 readers to 1 writer, the statistics pattern.
void BM_CacheMemMixed(benchmark::State& state) {
  static const std::vector<std::string> keys = Keys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    // Every eighth index writes. Thread 1 starts at 97, reads 97 to 103, then writes at 104.
    if ((i & 7) == 0) {
      CacheMem::Set(keys[i & 1023], static_cast<int>(i));
    } else {
      benchmark::DoNotOptimize(CacheMem::Get(keys[i & 1023]));
    }
    ++i;
  }
}
BENCHMARK(BM_CacheMemMixed)->Threads(8)->UseRealTime();

}  // namespace
