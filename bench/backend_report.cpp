// The header list of the backend report: a HEAD answer of 50 headers turned
// into the console's HTML list, every name and value escaped. Runs once per
// passed backend of every site in each SLA cycle. Reported per answer; the
// "hostile" variant has markup in every value, so most bytes are replaced.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "stats/nginxWatchdog/probe.h"

namespace {

std::map<std::string, std::string> Answer(bool hostile) {
  std::map<std::string, std::string> headers;
  for (int i = 0; i < 50; ++i) {
    headers[fmt::format("X-HEADER-{:02}", i)] =
        hostile ? fmt::format("<script>alert('{}&{}')</script>\"", i, i)
                : fmt::format("max-age=31536000; includeSubDomains; preload; n={}", i);
  }
  headers["SERVER"] = "nginx";
  return headers;
}

void BM_HeadersToHtml(benchmark::State& state) {
  const auto headers = Answer(state.range(0) == 1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string html = nginxWatchdog::headersToHtml(headers);
    bytes += html.size();
    benchmark::DoNotOptimize(html.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HeadersToHtml)->ArgName("hostile")->Arg(0)->Arg(1);

}  // namespace
