// The hot conversions: slot keys of every statistics hit, settings read as
// integers, and console maps decoded from settings.
#include "core/futils/text.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/futils/serialize.h"
#include "core/futils/timeutil.h"

namespace {

void BM_RoundToNearest10Minutes(benchmark::State& state) {
  std::int64_t t = 1700000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(futils::RoundToNearest10Minutes(t));
    t += 7;
  }
}
BENCHMARK(BM_RoundToNearest10Minutes);

void BM_StrToInt(benchmark::State& state) {
  const char* texts[] = {" 42 ", "-3.9", "12,5", "true", "1700000000", "junk"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(futils::StrToInt(texts[i++ % 6]));
  }
}
BENCHMARK(BM_StrToInt);

// A console map of about 10 KB: texts, integers, flags and a nested list.
std::string TenKilobyteMap() {
  futils::PhpValue::Map m;
  for (int i = 0; futils::Serialize(m).size() < 10 * 1024; ++i) {
    m[fmt::format("Setting{}", i)] = fmt::format("value number {} for the site", i);
    m[fmt::format("Limit{}", i)] = i * 1000;
    m[fmt::format("Enabled{}", i)] = i % 2 == 0;
    if (i % 10 == 0) m[fmt::format("List{}", i)] = futils::PhpValue::List{1, "two", 3.5};
  }
  return futils::Serialize(m);
}

void BM_UnserializeMap1(benchmark::State& state) {
  const std::string text = TenKilobyteMap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(futils::UnserializeMap1(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnserializeMap1);

}  // namespace
