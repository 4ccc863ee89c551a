/*
 * Exercises the statistics tables against a real PostgreSQL: record batches and slot maps are
 * written, past days are folded, today's figures are counted, and the resulting rows are read back
 * as text. Hits go from per-slot maps to the realtime tables and from there to hourly rows in the
 * _days tables. The fixture holds the clock at 10:07 UTC and empties those tables first, so
 * expected dates are computed and do not depend on the real day.
 */
#include "stats/NginxStatsMem/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/sockets/settings.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "storage/apostgres/apostgres.h"
#include "support/pgroot.h"
#include "support/support.h"

namespace NginxStatsMem {
namespace {

using ::testing::UnorderedElementsAre;

// A day at 00:00 UTC; At(0, 10, 7) is 10:07 of that day, At(-1, ...) the
// day before.
std::int64_t At(int day, int h, int m) {
  // Integer division drops the part of the day: 1800000000 / 86400 is 20833, and 20833 * 86400
  // gives 1799971200, a midnight in UTC. At(0, 10, 7) adds 36420 seconds to it.
  return 1800000000 / 86400 * 86400 + day * 86400 + h * 3600 + m * 60;
}
std::string Local(std::int64_t t) { return futils::TimeStampToDateStr(t); }

// Against the suite's PostgreSQL; the tables are emptied first.
class StatsTablesSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before a time is turned into text: expected strings such as yesterday's 23:00:00 row
    // hold only if local time is UTC.
    setenv("TZ", "UTC", 1);
    futils::SetNowForTest(
        std::chrono::system_clock::time_point(std::chrono::seconds(At(0, 10, 7))));
    ASSERT_TRUE(testsupport::UseSuitePostgres(root_));
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // IF NOT EXISTS lets this run again over the tables of an earlier test. In useragents_days the
    // agent is a bigint, the id of a row in useragents, while useragents_realtime holds its text.
    for (const char* t :
         {"useragents_realtime (zdate TIMESTAMP, useragent VARCHAR(512), serviceid int, hits "
          "bigint)",
          "useragents_days (zdate TIMESTAMP, useragent bigint, serviceid int, hits bigint)",
          "hotstinfos_realtime (zdate TIMESTAMP, hton BIGINT, serviceid int, hits bigint)",
          "hotstinfos_days (zdate TIMESTAMP, hton BIGINT, serviceid int, hits bigint)",
          "modsec_counters (zdate TIMESTAMP, hits bigint)",
          "modsec_counters_days (zdate TIMESTAMP, hits bigint)",
          "useragents (id SERIAL PRIMARY KEY, useragent VARCHAR(255) NOT NULL, "
          "zmd5 VARCHAR(100) NOT NULL UNIQUE)"}) {
      ASSERT_TRUE(db_->Exec(std::string("CREATE TABLE IF NOT EXISTS ") + t));
    }
    // useragents is not emptied, so ids live on between tests; expectations ask AgentID for the
    // number and assume none.
    ASSERT_TRUE(db_->Exec(
        "TRUNCATE useragents_realtime, useragents_days, hotstinfos_realtime, hotstinfos_days, "
        "modsec_counters, modsec_counters_days"));
  }
  // GoogleTest runs TearDown even after a failed assertion in SetUp, so the fixed clock does not
  // leak into later tests.
  void TearDown() override { futils::ResetNowForTest(); }

  // Gives one string per row with the columns joined by a bar, such as agent-a|7. A failed query
  // is recorded as a test failure and yields an empty list, so the caller still runs on. The
  // queries name no order, hence the unordered matchers.
  std::vector<std::string> Column(const std::string& query) {
    std::vector<std::string> out;
    auto r = db_->Query(query);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (r) {
      for (std::size_t i = 0; i < r->size(); ++i) {
        std::string line;
        for (std::size_t c = 0; c < r->columns.size(); ++c) {
          line += (c ? "|" : "") + r->Text(i, c);
        }
        out.push_back(line);
      }
    }
    return out;
  }
  // Writes a realtime row directly, without going through bulkInsert. A failed ASSERT leaves only
  // this helper, and the calling test goes on.
  void InsertAgent(std::int64_t slot, const std::string& ua, std::int64_t site, std::int64_t hits) {
    ASSERT_TRUE(db_->Exec("INSERT INTO useragents_realtime VALUES ($1,$2,$3,$4)", Local(slot), ua,
                          site, hits));
  }
  std::int64_t AgentID(const std::string& ua) { return apostgres::InsertUserAgent(db_, ua); }

