// Window rows, roll-ups and retention on the suite's PostgreSQL. The tables
// have fixed names, so these tests run one at a time ("Serial").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "support/support.h"
#include "threats/ConnecsMonitor/internal.h"
#include "threats/ConnecsMonitor/storekeys_testing.h"

namespace ConnecsMonitor {
namespace {

using namespace std::chrono_literals;

// Checks the window rows, roll-ups and retention against a real server, first by calling the
// functions directly and then through the running monitor. SetUp drops the three tables and clears
// what the process remembers of them, so a test starts without tables and has to create them
// through writePgDB or a roll-up before it inserts rows of its own. Results are read back as one
// text value per query over the shared handle db_.
class MonitorTablesSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    for (const char* t : {"rvproxy_monitor", "rvproxy_monitor_hourly", "rvproxy_monitor_daily"}) {
      ASSERT_TRUE(db_->Exec(std::string("DROP TABLE IF EXISTS ") + t));
    }
    // EnsureTable skips the create when its flag is set or the table is listed, so both memories
    // are cleared after the drop. Otherwise a later test would insert into a table that is gone.
    sockets::TempCache().Delete("PostgresTables");
    ResetTableFlags();
  }

  // One value of a query, as text.
  std::string One(const std::string& sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows && !rows->empty() ? rows->Text(0, 0) : "";
  }
  // ASSERT_TRUE leaves only this helper: the failure is recorded and the calling test goes on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql)) << sql; }

  apostgres::HandlePtr db_;
};

TEST_F(MonitorTablesSerial, WindowGivesOneRowPerSiteAtItsEndInUTC) {
  WindowMap w;
  w[metricKey{"A", 9}] = ipMetrics{2, {{200, 2}}};
  w[metricKey{"B", 9}] = ipMetrics{1, {{403, 1}}};
  // The same address on another site is a separate client there. 408 is a 4xx code but ClassOf
  // counts it as a server error.
  w[metricKey{"A", 12}] = ipMetrics{1, {{408, 1}}};
  // The 200 ms are written as .200000 and come back as .2, because PostgreSQL drops trailing zeros
  // when it prints a timestamp.
  const TimePoint end =
      TimePoint{std::chrono::seconds(futils::timestrZToInt("2025-03-01T12:10:00Z"))} + 200ms;
  ASSERT_TRUE(writePgDB(end - 10min, end, w));
  EXPECT_EQ(One("SELECT count(*) FROM rvproxy_monitor"), "2");
  // Site 9 has 2 + 1 = 3 requests from two clients: A is the legit one, and B, with nothing but a
  // 403, is illegit only.
  EXPECT_EQ(One("SELECT concat_ws(',', zdate, total_requests, unique_clients, count_legit, "
                "count_illegit, count_server_err, count_200, count_403, clients_legit, "
                "clients_illegit_only, clients_server_err_only) FROM rvproxy_monitor "
                "WHERE service_id = 9"),
            "2025-03-01 12:10:00.2,3,2,2,1,0,2,1,1,1,0");
  EXPECT_EQ(One("SELECT concat_ws(',', count_408, count_server_err, count_illegit, "
                "clients_server_err_only) FROM rvproxy_monitor WHERE service_id = 12"),
            "1,1,0,1");
  EXPECT_FALSE(writePgDB(end - 10min, end, WindowMap{}));

  // Run for their tables and indexes, which EnsureTable creates before the roll-up statement
  // executes. The name filter leaves out the indexes behind the primary keys and unique
  // constraints.
  runPgHourlyAggregate();
  runPgDailyAggregate();
  EXPECT_EQ(One("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
                "tablename LIKE 'rvproxy_monitor%' AND indexname LIKE '%idx%'"),
            "rvproxy_monitor_daily_idx_daily_svc_zdate,rvproxy_monitor_daily_idx_daily_zdate,"
            "rvproxy_monitor_hourly_idx_hourly_svc_zdate,rvproxy_monitor_hourly_idx_hourly_zdate,"
            "rvproxy_monitor_idx_svc_zdate,rvproxy_monitor_idx_zdate");
}

