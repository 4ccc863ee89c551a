/*
 * Tests which entries RegisterJobs puts in a scheduler, when they fall due, how the load guard
 * decides, and what the job functions do when a task fails or finds nothing to do. The
 * registration tests never start their Scheduler, so no job runs, and its null zone keeps the
 * times in UTC. The JobsTest cases call the job functions directly, with JobCalls fields set to
 * lambdas that count, fail or return fixed sizes, and poll where the work may finish on another
 * thread.
 */
#include "daemon/cron/jobs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace cron {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Expected pairs of expression and job name in registration order. The vectors are compared whole,
// so a changed order fails as surely as a changed expression.
const Pairs kTable = {
    {"*/5 * * * *", "Each5Minutes"},   {"*/10 * * * *", "Each10Minutes"},
    {"*/15 * * * *", "Each15Minutes"}, {"45 4 * * *", "EachDay4h45"},
    {"45 5 * * *", "Each24Hours"},     {"*/30 * * * *", "Each30Minutes"},
    {"0 * * * *", "Each60Minutes"},    {"*/3 * * * *", "Each3Minutes"},
    {"* * * * *", "EachMinutes"},
};

Pairs Registered(const RotationSettings& rotation) {
  Scheduler s(nullptr);
  RegisterJobs(s, JobCalls{}, rotation);
  Pairs out;
  for (const auto& e : s.Entries()) out.emplace_back(e.expression, e.name);
  return out;
}

// The rotation entry is expected last, with the minute before the hour and leading zeros gone:
// hour 03 and minute 30 give "30 3 * * *". An hour that is not a number counts as 0 and the minute
// is kept, so "abc" gives "30 0 * * *", while hour 25 adds no entry.
TEST(RegisterJobs, TableInItsOrderWithRotationOnlyBySchedule) {
  struct Case {
    const char* name;
    RotationSettings rotation;
    const char* expression;  // of EachRotation; nullptr: none
  };
  const Case cases[] = {
      {"rotation_off", {0, "03", "30"}, nullptr},
      {"rotation_by_size_only", {2, "03", "30"}, nullptr},
      {"defaults", {1, "00", "05"}, "5 0 * * *"},
      {"half_past_three", {1, "03", "30"}, "30 3 * * *"},
      {"hour_not_a_number", {1, "abc", "30"}, "30 0 * * *"},
      {"hour_out_of_range", {1, "25", "05"}, nullptr},  // refused, logged, left out
  };
  for (const auto& c : cases) {
    Pairs want = kTable;
    if (c.expression != nullptr) want.emplace_back(c.expression, "EachRotation");
    EXPECT_EQ(Registered(c.rotation), want) << c.name;
  }
}

TEST(RegisterJobs, DefaultRotationSettingsAddNoRotationJob) {
  Scheduler s(nullptr);
  RegisterJobs(s, JobCalls{}, RotationSettings{});
  EXPECT_EQ(s.Entries().size(), kTable.size());
}

TEST(RegisterJobs, DailyJobsFallOnTheirMinutes) {
  Scheduler s(nullptr);
  RegisterJobs(s, JobCalls{}, RotationSettings{1, "03", "30"});
  // 2024-01-01 00:00:00 UTC.
  const TimePoint midnight(std::chrono::seconds(1704067200));
  // Add computes a next run only while the loop thread exists, so without Prime these entries
  // would have no time and the ASSERT below would end the test.
  s.Prime(midnight);
  std::map<std::string, TimePoint> next;
  for (const auto& e : s.Entries()) {
    ASSERT_TRUE(e.next) << e.name;
    next[e.name] = *e.next;
  }
  EXPECT_EQ(next["EachRotation"], midnight + 3h + 30min);
  EXPECT_EQ(next["EachDay4h45"], midnight + 4h + 45min);
  EXPECT_EQ(next["Each24Hours"], midnight + 5h + 45min);
  EXPECT_EQ(next["Each60Minutes"], midnight + 1h);
  EXPECT_EQ(next["Each30Minutes"], midnight + 30min);
  EXPECT_EQ(next["Each3Minutes"], midnight + 3min);
  EXPECT_EQ(next["EachMinutes"], midnight + 1min);
}

TEST(GraphsAllowed, LoadGuard) {
  struct Case {
    double load;
    int cpus;
    bool allowed;
  };
  // The limit itself is still allowed: on 4 CPUs 6.0 passes and 6.01 does not. It is not a plain
  // 1.5 per CPU, because one CPU is allowed 3.0.
  const Case cases[] = {
      {0.0, 4, true}, {6.0, 4, true}, {6.01, 4, false}, {3.0, 1, true}, {3.5, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GraphsAllowed(c.load, c.cpus), c.allowed) << c.load << " " << c.cpus;
  }
}

