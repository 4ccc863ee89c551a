/*
 * Checks the pool's limits, idle list and delayed closer against connections that are only counted
 * objects. Each fake connection raises and lowers an atomic counter in its pool, so a test can
 * compare the pool's own statistics with what really exists. Lease plays the driver: it asks Take,
 * and builds a connection when Take answers with an empty slot. Idle time and grace follow the
 * movable futils clock, while the open-limit deadline follows the real steady clock.
 */
#include "storage/dbpool/poolcore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"

namespace dbpool {
namespace {

// A connection that only counts itself, so the limits show without a server.
class FakeConnection : public PooledConnection {
 public:
  explicit FakeConnection(std::atomic<int>& live) : PooledConnection(futils::Now()), live_(live) {
    ++live_;
  }
  ~FakeConnection() override { --live_; }
  bool StillUsable() override { return usable; }
  bool usable = true;

 private:
  std::atomic<int>& live_;
};

// The core with its driver part played by the test.
class FakePool : public PoolCore {
 public:
  using PoolCore::Owned;
  FakePool() : PoolCore("closed") {}
  // The idle connections hold a reference to `live`, a member of this class that is destroyed
  // before the base and its idle list. Emptying the list here lets them count themselves out while
  // the counter still exists.
  ~FakePool() { (void)CloseIdle(); }

  futils::Result<Owned> Lease(std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    auto taken = Take(deadline, "no free connection");
    // An error and a reused connection both pass through. A null pointer means a slot is already
    // reserved, so the new connection below fills it without asking again.
    if (!taken || *taken) return taken;
    return Owned(std::make_unique<FakeConnection>(live));
  }
  void GiveBack(Owned c, bool reusable = true) { Give(std::move(c), reusable); }
  using PoolCore::Abandon;
  using PoolCore::CloseIdle;

  std::atomic<int> live{0};
};

class PoolCoreTest : public ::testing::Test {
 protected:
  // The moved clock is shared by the process; left as it is, it would carry over into the next
  // test.
  void TearDown() override { futils::ResetNowForTest(); }

  // Leases n connections and gives them all back.
  void Cycle(int n) {
    // All n are held at once to force n separate connections; giving each back inside the loop
    // would lease the same one again.
    std::vector<FakePool::Owned> held;
    for (int i = 0; i < n; ++i) {
      auto c = pool_.Lease();
      ASSERT_TRUE(c) << c.error().text();
      held.push_back(std::move(*c));
    }
    for (auto& c : held) pool_.GiveBack(std::move(c));
  }

