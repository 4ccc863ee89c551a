/*
 * Runs a JobPool on real threads and checks its limits, what a throwing job does to it and how it
 * shuts down, both by return values and by the lines found in the log. Jobs block on a latch or a
 * long pause to hold the pool in a known state, and WaitUntil confirms that a job has started
 * before a step relies on its thread being busy.
 */
#include "core/futils/jobpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>

#include "core/log/log.h"
#include "support/support.h"

namespace futils {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

class JobPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  testsupport::TempRoot root_;
};

TEST_F(JobPoolTest, RunsJobsAtOnceUpToItsThreadsAndRefusesBeyondItsQueue) {
  JobPool pool({.name = "test-jobs", .threads = 2, .queue = 1});
  std::latch release(1);
  std::atomic<int> started{0};
  const auto held = [&] {
    ++started;
    release.wait();
  };
  ASSERT_TRUE(pool.Post("a", held));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));  // the queue holds one
  ASSERT_TRUE(pool.Post("b", held));
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 2; }));
  // With a and b holding both threads at the latch, c takes the single queue place and d finds
  // none: one refusal here, three starts at the end.
  EXPECT_TRUE(pool.Post("c", held));  // waits for a thread
  EXPECT_FALSE(pool.Post("d", held));
  EXPECT_EQ(pool.Refused(), 1u);
  EXPECT_NE(Log().find("cannot start d: queue full"), std::string::npos);
  release.count_down();
  EXPECT_TRUE(pool.WaitIdle(testsupport::kWaitLimit));
  EXPECT_EQ(started.load(), 3);
}

TEST_F(JobPoolTest, AFailingJobIsLoggedAndThePoolGoesOn) {
  JobPool pool({.name = "test-jobs", .threads = 1, .queue = 4});
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.Post("broken", [] { throw std::runtime_error("no such file"); }));
  // With a single thread, this job can only run once the one before it has thrown.
  ASSERT_TRUE(pool.Post("next", [&] { after = true; }));
  ASSERT_TRUE(pool.WaitIdle(testsupport::kWaitLimit));
  EXPECT_TRUE(after);
  EXPECT_NE(Log().find("broken failed: no such file"), std::string::npos);
}

TEST_F(JobPoolTest, StopDropsWhatWaitsEndsTheLoopsAndJoinsWithinItsBound) {
  JobPool pool({.name = "test-jobs", .threads = 1, .queue = 4});
  std::atomic<bool> looping{false};
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> dropped_ran{false};
  ASSERT_TRUE(pool.Post("loop", [&](std::stop_token stop) {
    looping = true;
    while (PauseUnlessStopped(stop, 1h)) {
    }
    loop_ended = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return looping.load(); }));
  ASSERT_TRUE(pool.Post("queued", [&] { dropped_ran = true; }));  // the one thread is busy
  EXPECT_TRUE(pool.Stop(testsupport::kWaitLimit));  // the stop token cut the hour's pause
  EXPECT_TRUE(loop_ended);
  EXPECT_FALSE(dropped_ran);
  EXPECT_EQ(pool.Busy(), 0);
  EXPECT_FALSE(pool.Post("late", [] {}));
  EXPECT_NE(Log().find("cannot start late: stopping"), std::string::npos);
}

TEST_F(JobPoolTest, AJobThatIgnoresTheStopIsNamedWhenTheBoundPasses) {
  // Declared before the pool so that it outlives the pool's destructor, which joins a job that may
  // still be waiting on it.
  std::latch release(1);
  JobPool pool({.name = "test-jobs", .threads = 2, .queue = 4});
  std::atomic<bool> started{false};
  ASSERT_TRUE(pool.Post("stubborn", [&] {
    started = true;
    release.wait();
  }));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // The latch is still closed, so the job outlasts the 50 ms and Stop returns false.
  EXPECT_FALSE(pool.Stop(50ms));
  EXPECT_NE(Log().find("test-jobs: still running after 50ms: stubborn"), std::string::npos);
  release.count_down();  // the destructor joins it
}

}  // namespace
}  // namespace futils
