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
// consumer pre-empted while it takes items out.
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

// The log road's consumers run at the lowest priority: one that stops
// while it takes items out holds no producer up, and refuses none.
TEST(GrowingQueue, AConsumerStoppedInsideHoldsNoProducerUp) {
  GrowingQueue<Stopping> q(100);
  ASSERT_TRUE(q.TryPush(Stopping(1)));
  Stopping::stopped = false;  // as left by an earlier repetition
  Stopping::hold = true;
  std::thread consumer([&q] {
    Stopping out;
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_EQ(out.v, 1);
  });
  while (!Stopping::stopped.load()) std::this_thread::yield();
  // Both return, and take their items, while the consumer is still inside.
  EXPECT_TRUE(q.TryPush(Stopping(2)));
  std::vector<Stopping> more;
  for (int v : {3, 4, 5}) more.emplace_back(v);
  EXPECT_EQ(q.TryPushMany(more.begin(), more.end()), 3u);
  Stopping::hold = false;
  consumer.join();
  std::vector<Stopping> out;
  EXPECT_EQ(q.TryPopMany(out, 10), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].v, i + 2);
}

// Producers and a consumer at once, across many blocks and against the
// bound: every item comes out once, each producer's in its order.
TEST(GrowingQueue, ConcurrentProducersAndConsumerLoseAndRepeatNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 40000;
  GrowingQueue<std::string> q(3000);
  std::atomic<int> producers_done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, &producers_done, p] {
      // Long enough to live on the heap: an item moved or freed twice shows.
      auto item = [p](int i) {
        return std::to_string(p) + " item of this producer, number " + std::to_string(i);
      };
      std::vector<std::string> batch;
      for (int i = 0; i < kEach;) {
        std::size_t in = 0;
        if (i % 3 == 0) {
          in = q.TryPush(item(i)) ? 1 : 0;
        } else {
          batch.clear();
          for (int k = i; k < kEach && k < i + 5; ++k) batch.push_back(item(k));
          in = q.TryPushMany(batch.begin(), batch.end());
        }
        if (in == 0) std::this_thread::yield();
        i += static_cast<int>(in);
      }
      ++producers_done;
    });
  }
  std::vector<int> next(kProducers, 0);
  std::vector<std::string> out;
  int got = 0;
  int misplaced = 0;
  bool done = false;
  while (got < kProducers * kEach && !done) {
    // Once every producer is through, what is left is all there will be.
    done = producers_done.load() == kProducers;
    out.clear();
    if (q.TryPopMany(out, 500) == 0) {
      std::this_thread::yield();
      continue;
    }
    done = false;
    for (const std::string& item : out) {
      const int p = item[0] - '0';
      if (item.substr(item.rfind(' ') + 1) != std::to_string(next[p])) ++misplaced;
      ++next[p];
      ++got;
    }
    EXPECT_LE(q.Size(), q.Capacity());
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(got, kProducers * kEach);
  EXPECT_EQ(misplaced, 0);
  std::string none;
  EXPECT_FALSE(q.TryPop(none));
  EXPECT_EQ(q.Pushed(), q.Popped());
}

}  // namespace
}  // namespace futils
