// Cost of reading a stored certificate (query, PEM clean-up, facts) and of
// making a self-signed authority (dominated by the RSA key).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scratch.h"
#include "tls/classcerts/selfsigned.h"
#include "tls/classcerts/store.h"

namespace {

// A scratch root with one stored 2048-bit certificate named "bench.test".
std::string PrepareRoot() {
  const std::string dir = bench::ScratchDir();
  if (dir.empty()) return {};
  ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
  std::filesystem::create_directories(std::string(dir) + "/home/zelmar/SQLITE");
  classcerts::CertificateRecord r;
  r.CommonName = "bench.test";
  r.Levelenc = 2048;
  if (!classcerts::CreateSelfSignedCertificate(r)) return {};
  return dir;
}

void BM_LoadCertificateFromDB(benchmark::State& state) {
  static const std::string root = PrepareRoot();
  if (root.empty()) {
    state.SkipWithError("no store");
    return;
  }
  for (auto _ : state) {
    auto r = classcerts::LoadCertificateFromDB("bench.test", 0);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadCertificateFromDB);

void BM_CreateSelfSigned2048(benchmark::State& state) {
  static const std::string root = PrepareRoot();
  int n = 0;
  for (auto _ : state) {
    classcerts::CertificateRecord r;
    r.CommonName = "made" + std::to_string(++n) + ".test";
    r.Levelenc = 2048;
    auto made = classcerts::CreateSelfSignedCertificate(r);
    if (!made) state.SkipWithError(made.error().text().c_str());
  }
}
BENCHMARK(BM_CreateSelfSigned2048)->Unit(benchmark::kMillisecond);

}  // namespace
