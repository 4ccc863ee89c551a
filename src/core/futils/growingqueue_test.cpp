#include "core/futils/growingqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace futils {
namespace {

// A fresh queue holds no memory; filling it across many blocks keeps the
// order and the bound, and draining and trimming it gives the blocks back
// but one or two.
TEST(GrowingQueue, MemoryFollowsWhatItHolds) {
  using Q = GrowingQueue<std::string>;
  const std::size_t per_block = Q::kBlockBytes / sizeof(std::string);
  for (const std::size_t capacity : {std::size_t{1}, per_block - 1, per_block, 5 * per_block + 3}) {
    SCOPED_TRACE(capacity);
    Q q(capacity);
    EXPECT_EQ(q.HeldBytes(), 0u);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.TryPush(std::to_string(i)));
      std::string extra = "extra";
      EXPECT_FALSE(q.TryPush(std::move(extra)));
      EXPECT_EQ(extra, "extra");  // a refused item is left as it was
      EXPECT_EQ(q.Size(), capacity);
      EXPECT_LE(q.HeldBytes(), (capacity / (per_block - 1) + 2) * Q::kBlockBytes);
      std::string out;
      for (std::size_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(q.TryPop(out));
        ASSERT_EQ(out, std::to_string(i));
      }
      EXPECT_FALSE(q.TryPop(out));
      EXPECT_EQ(q.Size(), 0u);
      // Drained, it keeps blocks for the next round (which maps nothing
      // new), and all but one once its consumer found it empty a while.
      EXPECT_LE(q.HeldBytes(), (Q::kSpareBlocks + 1) * Q::kBlockBytes);
      q.TrimSpares();
      EXPECT_LE(q.HeldBytes(), 2 * Q::kBlockBytes);
    }
  }
}

TEST(GrowingQueue, BatchCallsStopAtTheBound) {
  GrowingQueue<std::string> q(5);
  std::vector<std::string> in = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(q.TryPushMany(in.begin(), in.end()), 5u);
  EXPECT_EQ(in[5], "f");  // those left over are untouched
  std::vector<std::string> out;
  EXPECT_EQ(q.TryPopMany(out, 3), 3u);
  EXPECT_EQ(q.TryPopMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(q.Pushed(), 5u);
  EXPECT_EQ(q.Popped(), 5u);
}

// An item whose move into a consumer's hands stops while `hold` is set: a
// consumer pre-empted while it holds the queue.
struct Stopping {
  static inline std::atomic<bool> hold{false};
  static inline std::atomic<bool> stopped{false};
  int v = 0;
  Stopping() = default;
  explicit Stopping(int x) : v(x) {}
  Stopping(Stopping&& o) noexcept : v(o.v) {}
  Stopping& operator=(Stopping&& o) noexcept {
    v = o.v;
    if (hold.load()) {
      stopped = true;
      while (hold.load()) std::this_thread::yield();
    }
    return *this;
  }
};

// The log road's consumers run at the lowest priority: one that stops while
// it holds its queue costs the road's producers a refusal, not the wait.
TEST(GrowingQueue, AConsumerStoppedInsideRefusesProducersAtOnce) {
  GrowingQueue<Stopping> q(100, BusyLock::kRefuse);
  ASSERT_TRUE(q.TryPush(Stopping(1)));
  Stopping::stopped = false;  // as left by an earlier repetition
  Stopping::hold = true;
  std::thread consumer([&q] {
    Stopping out;
    EXPECT_TRUE(q.TryPop(out));
  });
  while (!Stopping::stopped.load()) std::this_thread::yield();
  // Both return while the consumer is still inside.
  EXPECT_FALSE(q.TryPush(Stopping(2)));
  std::vector<Stopping> more(3);
  EXPECT_EQ(q.TryPushMany(more.begin(), more.end()), 0u);
  Stopping::hold = false;
  consumer.join();
  EXPECT_TRUE(q.TryPush(Stopping(3)));
  EXPECT_EQ(q.Size(), 1u);
}

}  // namespace
}  // namespace futils
