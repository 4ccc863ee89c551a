// Host-to-site lookups as the log workers make them: known names, names of
// no site, and misses once the negative set is full.
#include "stats/HostToID/HostToID.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "scratch.h"

namespace {

constexpr int kSites = 2000;

// A host file of kSites sites; the cache loads it on the first lookup.
void Setup() {
  static bool done = [] {
    const std::string dir = bench::ScratchDir();
    if (dir.empty()) std::abort();
    setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    (void)rplog::Setup(false);
    std::filesystem::create_directories(futils::Root(HostToID::kDumpDir));
    std::string json = "{";
    for (int i = 1; i <= kSites; ++i) {
      if (i > 1) json += ",";
      json += "\"site" + std::to_string(i) + ".example.com\":" + std::to_string(i);
    }
    json += "}";
    (void)futils::FilePutContents(futils::Root(HostToID::kWebHostToIDFile), json);
    (void)HostToID::Convert("warm-up");
    return true;
  }();
  (void)done;
}

std::vector<std::string> Names(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i) + ".example.com");
  return out;
}

void BM_ConvertHit(benchmark::State& state) {
  Setup();
  static const auto names = Names("WWW.site", kSites);
  std::size_t i = state.thread_index();
  for (auto _ : state) benchmark::DoNotOptimize(HostToID::Convert(names[i++ % names.size()]));
}
BENCHMARK(BM_ConvertHit)->Threads(1)->Threads(200)->UseRealTime();

// 5,000 names of no site: all fit in the negative set, so after the first
// round every lookup is a remembered miss.
void BM_ConvertMiss(benchmark::State& state) {
  Setup();
  if (state.thread_index() == 0) HostToID::internal::reloadCacheInternal();
  static const auto names = Names("nosite", 5000);
  std::size_t i = state.thread_index() * 7;
  for (auto _ : state) benchmark::DoNotOptimize(HostToID::Convert(names[i++ % names.size()]));
}
BENCHMARK(BM_ConvertMiss)->Threads(1)->Threads(200)->UseRealTime();

// The set is full: further unknown names are neither found nor remembered.
void BM_ConvertMissFullSet(benchmark::State& state) {
  Setup();
  static const bool filled = [] {
    HostToID::internal::reloadCacheInternal();
    for (const auto& n : Names("filler", HostToID::kMaxNegative)) (void)HostToID::Convert(n);
    return true;
  }();
  (void)filled;
  static const auto names = Names("flood", 50000);
  std::size_t i = state.thread_index() * 13;
  for (auto _ : state) benchmark::DoNotOptimize(HostToID::Convert(names[i++ % names.size()]));
}
BENCHMARK(BM_ConvertMissFullSet)->Threads(1)->Threads(200)->UseRealTime();

}  // namespace
