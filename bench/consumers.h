// The real consumers of the queues the log road feeds, started under the
// benchmark's root: the hit and client-address aggregators, the crawler
// check's aggregator, the reputation buffer's drain and the connection
// monitor.
#pragma once

#include "core/futils/lifecycle.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace bench {

// Starts them once; they run for the life of the process.
class Consumers {
 public:
  Consumers() {
    NginxStatsMem::InitStatsAggregator();
    NginxHostsStats::InitHostStatsAggregator();
    BotNets::InitBotCheckAggregator();
    VerdictIP::Start(owner_);
    owner_.StartAll();
    ConnecsMonitor::Start();
  }
  Consumers(const Consumers&) = delete;
  Consumers& operator=(const Consumers&) = delete;

 private:
  futils::Lifecycle owner_;  // the reputation buffer's threads
};

}  // namespace bench
