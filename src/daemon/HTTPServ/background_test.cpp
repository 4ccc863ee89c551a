#include "daemon/HTTPServ/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/futils/jobpool.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

// Jobs held at a gate until it opens.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return held_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards held_ and open_
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

TEST(BackgroundRunner, ThrowingJobsNeverStopThePool) {
  constexpr int kJobs = 8;
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(Background("throws", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(Background("throws anything", [] { throw 42; }));
  }
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(Background("counts", [&] { ++done; }));
  }
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_EQ(done.load(), kJobs);
}

// The routes' jobs take their turn in the process's one pool: when its
// threads are busy and its queue full, a route's job is refused at once and
// counted there.
TEST(BackgroundRunner, FullProcessPoolRefusesAndCountsWithoutBlocking) {
  Gate gate;
  for (int i = 0; i < futils::kBackgroundThreads; ++i) {
    ASSERT_TRUE(Background("hold", [&] { gate.Hold(); }));
  }
  ASSERT_TRUE(gate.WaitHeld(futils::kBackgroundThreads));
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < futils::kBackgroundQueue; ++i) {
    ASSERT_TRUE(Background("queued", [&] { ++ran; }));
  }
  const auto refused = futils::Background().Refused();
  EXPECT_FALSE(Background("one too many", [&] { ++ran; }));
  EXPECT_EQ(futils::Background().Refused(), refused + 1);
  EXPECT_FALSE(WaitBackgroundIdle(std::chrono::milliseconds(1)));
  gate.Open();
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_EQ(ran.load(), static_cast<int>(futils::kBackgroundQueue));
}

// In a child process: the pool is the process's, and the other tests here
// still need it. A route's job holds a thread and another waits when the
// orderly stop comes: the waiting one is dropped unrun, later ones are
// refused, and a test waiting for the routes' jobs is not kept waiting by
// what was dropped.
void StopChild() {
  Gate gate;
  std::atomic<bool> queued_ran{false};
  for (int i = 0; i < futils::kBackgroundThreads; ++i) {
    (void)Background("hold", [&] { gate.Hold(); });
  }
  if (!gate.WaitHeld(futils::kBackgroundThreads)) std::_Exit(2);
  (void)Background("queued", [&] { queued_ran = true; });
  std::thread opener([&] {
    (void)testsupport::WaitUntil([] { return !Background("probe", [] {}); });
    gate.Open();
  });
  const bool all = futils::Background().Stop(testsupport::kWaitLimit);
  opener.join();
  const bool refused = !Background("late", [] {});
  const bool idle = WaitBackgroundIdle(testsupport::kWaitLimit);
  std::_Exit(all && refused && idle && !queued_ran ? 0 : 1);
}

TEST(BackgroundRunner, TheOrderlyStopDropsWhatWaitsAndRefusesLaterJobs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace HTTPServ