  // Declared before db_ and so destroyed after it: the handle goes while the root still exists.
  testsupport::TempRoot root_;
  pgpool::HandlePtr db_;
};

// The limit is the column width: 512 characters go in, 513 do not, and the long record is dropped
// without failing its batch. The byte 0xFF cannot occur in UTF-8, so it must arrive as U+FFFD, the
// bytes EF BF BD.
TEST_F(StatsTablesSerial, UserAgentBatchLeavesOutTooLongAgentsAndRepairsBytes) {
  const std::string long_agent(513, 'a');
  ASSERT_TRUE(bulkInsert({{At(0, 10, 0), "", "Mozilla/5.0", 3, 7},
                          {At(0, 10, 0), "", long_agent, 3, 1},
                          {At(0, 10, 0), "", "bad \xff byte", 4, 2},
                          {At(0, 10, 0), "", std::string(512, 'b'), 4, 1}}));
  EXPECT_THAT(Column("SELECT zdate,useragent,serviceid,hits FROM useragents_realtime "
                     "WHERE length(useragent)<100"),
              UnorderedElementsAre(Local(At(0, 10, 0)) + "|Mozilla/5.0|3|7",
                                   Local(At(0, 10, 0)) + "|bad \xEF\xBF\xBD byte|4|2"));
  // A single row of 512 shows that the agent of 513 is absent and was not cut to fit either.
  EXPECT_THAT(
      Column("SELECT length(useragent) FROM useragents_realtime WHERE length(useragent)>100"),
      UnorderedElementsAre("512"));
}

TEST_F(StatsTablesSerial, AddressBatchIsOneRowPerRecord) {
  ASSERT_TRUE(
      bulkInsertHtons({{At(0, 10, 0), "", 3232235777u, 3, 5}, {At(0, 10, 0), "", 1, 4, 1}}));
  EXPECT_THAT(Column("SELECT hton,serviceid,hits FROM hotstinfos_realtime"),
              UnorderedElementsAre("3232235777|3|5", "1|4|1"));
}

// Times are cut to their hour: yesterday's 01:10 with 2 hits and 01:50 with 3 become one 01:00 row
// with 5, and 23:50 stays in 23:00 of its own day. Seven hits thus leave five hourly rows, four
// for yesterday and one for the day before, plus today's 09:00 hit in the realtime table.
TEST_F(StatsTablesSerial, FoldingTurnsPastDaysIntoHourlyRowsAndKeepsToday) {
  struct Hit {
    int day, h, m;
    const char* ua;
    std::int64_t hits;
  };
  const Hit hits[] = {
      {-1, 0, 0, "agent-a", 1},   {-1, 1, 10, "agent-a", 2},  {-1, 1, 50, "agent-a", 3},
      {-1, 13, 10, "agent-a", 4}, {-1, 23, 50, "agent-b", 5}, {-2, 12, 0, "agent-a", 6},
      {0, 9, 0, "agent-a", 7},
  };
  for (const Hit& h : hits) InsertAgent(At(h.day, h.h, h.m), h.ua, 3, h.hits);
  // The same hits go into the other two realtime tables, so one set of hours and sums serves for
  // all three foldings.
  for (const Hit& h : hits) {
    ASSERT_TRUE(db_->Exec("INSERT INTO hotstinfos_realtime VALUES ($1,3232235777,3,$2)",
                          Local(At(h.day, h.h, h.m)), h.hits));
    ASSERT_TRUE(db_->Exec("INSERT INTO modsec_counters VALUES ($1,$2)", Local(At(h.day, h.h, h.m)),
                          h.hits));
  }
  UserAgentCompressDays();

  const std::string a = std::to_string(AgentID("agent-a"));
  const std::string b = std::to_string(AgentID("agent-b"));
  const std::string y = Local(At(-1, 0, 0)).substr(0, 10);
  const std::string y2 = Local(At(-2, 0, 0)).substr(0, 10);
  EXPECT_THAT(Column("SELECT zdate,useragent,serviceid,hits FROM useragents_days"),
              UnorderedElementsAre(y + " 00:00:00|" + a + "|3|1", y + " 01:00:00|" + a + "|3|5",
                                   y + " 13:00:00|" + a + "|3|4", y + " 23:00:00|" + b + "|3|5",
                                   y2 + " 12:00:00|" + a + "|3|6"));
  EXPECT_THAT(Column("SELECT useragent,hits FROM useragents_realtime"),
              UnorderedElementsAre("agent-a|7"));
  EXPECT_THAT(Column("SELECT zdate,hton,hits FROM hotstinfos_days"),
              UnorderedElementsAre(y + " 00:00:00|3232235777|1", y + " 01:00:00|3232235777|5",
                                   y + " 13:00:00|3232235777|4", y + " 23:00:00|3232235777|5",
                                   y2 + " 12:00:00|3232235777|6"));
  EXPECT_THAT(Column("SELECT hits FROM hotstinfos_realtime"), UnorderedElementsAre("7"));
  EXPECT_THAT(Column("SELECT zdate,hits FROM modsec_counters_days"),
              UnorderedElementsAre(y + " 00:00:00|1", y + " 01:00:00|5", y + " 13:00:00|4",
                                   y + " 23:00:00|5", y2 + " 12:00:00|6"));
  EXPECT_THAT(Column("SELECT hits FROM modsec_counters"), UnorderedElementsAre("7"));

  UserAgentCompressDays();  // nothing left to fold: nothing doubles
  EXPECT_EQ(Column("SELECT zdate FROM useragents_days").size(), 5u);
  EXPECT_EQ(Column("SELECT zdate FROM hotstinfos_days").size(), 5u);
  EXPECT_EQ(Column("SELECT zdate FROM modsec_counters_days").size(), 5u);
}

