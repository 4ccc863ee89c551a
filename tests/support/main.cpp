// The test programs' main. After the tests, the log road's threads are
// stopped and joined: a consumer still running while the exit handlers
// destroy the statics it reads (the time-zone database, the YAML parser's)
// crashed a test process at its exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Long bounds: a consumer may be compiling its rules, which it finishes
  // before it looks at its stop.
  constexpr auto kLimit = std::chrono::seconds(60);
  (void)NginxLogging::StopLogWriter(kLimit);
  (void)NginxStatsMem::StopStatsAggregator(kLimit);
  (void)NginxHostsStats::StopHostStatsAggregator(kLimit);
  (void)BotNets::StopBotCheckAggregator(kLimit);
  return status;
}
