#include "core/futils/elasticpool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>

#include "core/futils/boundedqueue.h"
#include "support/support.h"

namespace futils {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A queue of numbers and a pool that runs them one at a time through `each`.
struct Fixture {
  explicit Fixture(ElasticPool::Options options, std::function<void(int)> each)
      : each_(std::move(each)),
        pool(
            std::move(options),
            [this] {
              int n = 0;
              if (!queue.TryPop(n)) return false;
              each_(n);
              done.fetch_add(1);
              return true;
            },
            [this] { return queue.Size(); }) {}

  void Offer(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(queue.TryPush(i));
    pool.Notify();
  }

  BoundedQueue<int> queue{10000};
  std::atomic<int> done{0};
  std::function<void(int)> each_;
  ElasticPool pool;
};

TEST(ElasticPoolTest, GrowsWithTheWorkWaitingUpToItsMostAndEndsWhenIdle) {
  std::latch release(1);
  std::atomic<int> busy{0};
  Fixture f({.name = "test-pool", .max = 4, .keep = 0, .depth = 1, .idle_end = 200ms}, [&](int) {
    ++busy;
    release.wait();
  });
  EXPECT_EQ(f.pool.Threads(), 0);  // nothing to do, no thread
  for (int i = 0; i < 10; ++i) f.Offer(1);
  ASSERT_TRUE(WaitUntil([&] { return busy.load() == 4; }));
  EXPECT_EQ(f.pool.Threads(), 4);
  release.count_down();
  ASSERT_TRUE(WaitUntil([&] { return f.done.load() == 10; }));
  EXPECT_TRUE(WaitUntil([&] { return f.pool.Threads() == 0; }));
}

TEST(ElasticPoolTest, NoItemWaitsForAThreadThatIsEnding) {
  // Short idle ends and bursts of every size: each item is run although
  // threads keep going to sleep and ending while items arrive; napping
  // threads, woken only for big bursts, find the small ones by themselves.
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_end, nap;
    std::size_t wake_at;
  } const cases[] = {{"woken for each item", 1ms, 0ms, 1}, {"napping", 30ms, 2ms, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({.name = "test-pool",
               .max = 3,
               .keep = 0,
               .depth = 2,
               .idle_end = c.idle_end,
               .nap = c.nap,
               .wake_at = c.wake_at},
              [](int) {});
    int total = 0;
    for (int round = 0; round < 300; ++round) {
      const int burst = round % 7 == 0 ? 50 : 1 + round % 3;
      f.Offer(burst);
      total += burst;
      ASSERT_TRUE(WaitUntil([&] { return f.done.load() == total; })) << "round " << round;
    }
    EXPECT_LE(f.pool.Threads(), 3);
  }
}

TEST(ElasticPoolTest, EveryItemWakesASleepingThread) {
  // A thread that sleeps for an hour unless woken, each item offered the
  // moment the one before is done, while the thread goes to sleep: an item
  // whose wake-up is lost waits that long.
  Fixture f({.name = "test-pool", .max = 1, .keep = 1, .depth = 1, .idle_end = 1h}, [](int) {});
  for (int round = 1; round <= 5000; ++round) {
    f.Offer(1);
    const auto limit = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (f.done.load() != round && std::chrono::steady_clock::now() < limit) {
    }
    ASSERT_EQ(f.done.load(), round) << "round " << round;
  }
  EXPECT_EQ(f.pool.Threads(), 1);
}

TEST(ElasticPoolTest, StopRunsWhatIsQueuedThenEndsEveryThread) {
  Fixture f({.name = "test-pool", .max = 2, .keep = 1, .depth = 1000, .idle_end = 10s},
            [](int) { std::this_thread::sleep_for(100us); });
  EXPECT_EQ(f.pool.Threads(), 1);  // the one kept
  f.Offer(200);
  f.pool.Stop();
  EXPECT_EQ(f.done.load(), 200);
  EXPECT_EQ(f.pool.Threads(), 0);
  f.Offer(1);  // after the stop nothing starts
  EXPECT_EQ(f.pool.Threads(), 0);
}

TEST(ElasticPoolTest, StopWithinAnswersWhetherEveryThreadEndedInTime) {
  std::latch release(1);
  Fixture f({.name = "test-pool", .max = 1, .keep = 0, .depth = 1, .idle_end = 10s},
            [&](int) { release.wait(); });
  f.Offer(1);
  ASSERT_TRUE(WaitUntil([&] { return f.pool.Threads() == 1; }));
  EXPECT_FALSE(f.pool.StopWithin(20ms));
  release.count_down();
  EXPECT_TRUE(f.pool.StopWithin(testsupport::kWaitLimit));
  EXPECT_EQ(f.done.load(), 1);
  EXPECT_EQ(f.pool.Threads(), 0);
}

// The line /proc/self/autogroup shows, empty without the kernel's groups.
std::string SessionGroup() {
  std::ifstream in("/proc/self/autogroup");
  std::string line;
  std::getline(in, line);
  return line;
}

// A child that leads its own session takes the new value; one in its
// parent's session (a terminal's, say) leaves that session's as it was.
TEST(SessionPriorityTest, SetOnlyForASessionOfItsOwn) {
  if (SessionGroup().empty()) GTEST_SKIP() << "no automatic groups in this kernel";
  const int want = std::clamp(::getpriority(PRIO_PROCESS, 0) + 3, -20, 19);
  struct Case {
    bool own_session;
    bool changed;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.own_session ? "own session" : "parent's session");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.own_session) ::setsid();
      const std::string before = SessionGroup();
      AdjustSessionPriority(3);
      const std::string after = SessionGroup();
      const bool has_want = after.ends_with(" nice " + std::to_string(want));
      ::_exit(c.changed ? (has_want ? 0 : 1) : (after == before ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace futils
