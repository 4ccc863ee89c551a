/*
 * Checks the offering side of the connection monitor, the bot check and the reputation buffer:
 * what gets into a queue, what is ignored and what counts as a drop. The tests start no workers,
 * so an offered item stays queued until the test pops it itself. Queues and drop counters belong
 * to the whole process and the tests never reset them, so the exact totals hold only for a test
 * that begins in a fresh process.
 */
#include "threats/ConnecsMonitor/ConnecsMonitor.h"

#include <gtest/gtest.h>

#include "threats/BotNets/BotNets.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace {

// Each test runs in a process of its own: the queues start absent.

std::size_t Drain(futils::GrowingQueue<ConnecsMonitor::connUpdate>* q) {
  // Needs a queue that exists: the getters return null before CreateQueues.
  std::size_t n = 0;
  ConnecsMonitor::connUpdate u;
  while (q->TryPop(u)) ++n;
  return n;
}

TEST(ConnecsMonitorRecord, NothingBeforeTheMonitorStarts) {
  ConnecsMonitor::Record("10.0.0.1", 3, 444);
  EXPECT_EQ(ConnecsMonitor::WindowQueue(), nullptr);
  EXPECT_EQ(ConnecsMonitor::GetDroppedWindow(), 0u);
}

TEST(ConnecsMonitorRecord, StatusSelectsTheQueues) {
  ConnecsMonitor::CreateQueues();
  struct Case {
    std::int64_t status;
    std::size_t flood, asn;
  };
  // Only 444 lands in both side queues, while 401 reaches the window alone although it too is a
  // refusal.
  const Case cases[] = {{200, 0, 0}, {401, 0, 0}, {500, 0, 0}, {400, 0, 1},
                        {403, 0, 1}, {404, 0, 1}, {407, 0, 1}, {444, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ConnecsMonitor::Record("10.0.0.1", 3, c.status);
    ConnecsMonitor::connUpdate u;
    ASSERT_TRUE(ConnecsMonitor::WindowQueue()->TryPop(u));
    EXPECT_EQ(u.IP, "10.0.0.1");
    EXPECT_EQ(u.ServiceID, 3);
    EXPECT_EQ(u.Status, c.status);
    // Zero here proves that one Record made one window item. The three drains also leave the
    // queues empty, so the next case counts from zero.
    EXPECT_EQ(Drain(ConnecsMonitor::WindowQueue()), 0u);
    EXPECT_EQ(Drain(ConnecsMonitor::FloodQueue()), c.flood);
    EXPECT_EQ(Drain(ConnecsMonitor::ASNQueue()), c.asn);
  }
}

TEST(ConnecsMonitorRecord, FullQueuesCountWindowAndFloodButNotASN) {
  ConnecsMonitor::CreateQueues();
  EXPECT_EQ(ConnecsMonitor::FloodQueue()->Capacity(), 100000u);
  EXPECT_EQ(ConnecsMonitor::ASNQueue()->Capacity(), 100000u);
  // Each 444 is offered to all three queues, so 100,000 of them fill flood and ASN exactly.
  for (std::size_t i = 0; i < ConnecsMonitor::kFloodQueueSize; ++i) {
    ConnecsMonitor::Record("10.0.0.1", 3, 444);
  }
  // The window queue (50,000) overflowed; flood and ASN are just full.
  EXPECT_EQ(ConnecsMonitor::GetDroppedWindow(), 50000u);
  EXPECT_EQ(ConnecsMonitor::GetDroppedFlood(), 0u);
  // The 444 overflows all three queues, the 404 only window and ASN: window drops rise by two,
  // flood drops by one.
  ConnecsMonitor::Record("10.0.0.1", 3, 444);
  ConnecsMonitor::Record("10.0.0.1", 3, 404);
  EXPECT_EQ(ConnecsMonitor::GetDroppedWindow(), 50002u);
  EXPECT_EQ(ConnecsMonitor::GetDroppedFlood(), 1u);
  // The size has not moved, so the two extra ASN offers were refused although no counter shows it.
  EXPECT_EQ(ConnecsMonitor::ASNQueue()->Size(), 100000u);
}

TEST(BotChecks, NothingIsOfferedBeforeTheAggregatorRegisters) {
  // An offer without a consumer is ignored, not counted as a drop.
  BotNets::CheckBots("Googlebot/2.1", "66.249.66.1", 3);
  EXPECT_FALSE(BotNets::HasConsumer());
  EXPECT_EQ(BotNets::BotCheckQueue(), nullptr);
  EXPECT_EQ(BotNets::GetDroppedBotChecks(), 0u);
}

TEST(BotChecks, EmptyUserAgentIgnoredOthersQueuedFullCounted) {
  BotNets::RegisterConsumer();
  BotNets::CheckBots(" \t", "10.0.0.1", 3);
  EXPECT_EQ(BotNets::BotCheckQueue()->Size(), 0u);
  BotNets::CheckBots("Googlebot/2.1", "66.249.66.1", 3);
  auto* q = BotNets::BotCheckQueue();
  ASSERT_NE(q, nullptr);
  BotNets::botCheck b;
  ASSERT_TRUE(q->TryPop(b));
  EXPECT_EQ(b.UserAgent, "Googlebot/2.1");
  EXPECT_EQ(b.IP, "66.249.66.1");
  EXPECT_EQ(b.ServiceID, 3);
  // The queue was emptied by the pop above, and `<=` runs one time more than its size, hence
  // exactly one drop.
  for (std::size_t i = 0; i <= BotNets::kBotCheckQueueSize; ++i) BotNets::CheckBots("x", "ip", 1);
  EXPECT_EQ(BotNets::GetDroppedBotChecks(), 1u);
}

TEST(ReputationBuffer, OffersVerdictsAndCountsDrops) {
  VerdictIP::AddBuffer("198.51.100.9", "NGINX-403", "curl/8", 0);
  VerdictIP::bufferAdd a;
  ASSERT_TRUE(VerdictIP::BufferQueue().TryPop(a));
  EXPECT_EQ(a.IP, "198.51.100.9");
  EXPECT_EQ(a.Category, "NGINX-403");
  EXPECT_EQ(a.UserAgent, "curl/8");
  EXPECT_EQ(a.Report, 0);
  // Two more than the buffer holds, starting from empty after the pop above.
  for (std::size_t i = 0; i < VerdictIP::kBufferQueueSize + 2; ++i) {
    VerdictIP::AddBuffer("198.51.100.9", "WAF-942100", "", 1);
  }
  EXPECT_EQ(VerdictIP::GetDroppedBuffer(), 2u);
}

}  // namespace
