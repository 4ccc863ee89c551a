/*
 * These tests drive the statistics queues, the hit aggregator behind them, the WAF event counter
 * and the copies of their maps in the memory cache. Updates go in through the same calls the
 * program uses; results are read back from the queues, from the live maps copied under their
 * locks, or from a saved cache file. Queues, maps and the fake clock are state of the whole
 * process, so a test that sets the clock also resets it. The aggregator has to be started before
 * updates are offered, and a test has to wait for it before it reads the maps.
 */
#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/root.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "support/support.h"

namespace {

// Each test runs in a process of its own: the queues start absent.

TEST(StatsQueues, NothingIsOfferedBeforeAConsumerRegisters) {
  // Ten more than the queue can hold: had these updates been queued, the overflow would show up in
  // the drop counters, which must stay 0 here.
  for (std::size_t i = 0; i < NginxStatsMem::kStatsQueueSize + 10; ++i) {
    NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
    NginxHostsStats::Set("10.0.0.1", 1);
  }
  EXPECT_FALSE(NginxStatsMem::HasConsumer());
  EXPECT_FALSE(NginxHostsStats::HasConsumer());
  EXPECT_EQ(NginxStatsMem::StatsQueue(), nullptr) << "not even created";
  EXPECT_EQ(NginxHostsStats::HostStatsQueue(), nullptr) << "not even created";
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 0u);
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats(), 0u);
}

// Registering creates the queues but starts no aggregator, so the test itself is the consumer and
// can pop exactly what it offered.
TEST(StatsQueues, RegisteredConsumerGetsTheUpdates) {
  ASSERT_EQ(NginxStatsMem::StatsQueue(), nullptr);
  ASSERT_EQ(NginxHostsStats::HostStatsQueue(), nullptr);
  NginxStatsMem::RegisterConsumer();
  NginxHostsStats::RegisterConsumer();
  EXPECT_TRUE(NginxStatsMem::HasConsumer());
  EXPECT_TRUE(NginxHostsStats::HasConsumer());
  NginxStatsMem::UserAgentStatsThis("Mozilla/5.0", "203.0.113.7", 17);
  NginxHostsStats::Set("203.0.113.7", 17);

  auto* q = NginxStatsMem::StatsQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Capacity(), 50000u);
  NginxStatsMem::statsUpdate u;
  ASSERT_TRUE(q->TryPop(u));
  EXPECT_EQ(u.UserAgent, "Mozilla/5.0");
  EXPECT_EQ(u.IpStr, "203.0.113.7");
  EXPECT_EQ(u.ServiceID, 17);

  auto* h = NginxHostsStats::HostStatsQueue();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Capacity(), 50000u);
  NginxHostsStats::hostStatsUpdate hu;
  ASSERT_TRUE(h->TryPop(hu));
  EXPECT_EQ(hu.IpStr, "203.0.113.7");
  EXPECT_EQ(hu.ServiceID, 17);
}

TEST(StatsQueues, FullQueuesCountTheirDrops) {
  NginxStatsMem::RegisterConsumer();
  NginxHostsStats::RegisterConsumer();
  // Fills both queues to the last place without a drop; from here on each further offer is refused
  // and counted, 3 for the first queue and 1 for the second.
  for (std::size_t i = 0; i < NginxStatsMem::kStatsQueueSize; ++i) {
    NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
    NginxHostsStats::Set("10.0.0.1", 1);
  }
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 0u);
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats(), 0u);
  for (int i = 0; i < 3; ++i) NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
  NginxHostsStats::Set("10.0.0.1", 1);
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 3u);
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats(), 1u);
  // Room again once the consumer takes one.
  NginxStatsMem::statsUpdate u;
  // Taking one update frees one place, so the next offer fits. The counter is a running total and
  // stays at 3.
  ASSERT_TRUE(NginxStatsMem::StatsQueue()->TryPop(u));
  NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 3u);
}

}  // namespace

