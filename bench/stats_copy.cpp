// The COPY of one 100,000-row user-agent slot into useragents_realtime, in
// one transaction. Needs the suite's PostgreSQL: run under
// REVERSE_PROXY_ROOT of scripts/services.sh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "stats/NginxStatsMem/tables.h"
#include "storage/apostgres/apostgres.h"

namespace {

// Builds the rows in memory before the timed loop, so that the time covers bulkInsert alone, and
// deletes them by their user-agent prefix at the end. Iterations is fixed at 3, so the table gains
// 300,000 rows before that clean-up.
void BM_CopyUserAgentSlot(benchmark::State& state) {
  auto db = apostgres::SQLConnect();
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  (void)(*db)->Exec(
      "CREATE TABLE IF NOT EXISTS useragents_realtime (zdate TIMESTAMP, useragent VARCHAR(512), "
      "serviceid INT, hits BIGINT)");
  std::vector<NginxStatsMem::UserAgentRow> rows(100000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].ZDate = 1800000000;
    // The row number as Chrome version makes all 100,000 user agents distinct.
    rows[i].UserAgent = fmt::format(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/{}.0 Safari/537.36",
        i);
    // Services run from 0 to 39 and hits from 1 to 97: row 97 gets service 17 and 1 hit.
    rows[i].ServiceID = static_cast<std::int64_t>(i % 40);
    rows[i].Hits = static_cast<std::int64_t>(i % 97) + 1;
  }
  for (auto _ : state) {
    if (auto r = NginxStatsMem::bulkInsert(rows); !r) {
      state.SkipWithError(r.error().text().c_str());
      // A break and not a return, so that the DELETE still removes the rows of earlier passes.
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  (void)(*db)->Exec(
      "DELETE FROM useragents_realtime WHERE useragent LIKE "
      "'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/%'");
}
BENCHMARK(BM_CopyUserAgentSlot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
