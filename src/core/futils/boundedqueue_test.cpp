#include "core/futils/boundedqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/growingqueue.h"
#include "support/support.h"

namespace futils {
namespace {

TEST(BoundedQueue, HoldsExactlyItsCapacityInOrder) {
  for (std::size_t capacity : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::string> q(capacity);
    for (int round = 0; round < 3; ++round) {  // the ring wraps
      for (std::size_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(q.TryPush(std::to_string(i)));
      }
      std::string extra = "extra";
      EXPECT_FALSE(q.TryPush(std::move(extra)));
      EXPECT_EQ(extra, "extra");  // a refused item is left as it was
      EXPECT_EQ(q.Size(), capacity);
      std::string out;
      for (std::size_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(q.TryPop(out));
        EXPECT_EQ(out, std::to_string(i));
      }
      EXPECT_FALSE(q.TryPop(out));
      EXPECT_EQ(q.Size(), 0u);
    }
  }
}

// Many producers and consumers at once: every item is either taken once or
// refused, never lost or doubled, and the bound holds.
template <template <typename> class Queue>
void ExpectNothingLostUnderConcurrency() {
  for (std::size_t capacity : {1u, 64u}) {
    SCOPED_TRACE(capacity);
    Queue<std::int64_t> q(capacity);
    constexpr int kProducers = 4, kPerProducer = 50000;
    std::atomic<std::int64_t> pushed_sum{0}, popped_sum{0}, refused{0}, popped{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          const std::int64_t v = static_cast<std::int64_t>(p) * kPerProducer + i;
          if (q.TryPush(std::int64_t{v})) {
            pushed_sum += v;
          } else {
            ++refused;
          }
        }
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
      consumers.emplace_back([&] {
        std::int64_t v;
        while (!done.load() || q.Size() > 0) {
          if (q.TryPop(v)) {
            popped_sum += v;
            ++popped;
          }
          EXPECT_LE(q.Size(), capacity);
        }
        while (q.TryPop(v)) {
          popped_sum += v;
          ++popped;
        }
      });
    }
    for (auto& t : threads) t.join();
    done = true;
    for (auto& t : consumers) t.join();
    EXPECT_EQ(popped_sum.load(), pushed_sum.load());
    EXPECT_EQ(popped.load() + refused.load(), kProducers * kPerProducer);
  }
}

TEST(BoundedQueue, ConcurrentProducersAndConsumersLoseNothing) {
  ExpectNothingLostUnderConcurrency<BoundedQueue>();
}
TEST(GrowingQueue, ConcurrentProducersAndConsumersLoseNothing) {
  ExpectNothingLostUnderConcurrency<GrowingQueue>();
}

// Batches come in order across the ring's wrap, never more than asked, and
// the positions a flush waits on meet once everything pushed was taken.
TEST(BoundedQueue, BatchPopTakesInOrderUpToTheLimit) {
  for (std::size_t capacity : {1u, 3u, 8u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::string> q(capacity);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
      while (q.TryPush(std::to_string(next_in))) ++next_in;
      EXPECT_NE(q.Popped(), q.Pushed());
      std::vector<std::string> out;
      EXPECT_EQ(q.TryPopMany(out, 2), std::min<std::size_t>(2, capacity));
      EXPECT_EQ(q.TryPopMany(out, 100), capacity - out.size());
      EXPECT_EQ(q.TryPopMany(out, 100), 0u);
      for (const std::string& v : out) EXPECT_EQ(v, std::to_string(next_out++));
      EXPECT_EQ(q.Popped(), q.Pushed());
    }
  }
}

// A cached pop takes a run from the queue only when its cache is empty,
// and hands out every item once.
TEST(BoundedQueue, CachedPopRefillsARunAtATime) {
  BoundedQueue<int> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.TryPush(int(i)));
  std::vector<int> cache;
  std::vector<int> got;
  int v = -1;
  ASSERT_TRUE(q.TryPopCached(cache, 2, v));
  got.push_back(v);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(cache.size(), 1u);
  while (q.TryPopCached(cache, 2, v)) got.push_back(v);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(q.Size(), 0u);
}