namespace {

using NginxStatsMem::AddressMap;
using NginxStatsMem::ModSecMap;
using NginxStatsMem::UserAgentMap;

using namespace std::chrono_literals;

// The integer division cuts the base down to a midnight UTC: 1800000000 / 86400 is 20833, and
// 20833 * 86400 is 1799971200. Hours, minutes and seconds are then added to a full day, so At(10,
// 4, 59) really is 10:04:59 UTC.
std::chrono::system_clock::time_point At(int h, int m, int s) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(1800000000 / 86400 * 86400 + h * 3600 + m * 60 + s));
}
// The key under which the maps hold a slot: its Unix time in seconds.
std::int64_t Slot(int h, int m) {
  return std::chrono::duration_cast<std::chrono::seconds>(At(h, m, 0).time_since_epoch()).count();
}

// Returns a copy that is made while the lock is held, so the tests can compare it at leisure while
// the aggregator goes on writing.
UserAgentMap UserAgents() {
  std::lock_guard lock(NginxStatsMem::HitAggregatorLock());
  return NginxStatsMem::getCache();
}
AddressMap Addresses() {
  std::lock_guard lock(NginxStatsMem::HitAggregatorLock());
  return NginxStatsMem::getIPCache();
}
// The WAF counter has a lock of its own, apart from the one shared by the two hit maps.
ModSecMap ModSecCounts() {
  std::unique_lock lock(NginxStatsMem::ModSecCounterLock());
  return NginxStatsMem::GetModSecCache();
}

// The sum over all slots, sites and agents. As each update adds one hit for its user agent
// whatever its address, the growth of this sum tells how many updates have been stored.
std::int64_t UserAgentHits() {
  std::int64_t n = 0;
  for (const auto& [slot, sites] : UserAgents()) {
    for (const auto& [site, counts] : sites) {
      for (const auto& [ua, hits] : counts) n += hits;
    }
  }
  return n;
}

// Starts at 10:04:59, the last second that still rounds down to the 10:00 slot; one second later
// the updates fall into 10:10.
class HitAggregator : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    futils::SetNowForTest(At(10, 4, 59));
  }
  void TearDown() override { futils::ResetNowForTest(); }
  testsupport::TempRoot root_;
  // Offers the updates and waits until the aggregator has stored them all.
  void Offer(const std::vector<NginxStatsMem::statsUpdate>& updates) {
    // Taken before the first offer, so that a test can call this more than once and wait for its
    // own updates only.
    const std::int64_t before = UserAgentHits();
    for (const auto& u : updates)
      NginxStatsMem::UserAgentStatsThis(u.UserAgent, u.IpStr, u.ServiceID);
    // The wait also fixes the slot: a test may move the clock only after this returns, because the
    // aggregator reads the time when it takes an update, not when it was offered.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return UserAgentHits() == before + static_cast<std::int64_t>(updates.size()); }));
  }
};

// Every update counts for its user agent; only an address Ip2long takes
// counts for the address map. The slot is the moment the aggregator takes
// the update, rounded to the nearest 10 minutes.
TEST_F(HitAggregator, CountsUserAgentsAndIPv4AddressesPerSlotAndSite) {
  // This must come before the first Offer: without a registered consumer the updates are discarded
  // and the wait would run out.
  NginxStatsMem::InitStatsAggregator();
  EXPECT_TRUE(NginxStatsMem::HasConsumer());
  Offer({
      {"Mozilla/5.0", "192.0.2.1", 7},
      {"Mozilla/5.0", "192.0.2.1", 7},
      {"Mozilla/5.0", "192.0.2.1", 8},  // the same agent on another site
      {"curl/8", "unknown", 7},
      {"curl/8", "2001:db8::1", 7},
      {"curl/8", "not an address", 7},
      {"", "::ffff:192.0.2.2", 7},  // empty agent, IPv4-mapped address
  });
  // Exactly halfway between 10:00 and 10:10, which rounds up.
  futils::SetNowForTest(At(10, 5, 0));
  Offer({{"curl/8", "192.0.2.1", 7}});

  // Of the seven updates at 10:04:59, site 7 gets two Mozilla/5.0, three curl/8 and one empty
  // agent, and site 8 one Mozilla/5.0. The empty agent is a key like the others.
  const UserAgentMap agents{
      {Slot(10, 0), {{7, {{"Mozilla/5.0", 2}, {"curl/8", 3}, {"", 1}}}, {8, {{"Mozilla/5.0", 1}}}}},
      {Slot(10, 10), {{7, {{"curl/8", 1}}}}},
  };
  EXPECT_EQ(UserAgents(), agents);
  const AddressMap addresses{
      {Slot(10, 0), {{7, {{0xC0000201u, 2}, {0xC0000202u, 1}}}, {8, {{0xC0000201u, 1}}}}},
      {Slot(10, 10), {{7, {{0xC0000201u, 1}}}}},
  };
  EXPECT_EQ(Addresses(), addresses);
}

