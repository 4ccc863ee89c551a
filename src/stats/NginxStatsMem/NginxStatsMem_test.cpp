#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <gtest/gtest.h>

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
