#include "daemon/HTTPServ/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/support.h"

namespace HTTPServ {
namespace {

TEST(BackgroundRunner, ThrowingJobsNeverStopTheWorkers) {
  std::atomic<int> done{0};
  // More throwing jobs than workers: each worker meets at least one.
  for (int i = 0; i < 2 * kBackgroundWorkers; ++i) {
    ASSERT_TRUE(Background("throws", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(Background("throws anything", [] { throw 42; }));
  }
  for (int i = 0; i < 2 * kBackgroundWorkers; ++i) {
    ASSERT_TRUE(Background("counts", [&] { ++done; }));
  }
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_EQ(done.load(), 2 * kBackgroundWorkers);
}

TEST(BackgroundRunner, FullQueueDropsAndCountsWithoutBlocking) {
  std::mutex mu;  // guards open and busy
  std::condition_variable cv;
  bool open = false;
  int busy = 0;
  const auto hold = [&] {
    std::unique_lock lock(mu);
    ++busy;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  };
  for (int i = 0; i < kBackgroundWorkers; ++i) ASSERT_TRUE(Background("hold", hold));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, testsupport::kWaitLimit, [&] { return busy == kBackgroundWorkers; }));
  }
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < kBackgroundQueue; ++i) {
    ASSERT_TRUE(Background("queued", [&] { ++ran; }));
  }
  const auto dropped = BackgroundDropped();
  EXPECT_FALSE(Background("one too many", [&] { ++ran; }));
  EXPECT_EQ(BackgroundDropped(), dropped + 1);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_EQ(ran.load(), static_cast<int>(kBackgroundQueue));
}

// Each stop runs in a child process: the runner is the process's, and the
// other tests here still need theirs. Every worker holds a job at a gate
// and one more job waits. The gate opens once new jobs are refused, in the
// stop (a full queue opens it early, which only weakens the case), or, for
// the short bound, only after the stop answered: then what waited never
// runs.
void StopChild(bool open_during_stop, std::chrono::milliseconds bound) {
  std::mutex mu;  // guards open and held
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> queued_ran{false};
  const auto hold = [&] {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++finished;
  };
  const auto open_gate = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };
  for (int i = 0; i < kBackgroundWorkers; ++i) (void)Background("hold", hold);
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, testsupport::kWaitLimit, [&] { return held == kBackgroundWorkers; })) {
      std::_Exit(2);
    }
  }
  (void)Background("queued", [&] { queued_ran = true; });
  std::thread opener;
  if (open_during_stop) {
    opener = std::thread([&] {
      (void)testsupport::WaitUntil([] { return !Background("probe", [] {}); });
      open_gate();
    });
  }
  const bool all = StopBackground(bound);
  if (opener.joinable()) opener.join();
  const int done = finished.load();
  open_gate();
  const bool refused = !Background("late", [] {});
  if (open_during_stop) std::_Exit(all && done == kBackgroundWorkers && refused ? 0 : 1);
  const bool ended = testsupport::WaitUntil([&] { return finished == kBackgroundWorkers; });
  std::_Exit(!all && done == 0 && ended && !queued_ran && refused ? 0 : 1);
}

TEST(BackgroundRunner, StopDropsWhatWaitsAndJoinsTheRunningWithinItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool open_during_stop;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"the running jobs end", true, testsupport::kWaitLimit},
      {"they outlast the bound", false, std::chrono::milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(StopChild(c.open_during_stop, c.bound), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace HTTPServ
