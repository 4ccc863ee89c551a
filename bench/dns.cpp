// The DNS helpers on the request-classification path: a cached confirmed
// PTR name, and the packing and decoding of one A query and its answer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/DNSMem/DNSMem.h"
#include "storage/Rlookup/Rlookup.h"
#include "storage/dnsclient/message.h"

namespace {

void BM_GetPTRCached(benchmark::State& state) {
  DNSMem::Set("reverse-192.0.2.10", "crawl.example.test");
  for (auto _ : state) benchmark::DoNotOptimize(Rlookup::GetPTR("192.0.2.10"));
}
BENCHMARK(BM_GetPTRCached);

void BM_PackQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dnsclient::PackQuery("www.example.com"));
}
BENCHMARK(BM_PackQuery);

void BM_UnpackAnswer(benchmark::State& state) {
  // www.example.com: a CNAME to example.com. and two A records, compressed.
  std::string wire = *dnsclient::PackQuery("www.example.com");
  wire[2] = static_cast<char>(0x81);
  wire[3] = static_cast<char>(0x80);
  wire[7] = 3;
  wire += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x01\x2c\x00\x02\xc0\x10", 14);
  for (int i = 1; i <= 2; ++i) {
    wire += std::string("\xc0\x10\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04\xc0\x00\x02", 15);
    wire += static_cast<char>(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(dnsclient::Unpack(wire));
}
BENCHMARK(BM_UnpackAnswer);

}  // namespace