  FakePool pool_;
};

TEST_F(PoolCoreTest, LoweringALimitClosesTheIdleBeyondIt) {
  struct Case {
    const char* name;
    void (*lower)(PoolCore&);
    int idle_after;
  };
  const Case cases[] = {
      {"open_limit_lowers_idle_limit", [](PoolCore& p) { p.SetMaxOpenConns(2); }, 2},
      {"idle_limit", [](PoolCore& p) { p.SetMaxIdleConns(1); }, 1},
      {"no_idle", [](PoolCore& p) { p.SetMaxIdleConns(0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The open limit goes first: the first case leaves it at 2, and the idle limit of 4 set next
    // would be held down to 2 by it.
    pool_.SetMaxOpenConns(0);
    pool_.SetMaxIdleConns(4);
    Cycle(4);
    ASSERT_EQ(pool_.stats().idle, 4);
    c.lower(pool_);
    EXPECT_EQ(pool_.stats().idle, c.idle_after);
    EXPECT_EQ(pool_.stats().open, c.idle_after);
    // The counter shows that the trimmed connections were destroyed, not merely dropped from the
    // statistics.
    EXPECT_EQ(pool_.live.load(), c.idle_after);
  }
  pool_.SetMaxOpenConns(3);
  pool_.SetMaxIdleConns(5);
  EXPECT_EQ(pool_.limits().max_idle, 3);  // never above the open limit
}

TEST_F(PoolCoreTest, IdleConnectionsPastTheirTimeOrUnusableAreNotHandedOut) {
  pool_.SetMaxIdleConns(2);
  pool_.SetConnMaxIdleTime(std::chrono::seconds(60));
  Cycle(2);
  // One second past the idle limit of 60, without sleeping.
  futils::AdvanceNowForTest(std::chrono::seconds(61));
  auto c = pool_.Lease();
  ASSERT_TRUE(c);
  EXPECT_EQ(pool_.stats().open, 1);  // both idle ones were closed, one new
  EXPECT_EQ(pool_.live.load(), 1);

  static_cast<FakeConnection&>(**c).usable = false;
  pool_.GiveBack(std::move(*c));
  auto next = pool_.Lease();
  ASSERT_TRUE(next);
  EXPECT_TRUE(static_cast<FakeConnection&>(**next).usable);
  // Still one alive: the unusable connection is gone and a new one took its place.
  EXPECT_EQ(pool_.live.load(), 1);

  pool_.GiveBack(std::move(*next), false);  // broken: closed, not kept
  EXPECT_EQ(pool_.stats().open, 0);
  EXPECT_EQ(pool_.live.load(), 0);
}

TEST_F(PoolCoreTest, OpenLimitWaitsUntilTheDeadlineOrAFreedSlot) {
  pool_.SetMaxOpenConns(1);
  auto held = pool_.Lease();
  ASSERT_TRUE(held);
  // A real wait of 50 ms, since the only slot is held and the deadline ignores the test clock.
  auto late = pool_.Lease(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "no free connection");

  // A slot whose connection failed to open is free again.
  std::thread waiter([&] {
    auto c = pool_.Lease();
    ASSERT_TRUE(c);
    pool_.GiveBack(std::move(*c));
  });
  // Destroying the connection alone does not free its slot; only Abandon does, and the waiter has
  // no deadline, so without that call the join would hang. The result is the same whether the
  // waiter starts before or after it.
  held->reset();
  pool_.Abandon();
  waiter.join();
  EXPECT_EQ(pool_.stats().in_use, 0);
}

TEST_F(PoolCoreTest, CloseHandsBackTheIdleAndRefusesLaterLeases) {
  pool_.SetMaxIdleConns(3);
  Cycle(3);
  auto in_use = pool_.Lease();
  ASSERT_TRUE(in_use);
  auto idle = pool_.CloseIdle();
  // Three were idle and one of them was leased again, which leaves two.
  EXPECT_EQ(idle.size(), 2u);
  EXPECT_TRUE(pool_.closed());
  auto refused = pool_.Lease();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "closed");
  pool_.GiveBack(std::move(*in_use));  // closes when it comes back
  EXPECT_EQ(pool_.stats().open, 0);
  // The pool already counts none open, yet the two it handed back live until this vector lets go
  // of them.
  idle.clear();
  EXPECT_EQ(pool_.live.load(), 0);
  EXPECT_TRUE(pool_.CloseIdle().empty());
}

struct Closable {
  std::string file;
  // Atomic because the closer's thread sets it while the test polls it.
  std::atomic<bool> closed{false};
  futils::Result<> Close() {
    closed = true;
    return {};
  }
};

TEST(DelayedCloserTest, ClosesAfterTheGraceOrAtOnceWhenPicked) {
  DelayedCloser<Closable> closer(std::chrono::seconds(30));
  auto a = std::make_shared<Closable>();
  a->file = "/a.db";
  auto b = std::make_shared<Closable>();
  b->file = "/b.db";
  closer.Schedule(a);
  closer.Schedule(b);
  closer.CloseNow([](const Closable& c) { return c.file == "/a.db"; });
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(b->closed);
  // The grace is 30 seconds, so 31 makes `b` due. The closer sleeps at most a second at a time,
  // and the loop below allows about ten.
  futils::AdvanceNowForTest(std::chrono::seconds(31));
  for (int i = 0; i < 1000 && !b->closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(b->closed);
  // There is no fixture here to put the clock back.
  futils::ResetNowForTest();
}

}  // namespace
}  // namespace dbpool