// Short agents meet two fates: yesterday holds only the blank-padded x and is left alone, while y
// shares its day with agent-c, and that day is folded and cleared, y included.
TEST_F(StatsTablesSerial, DayOfOnlyShortAgentsStaysAndDisablePostGresFoldsNothing) {
  InsertAgent(At(-1, 5, 0), " x ", 3, 1);
  InsertAgent(At(-2, 5, 0), "y", 3, 1);
  InsertAgent(At(-2, 6, 0), "agent-c", 3, 1);
  UserAgentCompressDays();
  EXPECT_THAT(Column("SELECT useragent FROM useragents_realtime"), UnorderedElementsAre(" x "));

  InsertAgent(At(-1, 6, 0), "agent-d", 3, 1);
  // From here the pass must leave the tables alone, though agent-d has given yesterday an agent
  // worth folding: both of its rows remain.
  sockets::SET_INFO_STR("DisablePostGres", "1");
  UserAgentCompressDays();
  EXPECT_EQ(Column("SELECT useragent FROM useragents_realtime").size(), 2u);
}

TEST_F(StatsTablesSerial, DayAddressesReachTheScanSetAndCountsAreSet) {
  std::mutex mu;
  std::vector<std::string> handed;
  // The view is copied into a string, as it need not outlive the call. The lambda refers to locals
  // of this test, so the callback has to be cleared before they go out of scope.
  AddToScanSet.Set([&](std::string_view a) {
    std::lock_guard lock(mu);
    handed.emplace_back(a);
  });
  InsertAgent(At(0, 10, 0), "agent-e", 3, 1);
  // Three rows but two addresses: 3232235777 occurs for services 3 and 4 and must be handed over
  // and counted once. 16909060 is 1.2.3.4.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO hotstinfos_realtime VALUES ($1,3232235777,3,1),"
                "($1,3232235777,4,1),($1,16909060,3,1)",
                Local(At(0, 10, 0))));
  UseAgentsToday();
  AddToScanSet.Set(nullptr);
  EXPECT_THAT(handed, UnorderedElementsAre("192.168.1.1", "1.2.3.4"));
  EXPECT_EQ(sockets::GET_INFO_INT("NginxHtonsToday"), 2);
  EXPECT_EQ(sockets::GET_INFO_INT("NginxUserAgentsToday"), 1);
  EXPECT_GT(AgentID("agent-e"), 0);

  // Once the folding has emptied the tables, today counts nothing.
  ASSERT_TRUE(db_->Exec("TRUNCATE useragents_realtime, hotstinfos_realtime"));
  UseAgentsToday();
  EXPECT_EQ(sockets::GET_INFO_INT("NginxHtonsToday"), 0);
  EXPECT_EQ(sockets::GET_INFO_INT("NginxUserAgentsToday"), 0);
}