// More than a batch at once: nothing lost between the batch flushes and
// the tick that takes the rest.
TEST_F(HitAggregator, BatchesAndTheTickTakeEverything) {
  NginxStatsMem::InitStatsAggregator();
  // With a batch of 1000 this makes 2 * 1000 + 999 = 2999 updates: two full batches, and a rest
  // one short of a third, which no full batch would flush.
  std::vector<NginxStatsMem::statsUpdate> updates(2 * NginxStatsMem::kStatsBatch + 999,
                                                  {"ua", "10.0.0.1", 1});
  Offer(updates);
  EXPECT_EQ(Addresses().at(Slot(10, 0)).at(1).at(0x0A000001u), 2999);
}

// Like a memory-cache value, a map not stored for 24 hours is gone.
TEST_F(HitAggregator, MapsNotStoredFor24HoursExpire) {
  NginxStatsMem::InitStatsAggregator();
  Offer({{"ua", "10.0.0.1", 1}});
  NginxStatsMem::ModSecCounter();
  // Checks both sides of the limit: after 23:59:59 the maps are still there, and at 24 hours sharp
  // they are gone.
  futils::AdvanceNowForTest(24h - 1s);
  EXPECT_EQ(UserAgents().size(), 1u);
  EXPECT_EQ(ModSecCounts().size(), 1u);
  futils::AdvanceNowForTest(1s);
  EXPECT_TRUE(UserAgents().empty());
  EXPECT_TRUE(Addresses().empty());
  EXPECT_TRUE(ModSecCounts().empty());
}

// The maps reach the cache file with their own expiry, and the first use
// after a start takes them back from the loaded cache.
TEST(HitMapsInTheMemoryCache, SavedWithTheirExpiryAndTakenBackAtFirstUse) {
  testsupport::TempRoot root;
  futils::SetNowForTest(At(10, 0, 0));
  // JSON object keys are strings, so slot, site and address are all written as decimal text.
  // 3221225985 is 0xC0000201, that is 192.0.2.1.
  const nlohmann::json agents = {{std::to_string(Slot(9, 50)), {{"7", {{"Mozilla/5.0", 4}}}}}};
  const nlohmann::json htons = {{std::to_string(Slot(9, 50)), {{"7", {{"3221225985", 4}}}}}};
  // As the cache file loaded at start holds them: stored 2 hours ago.
  CacheMem::SetFor(NginxStatsMem::kUserAgentsKey, agents, 22h);
  CacheMem::SetFor(NginxStatsMem::kHtonsKey, htons, 22h);
  CacheMem::SetFor(NginxStatsMem::kModSecCounterKey, nlohmann::json(ModSecMap{{Slot(9, 50), 3}}),
                   22h);

  // These reads are the first use of the maps in this process, which is why the cache has to be
  // filled before them.
  EXPECT_EQ(UserAgents(), (UserAgentMap{{Slot(9, 50), {{7, {{"Mozilla/5.0", 4}}}}}}));
  EXPECT_EQ(Addresses(), (AddressMap{{Slot(9, 50), {{7, {{3221225985u, 4}}}}}}));
  // The new event has to join the slot taken back from the cache, not start an empty map: 9:50
  // keeps its 3 and 10:00 gets 1.
  NginxStatsMem::ModSecCounter();
  EXPECT_EQ(ModSecCounts(), (ModSecMap{{Slot(9, 50), 3}, {Slot(10, 0), 1}}));

  {
    // Both locks are held across the hand-over and the save, the hit lock first.
    std::lock_guard hits(NginxStatsMem::HitAggregatorLock());
    std::unique_lock modsec(NginxStatsMem::ModSecCounterLock());
    NginxStatsMem::PutMapsInCache();
    CacheMem::SaveCache();
  }
  // A second cache object reads the file, so the checks below see what was written to disk and not
  // what is still in memory.
  CacheMem::ExpiringCache saved(24h, 6h);
  ASSERT_TRUE(saved.LoadFile(root("/var/db/zelmar-core/reverproxy.cache")));
  const auto ua = saved.GetItem(NginxStatsMem::kUserAgentsKey);
  ASSERT_TRUE(ua);
  EXPECT_EQ(*ua->value, agents);
  // The clock has stood at 10:00 throughout, so the hit maps still end 22 hours later, at 08:00
  // the next day. The WAF map was stored again by the count and ends after a full 24 hours.
  EXPECT_EQ(ua->expires, At(10, 0, 0) + 22h) << "not renewed by the save";
  const auto ip = saved.GetItem(NginxStatsMem::kHtonsKey);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip->value, htons);
  const auto modsec = saved.GetItem(NginxStatsMem::kModSecCounterKey);
  ASSERT_TRUE(modsec);
  EXPECT_EQ(modsec->value->get<ModSecMap>(), (ModSecMap{{Slot(9, 50), 3}, {Slot(10, 0), 1}}));
  EXPECT_EQ(modsec->expires, At(10, 0, 0) + 24h) << "renewed by the count";
  futils::ResetNowForTest();
}

