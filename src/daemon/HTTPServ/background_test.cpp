#include "daemon/HTTPServ/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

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

}  // namespace
}  // namespace HTTPServ
