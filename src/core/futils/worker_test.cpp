#include "core/futils/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/slotdrain.h"
#include "support/support.h"

namespace futils {
namespace {

using namespace std::chrono_literals;

// A consumer stuck in its work costs the producers nothing: every offer
// returns at once, what does not fit is counted as dropped, and what went
// in waits in order for the consumer.
TEST(Worker, StalledConsumerCostsTheProducerNothing) {
  Worker<std::string> w(5, 1);
  std::latch release(1);
  std::atomic<bool> stuck{false};
  std::vector<std::string> seen;
  ASSERT_TRUE(w.Start([&](std::stop_token stop) {
    stuck = true;
    release.wait();
    std::vector<std::string> batch;
    while (!stop.stop_requested()) {
      w.Take(batch, 100);
      w.Nap(std::chrono::steady_clock::now() + 1h, stop);
    }
    seen = std::move(batch);
  }));
  w.Accept();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stuck.load(); }));

  EXPECT_TRUE(w.Offer("a"));
  std::vector<std::string> many{"b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(w.OfferMany(many), 4u);
  EXPECT_TRUE(many.empty());
  EXPECT_FALSE(w.Offer("h"));
  w.CountDropped(2);  // counted without offering
  EXPECT_EQ(w.queue()->Size(), 5u);
  EXPECT_EQ(w.Dropped(), 5u);  // f, g, h and the two counted

  release.count_down();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.queue()->Size() == 0; }));
  EXPECT_TRUE(w.Stop(5s));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(Worker, NothingIsOfferedBeforeAccept) {
  Worker<int> w(10, 1);
  EXPECT_EQ(w.queue(), nullptr);
  EXPECT_FALSE(w.Offer(1));
  std::vector<int> many{1, 2, 3};
  EXPECT_EQ(w.OfferMany(many), 0u);
  EXPECT_TRUE(many.empty());
  w.CountDropped();
  EXPECT_EQ(w.Dropped(), 0u);
  EXPECT_EQ(w.queue(), nullptr);
  w.Open();
  EXPECT_FALSE(w.Accepting());
  EXPECT_FALSE(w.Offer(1));
  w.Accept();
  EXPECT_TRUE(w.Offer(1));
  EXPECT_EQ(w.queue()->Size(), 1u);
}

// A burst's blocks stay with the queue for the next burst until a nap finds
// nothing new: then all but one go back to the system.
TEST(Worker, AQuietNapGivesTheBurstsMemoryBack) {
  using Q = Worker<std::string>::Queue;
  const std::size_t burst = 8 * Q::kBlockBytes / sizeof(std::string);
  Worker<std::string> w(burst, burst);
  w.Accept();
  std::vector<std::string> items(burst, "x");
  ASSERT_EQ(w.OfferMany(items), burst);
  std::vector<std::string> out;
  ASSERT_EQ(w.Take(out, burst), burst);
  EXPECT_GT(w.queue()->HeldBytes(), 2 * Q::kBlockBytes);
  w.Nap(std::chrono::steady_clock::now() + 1ms, std::stop_token());
  EXPECT_LE(w.queue()->HeldBytes(), 2 * Q::kBlockBytes);
}

// A consumer whose queue stayed empty for a second stops waking at every
// short nap: it sleeps until its idle bound, and the first item offered
// wakes it, though fewer than `wake_at` wait.
TEST(Worker, IdleConsumerSleepsUntilTheFirstItem) {
  Worker<int> w(100, 50);
  std::atomic<int> naps{0};
  std::atomic<int> taken{0};
  ASSERT_TRUE(w.Start([&](std::stop_token stop) {
    std::vector<int> batch;
    while (!stop.stop_requested()) {
      batch.clear();
      if (w.Take(batch, 100) > 0) {
        taken += static_cast<int>(batch.size());
        continue;
      }
      ++naps;
      const auto now = std::chrono::steady_clock::now();
      w.Nap(now + 5ms, stop, now + 1h);
    }
  }));
  w.Accept();
  // A second after the first empty nap, the naps stop.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const int before = naps.load();
    std::this_thread::sleep_for(50ms);
    return naps.load() == before;
  }));
  ASSERT_TRUE(w.Offer(7));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return taken.load() == 1; }));
  // Busy again, it naps briefly: an item below `wake_at` waits for a nap's end.
  ASSERT_TRUE(w.Offer(8));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return taken.load() == 2; }));
  EXPECT_TRUE(w.Stop(5s));
}