// A batch push takes what there is room for, in order across the ring's
// wrap, and leaves the rest as it was.
TEST(BoundedQueue, BatchPushTakesWhatFitsInOrder) {
  struct Case {
    std::size_t capacity;
    std::size_t waiting;  // items already in
    std::size_t batch;
    std::size_t taken;
  };
  const std::vector<Case> cases = {
      {8, 0, 5, 5}, {8, 5, 5, 3}, {8, 8, 3, 0}, {1, 0, 3, 1}, {1, 1, 2, 0}, {3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.waiting << " " << c.batch);
    BoundedQueue<std::string> q(c.capacity);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 3; ++round) {  // the ring wraps
      for (std::size_t i = 0; i < c.waiting; ++i) ASSERT_TRUE(q.TryPush(std::to_string(next_in++)));
      std::vector<std::string> batch;
      for (std::size_t i = 0; i < c.batch; ++i) batch.push_back(std::to_string(next_in + i));
      EXPECT_EQ(q.TryPushMany(batch), c.taken);
      next_in += static_cast<int>(c.taken);
      for (std::size_t i = c.taken; i < c.batch; ++i) {
        EXPECT_EQ(batch[i], std::to_string(next_in + static_cast<int>(i - c.taken)));
      }
      std::vector<std::string> out;
      q.TryPopMany(out, 100);
      EXPECT_EQ(out.size(), c.waiting + c.taken);
      for (const std::string& v : out) EXPECT_EQ(v, std::to_string(next_out++));
      next_in = next_out;
    }
  }
}

// Batch consumers beside producers, one of them pushing in batches
// (refusals on a one-item ring leave placeholders to skip): every item is
// taken once.
TEST(BoundedQueue, ConcurrentBatchPopsLoseNothing) {
  for (std::size_t capacity : {1u, 64u}) {
    SCOPED_TRACE(capacity);
    BoundedQueue<std::int64_t> q(capacity);
    constexpr int kProducers = 3, kPerProducer = 40000;
    std::atomic<std::int64_t> pushed_sum{0}, popped_sum{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // The first producer pushes in batches.
        std::vector<std::int64_t> batch;
        for (int i = 1; i <= kPerProducer; ++i) {
          const std::int64_t v = static_cast<std::int64_t>(p) * kPerProducer + i;
          if (p > 0) {
            if (q.TryPush(std::int64_t{v})) pushed_sum += v;
            continue;
          }
          batch.push_back(v);
          if (batch.size() < 7 && i < kPerProducer) continue;
          const std::size_t n = q.TryPushMany(batch);
          for (std::size_t k = 0; k < n; ++k) pushed_sum += batch[k];
          batch.clear();
        }
      });
    }
    for (int c = 0; c < 2; ++c) {
      consumers.emplace_back([&] {
        std::vector<std::int64_t> batch;
        auto take = [&] {
          batch.clear();
          const std::size_t n = q.TryPopMany(batch, 16);
          EXPECT_EQ(n, batch.size());
          for (std::int64_t v : batch) popped_sum += v;
          return n;
        };
        while (!done.load()) take();
        while (take() > 0) {
        }
      });
    }
    for (auto& t : producers) t.join();
    done = true;
    for (auto& t : consumers) t.join();
    EXPECT_EQ(popped_sum.load(), pushed_sum.load());
    EXPECT_EQ(q.Popped(), q.Pushed());
  }
}

// A consumer waiting in PopUntil is woken by each push, never left asleep
// until its deadline with an item waiting; an empty queue answers false at
// the deadline.
template <template <typename> class Queue>
void ExpectWaitingConsumerWokenForEachPush() {
  Queue<int> q(8);
  int v = 0;
  EXPECT_FALSE(q.PopUntil(v, std::chrono::steady_clock::now()));
  EXPECT_FALSE(q.PopUntil(v, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

  constexpr int kItems = 2000;
  std::atomic<int> taken{0};
  int timeouts = 0;
  std::thread consumer([&] {
    int got = 0;
    while (taken.load() < kItems) {
      // A lost wake-up shows as a wait that runs into its deadline.
      if (q.PopUntil(got, std::chrono::steady_clock::now() + testsupport::kWaitLimit)) {
        EXPECT_EQ(got, taken.load() + 1);
        taken.fetch_add(1);
      } else {
        ++timeouts;
      }
    }
  });
  for (int i = 1; i <= kItems; ++i) {
    // One at a time: the consumer is about to wait, or waiting, when it comes.
    while (taken.load() < i - 1) std::this_thread::yield();
    ASSERT_TRUE(q.TryPush(int{i}));
  }
  consumer.join();
  EXPECT_EQ(timeouts, 0);
}

TEST(BoundedQueue, WaitingConsumerWakesForEachPush) {
  ExpectWaitingConsumerWokenForEachPush<BoundedQueue>();
}

}  // namespace
}  // namespace futils
