// The usable-address rule runs for every listen line, upstream and REST
// caller: its cost per text, for the usual shapes of input.
#include <benchmark/benchmark.h>

#include <string>

#include "storage/ipclass/addresses.h"

namespace {

void BM_IsIPAddress(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(ipclass::IsIPAddress(text));
}

BENCHMARK_CAPTURE(BM_IsIPAddress, ipv4, std::string("192.168.10.254"));
BENCHMARK_CAPTURE(BM_IsIPAddress, ipv6, std::string("2001:db8:85a3::8a2e:370:7334"));
BENCHMARK_CAPTURE(BM_IsIPAddress, loopback, std::string("127.0.0.1"));
BENCHMARK_CAPTURE(BM_IsIPAddress, placeholder, std::string("!nil"));
BENCHMARK_CAPTURE(BM_IsIPAddress, hostname, std::string("www.example.com"));

}  // namespace
