// Listing the audit storage as the periodic scan does: 50,000 stored reports
// in dated report directories, cut at the scan's 9,000 or read whole.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log/log.h"
#include "scratch.h"
#include "waf/modsecurity/ModSecurityParser/scan.h"

namespace {

constexpr int kDirs = 50;
constexpr int kPerDir = 1000;

const std::string& Storage() {
  static const std::string dir = [] {
    const std::string base = bench::ScratchDir();
    if (base.empty()) std::abort();
    (void)rplog::Setup(false);
    const std::string root = base + "/modsecurity";
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = root + "/20261214/20261214-" + std::to_string(1000 + d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < kPerDir; ++f) {
        // Empty: the walk reads names, not contents.
        std::ofstream(sub + "/20261214-" + std::to_string(1000 + d) + "-" + std::to_string(f));
      }
    }
    return root;
  }();
  return dir;
}

void BM_directoryScanLimited(benchmark::State& state) {
  const std::string& root = Storage();
  const auto limit = static_cast<std::size_t>(state.range(0));
  std::size_t listed = 0;
  for (auto _ : state) {
    listed = ModSecurityParser::internal::directoryScanLimited(root, limit).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["files"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(listed));
}
BENCHMARK(BM_directoryScanLimited)->Arg(9000)->Arg(kDirs* kPerDir)->Unit(benchmark::kMillisecond);

}  // namespace
