// The crawler statistics: hits counted into one slot of 10,000 rows, and the
// background flush of a 100,000-row slot into the PostgreSQL of
// scripts/services.sh (run inside its root, REVERSE_PROXY_ROOT exported).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/tempcache.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/apostgres/apostgres.h"
#include "threats/BotNets/BotNets.h"

namespace {

using Clock = std::chrono::system_clock;

// The agents and addresses of `rows` rows: 100 addresses, agents distinct.
struct Hits {
  // Parallel to addresses: row i is agents[i] seen from addresses[i].
  std::vector<std::string> agents;
  std::vector<std::string> addresses;
};

// The prefix starts every agent, so that rows written to the database can be found again and
// deleted by a LIKE pattern.
Hits MakeHits(int rows, const std::string& prefix) {
  Hits h;
  for (int i = 0; i < rows; ++i) {
    h.agents.push_back(prefix + "Mozilla/5.0 (compatible; ExampleBot/" + std::to_string(i) +
                       "; +http://bot.example/)");
    // Addresses repeat every 100 rows: row 250 gets 198.51.100.50.
    h.addresses.push_back("198.51.100." + std::to_string(i % 100));
  }
  return h;
}

void BM_AddBotToStats10000RowsOneSlot(benchmark::State& state) {
  // Pinning the clock keeps all hits in one slot however long the run lasts. Later iterations
  // therefore repeat the same 10,000 agent and address pairs at the same time.
  futils::SetNowForTest(Clock::time_point(std::chrono::seconds(1800000000)));
  const Hits h = MakeHits(10000, "");
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      BotNets::addBotToStats(h.agents[i], h.addresses[i], "examplebot", false, 7);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  // Gives the real clock back to whatever runs next in the process.
  futils::ResetNowForTest();
}
BENCHMARK(BM_AddBotToStats10000RowsOneSlot)->Unit(benchmark::kMillisecond);

void BM_BotFlush100000RowSlot(benchmark::State& state) {
  sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
  (void)rplog::Setup(false);
  // Reverse lookups fail at once: nothing answers on port 1.
  ::setenv("REVERSE_PROXY_DNS_SERVER", "127.0.0.1:1", 1);
  nginxWatchdog::PatchTables();
  // This connection serves the benchmark itself: it shows early that the database answers, and
  // later deletes the rows the flush wrote.
  auto db = apostgres::SQLConnect();
  if (!db) {
    state.SkipWithError(("PostgreSQL of scripts/services.sh: " + db.error().text()).c_str());
    return;
  }
  const Hits h = MakeHits(100000, "bench-flush ");
  const Clock::time_point slot(std::chrono::seconds(1800000000));
  for (auto _ : state) {
    // Filling 100,000 rows is set-up, so the timer stops for it and runs again just before the
    // flush.
    state.PauseTiming();
    futils::SetNowForTest(slot);
    for (int i = 0; i < 100000; ++i) {
      BotNets::addBotToStats(h.agents[i], h.addresses[i], "examplebot", false, 7);
    }
    // Puts the clock 20 minutes past the hits, so the slot they were counted in is over when the
    // flush runs.
    futils::SetNowForTest(slot + std::chrono::minutes(20));
    state.ResumeTiming();
    if (!BotNets::CleanerNonBlocking()) state.SkipWithError("flush failed");
    state.PauseTiming();
    // Rows left behind would mean the flush did less work than the 100,000 items reported below,
    // so the result is marked as an error.
    if (!BotNets::BotStatsSnapshot().empty()) state.SkipWithError("rows left in memory");
    (void)(*db)->Exec("DELETE FROM botnets WHERE ua LIKE 'bench-flush %'");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  futils::ResetNowForTest();
  ::unsetenv("REVERSE_PROXY_DNS_SERVER");
}
// A single fixed pass, as each one refills memory and writes the whole slot to the database.
BENCHMARK(BM_BotFlush100000RowSlot)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
