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

namespace {

// Each test runs in a process of its own: the queues start absent.

TEST(StatsQueues, NothingIsOfferedBeforeAConsumerRegisters) {
  NginxStatsMem::InitStatsAggregator();
  for (std::size_t i = 0; i < NginxStatsMem::kStatsQueueSize + 10; ++i) {
    NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
    NginxHostsStats::Set("10.0.0.1", 1);
  }
  EXPECT_FALSE(NginxStatsMem::HasConsumer());
  EXPECT_FALSE(NginxHostsStats::HasConsumer());
  EXPECT_EQ(NginxStatsMem::StatsQueue()->Size(), 0u);
  EXPECT_EQ(NginxHostsStats::HostStatsQueue(), nullptr) << "not even created";
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 0u);
  EXPECT_EQ(NginxHostsStats::GetDroppedHostStats(), 0u);
}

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
  ASSERT_TRUE(NginxStatsMem::StatsQueue()->TryPop(u));
  NginxStatsMem::UserAgentStatsThis("ua", "10.0.0.1", 1);
  EXPECT_EQ(NginxStatsMem::GetDroppedStats(), 3u);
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
  workers.clear();
  futils::SetNowForTest(at(12, 15, 0));
  NginxStatsMem::ModSecCounter();
  const auto slot = [&](int h, int m) {
    return std::chrono::duration_cast<std::chrono::seconds>(at(h, m, 0).time_since_epoch()).count();
  };
  EXPECT_EQ(NginxStatsMem::GetModSecCache(),
            (std::map<std::int64_t, std::int64_t>{{slot(12, 10), 800}, {slot(12, 20), 1}}));
  futils::ResetNowForTest();
}

TEST(ModSecCounter, ValueOfAnotherShapeIsReplaced) {
  CacheMem::Set(NginxStatsMem::kModSecCounterKey, nlohmann::json("not a map"));
  EXPECT_TRUE(NginxStatsMem::GetModSecCache().empty());
  NginxStatsMem::ModSecCounter();
  const auto counts = NginxStatsMem::GetModSecCache();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.begin()->second, 1);
}

}  // namespace
