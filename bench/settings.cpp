// Settings reads answered by the temp cache: the path every request,
// timer and builder takes.
#include "core/sockets/settings.h"

#include <benchmark/benchmark.h>

#include <string>

#include "core/sockets/tempcache.h"

namespace {

// Stores one temp value under "SET:" plus the setting's name, then times reads by the bare name,
// as text here and as an integer below. Only thread 0 stores it; the loop's start barrier holds
// the other threads until that is done.
void BM_GetInfoStrTempCacheHit(benchmark::State& state) {
  if (state.thread_index() == 0) sockets::SetTemp("SET:SyslogMaxWorkers", std::string("200"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sockets::GET_INFO_STR("SyslogMaxWorkers"));
  }
}
BENCHMARK(BM_GetInfoStrTempCacheHit)->Threads(1)->Threads(8)->UseRealTime();

// The value is stored as the text "4000", so GET_INFO_INT starts from a string here too.
void BM_GetInfoIntTempCacheHit(benchmark::State& state) {
  if (state.thread_index() == 0) sockets::SetTemp("SET:SyslogQueueSize", std::string("4000"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sockets::GET_INFO_INT("SyslogQueueSize"));
  }
}
BENCHMARK(BM_GetInfoIntTempCacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
