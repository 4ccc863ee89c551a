#include "threats/ipscan/ipscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test runs in a process of its own: the set starts absent.

TEST(ScanSet, KeepsEachAddressOnceFromManyWriters) {
  EXPECT_THAT(ipscan::ScanTheseIPs(), IsEmpty());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 500; ++i) {
        ipscan::AddToQueue("10.0." + std::to_string(i % 3) + "." + std::to_string(w % 2));
      }
    });
  }
  writers.clear();
  EXPECT_THAT(ipscan::ScanTheseIPs(),
              ElementsAre("10.0.0.0", "10.0.0.1", "10.0.1.0", "10.0.1.1", "10.0.2.0", "10.0.2.1"));
}

TEST(ScanSet, EnsureQueueCreatesAnEmptySetOnce) {
  ipscan::AddToQueue("192.0.2.1");
  ipscan::ensureQueue();
  EXPECT_THAT(ipscan::ScanTheseIPs(), ElementsAre("192.0.2.1"));
}

}  // namespace