// The root is a member, so it exists before SetUp and is destroyed after TearDown, which closes
// the databases first. TearDown also undoes the overrides a test may have set, so they cannot
// reach the next test in the process.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  void TearDown() override {
    NginxSettings::ParseRules.Reset();
    notifs::SetUptimeFileForTest("");
    futils::ResetNowForTest();
    dbpool::CloseAll();
  }
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  testsupport::TempRoot root_;
};

// One guarded task failing leaves its panic file; the other three of the
// same run still do their work, and the next minute's run starts normally.
TEST_F(JobsTest, EveryMinuteTasksSurviveOneFailing) {
  std::atomic<int> checks{0}, scans{0}, emptied{0};
  JobCalls calls;
  calls.CheckOpenInterfaces = [&] {
    ++checks;
    throw std::runtime_error("no listener");
  };
  calls.PeriodicScan = [&] {
    ++scans;
    return std::int64_t{0};
  };
  calls.VerdictIPBufferSize = [] { return std::int64_t{3}; };
  calls.EmptyBuffer = [&] {
    ++emptied;
    return std::int64_t{3};
  };
  EachMinutes(calls);
  // The counter rises before the exception is thrown, so the counts alone would not show that the
  // failure was handled. The log lines do, and the panic file is looked for after them.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return checks == 1 && scans == 1 &&
           Log().find("Finish processed 3 IPs to VerdictIP") != std::string::npos &&
           Log().find("PANIC in nginxWatchdog.CheckOpenInterfaces: no listener") !=
               std::string::npos;
  })) << Log();
  EXPECT_TRUE(std::filesystem::exists(
      root_("/etc/zelmar-core/reverse-proxy.nginxWatchdog.CheckOpenInterfaces.panic")));
  EachMinutes(calls);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return checks == 2 && scans == 2 && emptied == 2; }));
}

TEST_F(JobsTest, EmptyReputationBufferIsLeftAloneEveryMinuteButNotEveryThree) {
  std::atomic<int> sized{0}, emptied{0};
  JobCalls calls;
  calls.CheckOpenInterfaces = [] {};
  calls.PeriodicScan = [] { return std::int64_t{0}; };
  calls.VerdictIPBufferSize = [&] {
    ++sized;
    return std::int64_t{0};
  };
  calls.EmptyBuffer = [&] {
    ++emptied;
    return std::int64_t{0};
  };
  EachMinutes(calls);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sized == 1; }));
  // A call that must not happen cannot be polled for, so the pause gives a wrong EmptyBuffer call
  // time to show up in the count.
  std::this_thread::sleep_for(100ms);  // the task has nothing left to do
  EXPECT_EQ(emptied.load(), 0);
  // The count is read with no wait, so Each3Minutes has to call EmptyBuffer before it returns,
  // even though the buffer size is 0.
  Each3Minutes(calls);
  EXPECT_EQ(emptied.load(), 1);
  EXPECT_EQ(Log().find("IPs to VerdictIP"), std::string::npos);
}

TEST_F(JobsTest, FailedWafCleanupRaisesOneWarning) {
  // A notification database, a host up for 10 minutes, production time.
  const char* tz = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards tz only tells
  // whether the variable was set.
  const std::string old_tz = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
  std::filesystem::create_directories(root_("/proc"));
  testsupport::WriteFile(root_("/proc/uptime"), "600.25 1200.00\n");
  notifs::SetUptimeFileForTest(root_("/proc/uptime"));
  // The seconds are 2024-03-10 00:00:00 UTC, so the clock reads 05:45, the minute at which
  // Each24Hours is registered to run.
  futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1710028800)) +
                        5h + 45min);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root_(std::string(notifs::kDatabasePath)).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " zDate TEXT, content TEXT, subject TEXT, function TEXT, filename TEXT,"
                         " line INTEGER, severity INTEGER, removeafter TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::vector<std::string> calls;
  NginxSettings::ParseRules.Set([&] { calls.push_back("ParseRules"); });
  JobCalls jobs;
  jobs.CleanDatabase = [&]() -> futils::Result<> {
    calls.push_back("CleanDatabase");
    return futils::Fail("database is locked");
  };
  Each24Hours(jobs);
  EXPECT_EQ(calls, (std::vector<std::string>{"ParseRules", "CleanDatabase"}));

  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db, "SELECT subject, content, severity, function, line FROM squid_admin_mysql", -1,
                &st, nullptr),
            SQLITE_OK);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
              "Zelmar Reverse-Proxy: Error during cleaning WAF database");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)))
                  .rfind("database is locked", 0),
              0u);
    EXPECT_EQ(sqlite3_column_int64(st, 2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))),
              "Each24Hours");
    EXPECT_EQ(sqlite3_column_int64(st, 4), 364);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The checks inside the loop would pass unnoticed if no row came back, so the count proves that
  // exactly one warning was written.
  EXPECT_EQ(rows, 1);

  if (tz)
    ::setenv("TZ", old_tz.c_str(), 1);
  else
    ::unsetenv("TZ");
}

}  // namespace
}  // namespace cron
