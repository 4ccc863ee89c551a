// The crawler check: classifying agents never seen before (the uap-core
// rules and the crawler table, no DNS), and the REST verdict answered from
// its cache by many request threads at once.
#include "threats/BotNets/BotNets.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/CacheMem/CacheMem.h"
#include "core/log/log.h"
#include "scratch.h"

namespace {

// Logs go to a scratch root, not to the terminal.
void UseScratchRoot() {
  static const bool done = [] {
    ::setenv("REVERSE_PROXY_ROOT", bench::ScratchDir().c_str(), 1);
    (void)rplog::Setup(false);
    return true;
  }();
  (void)done;
}

// 10,000 distinct agents of the kinds a log carries: browsers, tools,
// self-declared bots that only uap-core knows, and crawlers of rows tested by
// their networks alone (chatgpt, bingbot, duckduckbot: no DNS).
std::vector<std::string> Agents() {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 8) {
      case 0:
      case 1:
        out.push_back(
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
            "Gecko) Chrome/120.0." +
            std::to_string(i) + ".0 Safari/537.36");
        break;
      case 2:
        out.push_back("Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128." +
                      std::to_string(i));
        break;
      case 3:
        out.push_back("Mozilla/5.0 (iPhone; CPU iPhone OS 17_" + std::to_string(i) +
                      " like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148");
        break;
      case 4:
        out.push_back("curl/8." + std::to_string(i));
        break;
      case 5:
        out.push_back("Mozilla/5.0 (compatible; ExampleCrawler" + std::to_string(i) +
                      "Bot/1.0; +https://example.com/bot)");
        break;
      case 6:
        out.push_back("Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) " +
                      std::to_string(i));
        break;
      default:
        out.push_back("Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1." +
                      std::to_string(i) + "; +https://openai.com/gptbot)");
    }
  }
  return out;
}

void BM_processBotCheckDistinctAgents(benchmark::State& state) {
  UseScratchRoot();
  static const std::vector<std::string> agents = Agents();
  BotNets::processBotCheck(agents[0], "157.55.39.1", 1);  // the rules load once
  for (auto _ : state) {
    state.PauseTiming();
    CacheMem::PersistentCache().Clear();
    state.ResumeTiming();
    for (const std::string& ua : agents) BotNets::processBotCheck(ua, "157.55.39.1", 1);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(agents.size()));
}
BENCHMARK(BM_processBotCheckDistinctAgents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FromNginxCachedVerdict(benchmark::State& state) {
  UseScratchRoot();
  const BotNets::HeaderList headers{{"accept", "*/*"},
                                    {"user-agent", "Mozilla/5.0 (compatible; Googlebot/2.1)"}};
  if (state.thread_index() == 0) (void)BotNets::FromNginx("66.249.64.5", "GET", "/", headers, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BotNets::FromNginx("66.249.64.5", "GET", "/", headers, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromNginxCachedVerdict)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