TEST_F(MonitorTablesSerial, RollupsFoldCompletePeriodsWhoseSourceRowsRemain) {
  WindowMap w;
  w[metricKey{"A", 1}] = ipMetrics{1, {{200, 1}}};
  ASSERT_TRUE(writePgDB(futils::Now(), futils::Now(), w));  // creates the raw table
  Exec("DELETE FROM rvproxy_monitor");
  const std::string hour = "date_trunc('hour', now() AT TIME ZONE 'UTC')";
  // Site 3: two windows in the previous hour, one in this hour (not complete
  // yet) and one four hours back, whose hour retention has begun to delete.
  Exec(
      "INSERT INTO rvproxy_monitor (zdate, service_id, total_requests, unique_clients, "
      "count_200, clients_legit) VALUES (" +
      hour +
      " - interval '50 minutes', 3, 5, 2, 5, 2), "
      "(" +
      hour +
      " - interval '40 minutes', 3, 7, 3, 7, 3), "
      "(" +
      hour +
      " + interval '1 second', 3, 100, 1, 100, 1), "
      "(" +
      hour + " - interval '4 hours', 3, 1, 1, 1, 1)");
  // The second run meets the row of the first through ON CONFLICT; the total must stay 12 and not
  // become 24.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    runPgHourlyAggregate();
    // The two windows of the previous hour give 5 + 7 = 12 requests, 2 + 3 = 5 clients and a
    // window_count of 2. Another folded hour would show up after a ';', so the single entry also
    // proves that the other two rows were left out.
    EXPECT_EQ(One("SELECT string_agg(concat_ws(',', zdate = " + hour +
                  " - interval '1 hour', total_requests, unique_clients, count_200, "
                  "clients_legit, window_count), ';') FROM rvproxy_monitor_hourly "
                  "WHERE service_id = 3"),
              "t,12,5,12,5,2");
  }

  const std::string day = "date_trunc('day', now() AT TIME ZONE 'UTC')";
  Exec("DELETE FROM rvproxy_monitor_hourly");
  Exec(
      "INSERT INTO rvproxy_monitor_hourly (zdate, service_id, total_requests, window_count) "
      "VALUES (" +
      day + " - interval '23 hours', 3, 4, 6), (" + day + " - interval '1 hour', 3, 6, 5), (" +
      day + " + interval '1 hour', 3, 50, 1), (" + day + " - interval '8 days', 3, 9, 9)");
  // Yesterday's two hours give 4 + 6 = 10 requests and 6 + 5 = 11 windows. The row of today is in
  // an unfinished day, and the one eight days back is beyond the seven-day reach.
  runPgDailyAggregate();
  EXPECT_EQ(One("SELECT string_agg(concat_ws(',', zdate = " + day +
                " - interval '1 day', total_requests, window_count), ';') FROM "
                "rvproxy_monitor_daily WHERE service_id = 3"),
            "t,10,11");
}

TEST_F(MonitorTablesSerial, RetentionKeepsRowsInsideTheirAge) {
  WindowMap w;
  w[metricKey{"A", 1}] = ipMetrics{1, {{200, 1}}};
  // This write and the two roll-ups are here to create the three tables.
  ASSERT_TRUE(writePgDB(futils::Now(), futils::Now(), w));
  runPgHourlyAggregate();
  runPgDailyAggregate();
  Exec("DELETE FROM rvproxy_monitor");
  const std::string now = "(now() AT TIME ZONE 'UTC')";
  // In each table site 1 lies just inside the age and site 2 just outside, so the surviving
  // service_id tells which row was kept.
  Exec("INSERT INTO rvproxy_monitor (zdate, service_id) VALUES (" + now +
       " - interval '2 hours 59 minutes', 1), (" + now + " - interval '3 hours 1 minute', 2)");
  Exec("INSERT INTO rvproxy_monitor_hourly (zdate, service_id) VALUES (" + now +
       " - interval '6 days 23 hours', 1), (" + now + " - interval '7 days 1 hour', 2)");
  Exec("INSERT INTO rvproxy_monitor_daily (zdate, service_id) VALUES (" + now +
       " - interval '364 days', 1), (" + now + " - interval '366 days', 2)");
  runPgRetention();
  for (const char* t : {"rvproxy_monitor", "rvproxy_monitor_hourly", "rvproxy_monitor_daily"}) {
    EXPECT_EQ(One(std::string("SELECT string_agg(service_id::text, ',') FROM ") + t), "1") << t;
  }
}