// The stop wakes a napping consumer and joins it; what is still queued
// stays; the worker starts again after a stop.
TEST(Worker, StopJoinsAndLeavesTheQueueAsItIs) {
  Worker<int> w(100, 50);
  std::atomic<int> taken{0};
  auto loop = [&](std::stop_token stop) {
    std::vector<int> batch;
    while (!stop.stop_requested()) {
      batch.clear();
      taken += static_cast<int>(w.Take(batch, 100));
      w.Nap(std::chrono::steady_clock::now() + 1h, stop);
    }
  };
  ASSERT_TRUE(w.Start(loop));
  EXPECT_FALSE(w.Start(loop)) << "one loop at a time";
  w.Accept();
  // Fewer than wake_at: the consumer naps on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Offer(int(i)));
  EXPECT_TRUE(w.Stop(5s));
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(w.queue()->Size() + static_cast<std::size_t>(taken.load()), 10u);

  // wake_at items wake it at once, although its nap lasts an hour.
  ASSERT_TRUE(w.Start(loop));
  std::vector<int> more(50, 7);
  EXPECT_EQ(w.OfferMany(more), 50u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.queue()->Size() == 0; }));
  EXPECT_EQ(taken.load(), 60);
  EXPECT_TRUE(w.Stop(5s));
}

// A loop that does not heed the stop is waited for no longer than the bound,
// and stays owned: a later stop joins it once it ended.
TEST(Worker, StopWaitsNoLongerThanItsBound) {
  OwnedThread t;
  std::latch release(1);
  ASSERT_TRUE(t.Start([&](std::stop_token) { release.wait(); }));
  EXPECT_FALSE(t.Stop(20ms));
  EXPECT_TRUE(t.Running());
  release.count_down();
  EXPECT_TRUE(t.Stop(5s));
  EXPECT_FALSE(t.Running());
  EXPECT_TRUE(t.Stop(5s)) << "nothing left to join";
}

// A body that starts its own thread again (a job that posts a job) while a
// stop waits for it is refused at once, and the stop joins it.
TEST(Worker, StartFromTheBodyDuringAStopIsRefused) {
  OwnedThread t;
  std::latch stopping(1);
  std::atomic<bool> restarted{true};
  ASSERT_TRUE(t.Start([&](std::stop_token stop) {
    stopping.wait();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return stop.stop_requested(); }));
    restarted = t.Start([](std::stop_token) {});
  }));
  std::jthread stopper([&] { EXPECT_TRUE(t.Stop(60s)); });
  stopping.count_down();
  stopper.join();
  EXPECT_FALSE(restarted.load());
  EXPECT_FALSE(t.Running());
}

// The slot drain flushes what it counted when it stops; the updates it had
// not taken stay queued.
TEST(Worker, SlotDrainFlushesWhatItCountedAtTheStop) {
  Worker<int> w(1000, 1);
  std::atomic<int> flushed{0};
  int pending = 0;
  std::latch first(1);
  ASSERT_TRUE(w.Start([&](std::stop_token stop) {
    DrainBySlot(
        w, stop, 1000, std::chrono::milliseconds(3600 * 1000),
        [&](int n, std::int64_t) {
          pending += n;
          if (pending == 1) first.count_down();
          return true;
        },
        [&] {
          flushed += pending;
          pending = 0;
        });
  }));
  w.Accept();
  ASSERT_TRUE(w.Offer(1));
  first.wait();
  EXPECT_EQ(flushed.load(), 0) << "neither the batch nor the tick came";
  EXPECT_TRUE(w.Stop(5s));
  EXPECT_EQ(flushed.load(), 1);
}

}  // namespace
}  // namespace futils
