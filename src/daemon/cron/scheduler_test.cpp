/*
 * Checks the scheduler on a clock the tests control, so that no test waits for a real minute to
 * pass. Most cases leave the loop thread out: Prime fixes the next runs, RunDue is called with
 * chosen times, and WaitIdle lets the pool finish before results are read. The later cases call
 * Start and move futils' test clock under the running loop instead. Jobs report through the
 * fixture's locked list or through atomics, because they run on pool threads.
 */
#include "daemon/cron/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "support/support.h"

namespace cron {
namespace {

using namespace std::chrono_literals;

// 2024-01-01 00:00:00 UTC plus h:m:s.
TimePoint At(int h, int m, int s = 0) {
  // Minutes may pass 59 and carry into the hour: At(10, 65) is 11:05, which lets a test count
  // straight across the hour.
  return TimePoint(std::chrono::seconds(1704067200)) + std::chrono::hours(h) +
         std::chrono::minutes(m) + std::chrono::seconds(s);
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The test clock is global to the process, so it is put back after each test, also for tests
  // that never set it.
  void TearDown() override { futils::ResetNowForTest(); }

  // A job that records its name each time it runs.
  Job Recorder(const std::string& name) {
    // The job keeps a pointer to the fixture; the scheduler is a local of the test body, and its
    // destructor waits for runs before the fixture goes away.
    return [this, name] {
      std::lock_guard lk(mu_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> TakeRan() {
    std::lock_guard lk(mu_);
    // A moved-from vector has no specified content, hence the clear(). The names are sorted
    // because jobs due in the same minute finish in no fixed order on the pool.
    auto out = std::move(ran_);
    ran_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(SchedulerTest, JobsRunAtTheirMinutes) {
  Scheduler s(nullptr);
  ASSERT_TRUE(s.Add("*/5 * * * *", "five", Recorder("five")));
  ASSERT_TRUE(s.Add("0 * * * *", "hourly", Recorder("hourly")));
  ASSERT_TRUE(s.Add("* * * * *", "minute", Recorder("minute")));
  ASSERT_TRUE(s.Add("*/3 * * * *", "three", Recorder("three")));
  // From 10:52:30 the first runs are 10:53 for "minute", 10:54 for "three", 10:55 for "five" and
  // 11:00 for "hourly".
  s.Prime(At(10, 52, 30));

  std::map<int, std::vector<std::string>> seen;  // minute after 10:00 -> jobs
  for (int minute = 53; minute <= 65; ++minute) {
    // Half a minute early nothing is due; on the minute its jobs start.
    EXPECT_EQ(s.RunDue(At(10, minute) - 30s), 0) << minute;
    s.RunDue(At(10, minute));
    // RunDue only hands the jobs to the pool; without this wait a run could be recorded under the
    // following minute.
    ASSERT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
    seen[minute] = TakeRan();
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen[53], (V{"minute"}));
  EXPECT_EQ(seen[54], (V{"minute", "three"}));
  EXPECT_EQ(seen[55], (V{"five", "minute"}));
  EXPECT_EQ(seen[57], (V{"minute", "three"}));
  // Minute 60 is 11:00, whose minute field is 0: it matches all four expressions.
  EXPECT_EQ(seen[60], (V{"five", "hourly", "minute", "three"}));
  EXPECT_EQ(seen[61], (V{"minute"}));
  EXPECT_EQ(seen[65], (V{"five", "minute"}));
}

TEST_F(SchedulerTest, MissedMinutesRunOnceAndMoveOn) {
  Scheduler s(nullptr);
  ASSERT_TRUE(s.Add("* * * * *", "minute", Recorder("minute")));
  s.Prime(At(10, 0));
  // Primed at 10:00, the job was due at 10:01; the seven minutes up to 10:07 give one run, and the
  // next is 10:08.
  EXPECT_EQ(s.RunDue(At(10, 7, 30)), 1);
  ASSERT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
  EXPECT_EQ(TakeRan().size(), 1u);
  const auto entries = s.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].next, At(10, 8));
}

TEST_F(SchedulerTest, ThrowingJobIsLoggedAndRunsAgainNextTime) {
  // The log is read back through this root below, so it is in place before logging is set up.
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  Scheduler s(nullptr);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.Add("* * * * *", "Thrower", [&] {
    ++runs;
    throw std::runtime_error("disk on fire");
  }));
  s.Prime(At(10, 0));
  EXPECT_EQ(s.RunDue(At(10, 1)), 1);
  ASSERT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
  EXPECT_EQ(s.RunDue(At(10, 2)), 1);
  ASSERT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
  EXPECT_EQ(runs.load(), 2);
  rplog::Flush();
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
  EXPECT_NE(log.find("scheduled job Thrower failed: disk on fire"), std::string::npos) << log;
}

TEST_F(SchedulerTest, SlowRunsOverlapAndNeverHoldTheLoop) {
  Scheduler s(nullptr);
  // Declared after the scheduler, the flags are destroyed before it; the closing WaitIdle lets
  // both runs finish while they still exist.
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  ASSERT_TRUE(s.Add("* * * * *", "slow", [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  s.Prime(At(10, 0));
  EXPECT_EQ(s.RunDue(At(10, 1)), 1);
  EXPECT_EQ(s.RunDue(At(10, 2)), 1);  // the first run still holds its thread
  // RunDue's count says that runs were handed over, not that their bodies have begun, so the
  // counter is polled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return started == 2; }));
  EXPECT_EQ(s.RunsInProgress(), 2);
  EXPECT_FALSE(s.WaitIdle(20ms));
  release = true;
  EXPECT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
}

TEST_F(SchedulerTest, RefusedExpressionAddsNothing) {
  Scheduler s(nullptr);
  auto added = s.Add("61 * * * *", "bad", [] {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "end of range (61) above maximum (59): 61");
  EXPECT_TRUE(s.Entries().empty());
}

// The production loop on the test clock: it wakes at least every few
// milliseconds here, so moving the clock is what makes jobs due.
TEST_F(SchedulerTest, LoopFollowsTheClockAndRestartsWithTheSameJobs) {
  futils::SetNowForTest(At(10, 0, 30));
  Scheduler s(nullptr, 5ms);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.Add("* * * * *", "minute", [&] { ++runs; }));
  s.Start();
  EXPECT_TRUE(s.IsRunning());
  // Some ten wake-ups of the loop at 5 ms each, all reading 10:00:30, must start nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 0);
  futils::SetNowForTest(At(10, 1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runs == 1; }));

  s.Stop();  // SIGHUP: stop, then start again
  EXPECT_FALSE(s.IsRunning());
  futils::SetNowForTest(At(10, 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  s.Start();  // next run computed from 10:02:00, so 10:03
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  futils::SetNowForTest(At(10, 3));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runs == 2; }));
  s.Stop();
  EXPECT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
}

TEST_F(SchedulerTest, StopDoesNotWaitForRunsInProgress) {
  futils::SetNowForTest(At(10, 0, 59));
  Scheduler s(nullptr, 5ms);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  ASSERT_TRUE(s.Add("* * * * *", "slow", [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  s.Start();
  // Moved only after Start(), which computes next runs from the clock: started at 10:01 the job
  // would wait for 10:02.
  futils::SetNowForTest(At(10, 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }));
  s.Stop();
  EXPECT_EQ(s.RunsInProgress(), 1);
  release = true;
  EXPECT_TRUE(s.WaitIdle(testsupport::kWaitLimit));
}

TEST_F(SchedulerTest, JobAddedWhileRunningIsScheduled) {
  futils::SetNowForTest(At(10, 0, 10));
  Scheduler s(nullptr, std::chrono::hours(1));  // only Add wakes the loop
  std::atomic<int> runs{0};
  s.Start();
  ASSERT_TRUE(s.Add("* * * * *", "late", [&] { ++runs; }));
  // The clock stands at 10:00:10, so the job never becomes due here; what counts is that its next
  // run is already set when Add returns.
  const auto entries = s.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].next, At(10, 1));
  s.Stop();
}

}  // namespace
}  // namespace cron