TEST_F(StatsTablesSerial, ClosedSlotsAreWrittenOneBatchEachAndTheCurrentStays) {
  // Nested as slot, then service, then agent, with the hits as the value.
  UserAgentMap agents;
  agents[At(0, 9, 50)][3]["agent-1"] = 2;
  agents[At(0, 10, 0)][3]["agent-1"] = 3;
  agents[At(0, 10, 0)][4]["agent-2"] = 1;
  agents[At(0, 10, 10)][3]["agent-1"] = 9;  // current
  agents[At(0, 9, 40)];                     // no rows: removed
  // The second argument is the slot still being filled. Those before it are written and erased, so
  // of four slots only 10:10 is left.
  EXPECT_TRUE(WriteUserAgentSlots(agents, At(0, 10, 10)));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents.begin()->first, At(0, 10, 10));
  EXPECT_THAT(Column("SELECT zdate,useragent,serviceid,hits FROM useragents_realtime"),
              UnorderedElementsAre(Local(At(0, 9, 50)) + "|agent-1|3|2",
                                   Local(At(0, 10, 0)) + "|agent-1|3|3",
                                   Local(At(0, 10, 0)) + "|agent-2|4|1"));

  AddressMap addresses;
  addresses[At(0, 10, 0)][3][3232235777u] = 4;
  addresses[At(0, 10, 10)][3][3232235777u] = 1;
  EXPECT_TRUE(WriteAddressSlots(addresses, At(0, 10, 10)));
  EXPECT_EQ(addresses.size(), 1u);
  EXPECT_THAT(Column("SELECT zdate,hton,serviceid,hits FROM hotstinfos_realtime"),
              UnorderedElementsAre(Local(At(0, 10, 0)) + "|3232235777|3|4"));

  ModSecMap events{{At(0, 10, 0), 5}, {At(0, 10, 10), 1}};
  int stored = 0;
  WriteModSecSlots(events, At(0, 10, 10), [&] { ++stored; });
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_THAT(Column("SELECT hits FROM modsec_counters"), UnorderedElementsAre("5"));
}

TEST_F(StatsTablesSerial, FailedBatchKeepsItsSlot) {
  ASSERT_TRUE(db_->Exec("ALTER TABLE useragents_realtime RENAME TO useragents_realtime_away"));
  UserAgentMap agents;
  agents[At(0, 10, 0)][3]["agent-1"] = 2;
  // EXPECT and not ASSERT: a fatal failure here would skip the rename below and leave the renamed
  // table behind for later tests.
  EXPECT_FALSE(WriteUserAgentSlots(agents, At(0, 10, 10)));
  ASSERT_TRUE(db_->Exec("ALTER TABLE useragents_realtime_away RENAME TO useragents_realtime"));
  EXPECT_EQ(agents.size(), 1u);
  // The retry finds the slot still in the map and writes it once, giving one row with 2 hits.
  EXPECT_TRUE(WriteUserAgentSlots(agents, At(0, 10, 10)));
  EXPECT_THAT(Column("SELECT hits FROM useragents_realtime"), UnorderedElementsAre("2"));
}

// Works on the shared live maps and relies on their being empty at the start: a leftover slot
// would count as the second one, and the first dump would write.
TEST_F(StatsTablesSerial, DumpWritesTheOlderOfTwoSlotsOfTheLiveMaps) {
  UserAgentMap agents;
  agents[At(0, 10, 0)][3]["agent-old"] = 2;
  AddressMap addresses;
  addresses[At(0, 10, 0)][3][16909060u] = 2;
  flushStatsToCache(agents, addresses);
  DumpUserAgentsPerSite();  // one slot: it waits for a second one
  EXPECT_TRUE(Column("SELECT hits FROM useragents_realtime").empty());

  agents.clear();
  addresses.clear();
  agents[At(0, 10, 10)][3]["agent-new"] = 1;
  addresses[At(0, 10, 10)][3][16909060u] = 1;
  flushStatsToCache(agents, addresses);
  DumpUserAgentsPerSite();  // 10:07: the 10:10 slot is current
  EXPECT_THAT(Column("SELECT useragent,hits FROM useragents_realtime"),
              UnorderedElementsAre("agent-old|2"));
  EXPECT_THAT(Column("SELECT hton,serviceid,hits FROM hotstinfos_realtime"),
              UnorderedElementsAre("16909060|3|2"));
  // The live maps are shared, so their sizes are read under the lock. The slot left in each is the
  // current one.
  std::lock_guard lock(HitAggregatorLock());
  EXPECT_EQ(getCache().size(), 1u);
  EXPECT_EQ(getIPCache().size(), 1u);
}

}  // namespace
}  // namespace NginxStatsMem