// The running monitor on a root of its own, reaching the suite's server
// through a link to its socket directory.
class MonitorFlushSerial : public MonitorTablesSerial {
 protected:
  void SetUp() override {
    // The link has to be in place before the base SetUp, which already connects to the server.
    std::filesystem::create_directories(root_("/run"));
    std::filesystem::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                              root_("/run/ZelmarStats"));
    MonitorTablesSerial::SetUp();
  }
  static TimePoint At(const char* utc) {
    return TimePoint{std::chrono::seconds(futils::timestrZToInt(utc))};
  }
  bool TableExists(const char* table) {
    // to_regclass gives NULL for a missing table instead of an error, so this can be polled before
    // the table exists.
    return One(std::string("SELECT to_regclass('") + table + "') IS NOT NULL") == "t";
  }

  testsupport::TempRoot root_;
};

// A window closed by the running aggregator goes through the flusher to the
// store, the table and the store's written mark.
TEST_F(MonitorFlushSerial, ClosedWindowReachesStoreTableAndMark) {
  // Set before Start, which derives the window's start, 12:10, and the tickers' base, 12:13, from
  // this clock.
  futils::SetNowForTest(At("2025-03-01T12:13:00Z"));
  Start();
  Record("198.51.100.1", 9, 200);
  Record("198.51.100.1", 9, 200);
  Record("198.51.100.2", 9, 403);
  // The aggregator closes a due window before it adds the batch it took, so moving the clock
  // before these records are counted would put them in the next window.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    std::shared_lock lk(Live().mu);
    return Live().data.size() == 2;
  }));

  // The first update after the window's end closes it and opens the next.
  futils::SetNowForTest(At("2025-03-01T12:20:00Z") + 500ms);
  Record("198.51.100.3", 9, 200);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // Checked first, because One records a test failure when the table it queries is missing.
    return TableExists("rvproxy_monitor") &&
           One("SELECT count(*) FROM rvproxy_monitor WHERE service_id = 9") == "1";
  }));
  // The flusher runs its tickers only between windows: once its ten-minute
  // roll-up has made the hourly table, the window's mark is written too.
  EXPECT_FALSE(TableExists("rvproxy_monitor_hourly"));
  // Ten minutes after the 12:13 start the hourly roll-up is due for the first time, while the
  // window begun at 12:20 is not yet old enough to close.
  futils::SetNowForTest(At("2025-03-01T12:23:00Z"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TableExists("rvproxy_monitor_hourly"); }));
  Stop();

  EXPECT_EQ(One("SELECT concat_ws(',', zdate, total_requests, unique_clients, count_legit, "
                "count_illegit, count_403, clients_legit, clients_illegit_only) "
                "FROM rvproxy_monitor WHERE service_id = 9"),
            "2025-03-01 12:20:00.5,3,2,2,1,1,1,1");
  const std::string store = root_(kStorePath);
  // The window in progress at the stop is saved beside the closed one.
  EXPECT_EQ(StoreKeys(store, "windows"),
            (std::vector<std::string>{"2025-03-01T12:10:00Z", "2025-03-01T12:20:00Z"}));
  // Store keys are window starts, unlike zdate. The 12:20 window was saved by Stop, which writes
  // no row to PostgreSQL and so sets no mark.
  EXPECT_EQ(StoreKeys(store, "written"), std::vector<std::string>{"2025-03-01T12:10:00Z"});
  for (const std::string& path : {store, store + "-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

}  // namespace
}  // namespace ConnecsMonitor
