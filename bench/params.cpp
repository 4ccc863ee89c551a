// Per-site parameter reads as a site build makes them: every key of a site
// served from the cache after the first build, from 1, 8 and 32 threads at
// once (all behind the one cache lock). The miss is measured too: one query.
#include "sites/Params/Params.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace {

constexpr int kKeys = 64;

void Prepare() {
  static const bool done = [] {
    char dir[] = "/tmp/bench_params.XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (made == nullptr) return false;
    ::setenv("REVERSE_PROXY_ROOT", made, 1);
    std::filesystem::create_directories(std::string(made) + "/home/zelmar/SQLITE");
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    if (!db) return false;
    for (int k = 0; k < kKeys; ++k) {
      (void)(*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)", 1,
                        "Key" + std::to_string(k), " value " + std::to_string(k));
    }
    return true;
  }();
  (void)done;
}

void BM_GETinfoHit(benchmark::State& state) {
  Prepare();
  std::string keys[kKeys];
  for (int k = 0; k < kKeys; ++k) keys[k] = "Key" + std::to_string(k);
  for (int k = 0; k < kKeys; ++k) benchmark::DoNotOptimize(Params::GETinfo(keys[k], 1));
  int i = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Params::GETinfo(keys[i % kKeys], 1));
    ++i;
  }
}
BENCHMARK(BM_GETinfoHit)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_GETinfoMiss(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    Params::CleanInfos(1);
    benchmark::DoNotOptimize(Params::GETinfo("Key7", 1));
  }
}
BENCHMARK(BM_GETinfoMiss);

}  // namespace