// A value of another shape is ignored and the next store replaces it; an
// emptied map leaves the cache.
TEST(HitMapsInTheMemoryCache, ValueOfAnotherShapeIsReplacedAndAnEmptyMapRemoved) {
  testsupport::TempRoot root;
  CacheMem::Set(NginxStatsMem::kUserAgentsKey, nlohmann::json("not a map"));
  // The nesting is right, but the address key is negative and does not fit an unsigned address, so
  // the map reads as empty.
  CacheMem::Set(NginxStatsMem::kHtonsKey, nlohmann::json{{"1", {{"7", {{"-5", 1}}}}}});
  CacheMem::Set(NginxStatsMem::kModSecCounterKey, nlohmann::json("not a map"));
  EXPECT_TRUE(UserAgents().empty());
  EXPECT_TRUE(Addresses().empty()) << "no address is negative";
  EXPECT_TRUE(ModSecCounts().empty());
  // Only the WAF map gets content; the two hit maps stay empty, and so their keys must be gone
  // after the hand-over.
  NginxStatsMem::ModSecCounter();
  {
    std::lock_guard hits(NginxStatsMem::HitAggregatorLock());
    std::unique_lock modsec(NginxStatsMem::ModSecCounterLock());
    NginxStatsMem::PutMapsInCache();
  }
  EXPECT_FALSE(CacheMem::Get(NginxStatsMem::kUserAgentsKey));
  EXPECT_FALSE(CacheMem::Get(NginxStatsMem::kHtonsKey));
  const auto counted = CacheMem::Get(NginxStatsMem::kModSecCounterKey);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->get<ModSecMap>().size(), 1u);
}

}  // namespace

namespace {

TEST(ModSecCounter, CountsEventsOfManyWorkersIntoTheTenMinuteSlot) {
  // 12:14:59 belongs to the 12:10 slot, 12:15:00 to the 12:20 one.
  const auto at = [](int h, int m, int s) {
    return std::chrono::system_clock::time_point(
        std::chrono::seconds(1800000000 / 86400 * 86400 + h * 3600 + m * 60 + s));
  };
  setenv("TZ", "UTC", 1);
  futils::SetNowForTest(at(12, 14, 59));
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([] {
      for (int i = 0; i < 100; ++i) NginxStatsMem::ModSecCounter();
    });
  }
  // Clearing the vector destroys the jthreads, and each destructor joins its thread. All 8 * 100 =
  // 800 events are therefore counted before the clock moves on to the next slot.
  workers.clear();
  futils::SetNowForTest(at(12, 15, 0));
  NginxStatsMem::ModSecCounter();
  const auto slot = [&](int h, int m) {
    return std::chrono::duration_cast<std::chrono::seconds>(at(h, m, 0).time_since_epoch()).count();
  };
  EXPECT_EQ(ModSecCounts(), (ModSecMap{{slot(12, 10), 800}, {slot(12, 20), 1}}));
  futils::ResetNowForTest();
}

}  // namespace
