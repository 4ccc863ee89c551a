// Per-site client-address statistics: the log workers hand every access
// record's client address and site id to the aggregator's queue without
// waiting. The aggregator that drains the queue comes with the statistics
// subsystem; until then the queue only fills up to its bound and counts what
// it cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/boundedqueue.h"

namespace NginxHostsStats {

struct hostStatsUpdate {
  std::string IpStr;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kHostStatsQueueSize = 50000;

// Creates the aggregator's queue, once per process; later calls do nothing.
void InitHostStatsAggregator();

// Offers one update without waiting; starts the aggregator when its queue
// does not exist yet. A full queue drops the update and counts it.
void Set(std::string_view ip, std::int64_t service_id);

// Updates dropped because the queue was full, since the process started.
std::uint64_t GetDroppedHostStats();

// The queue (nullptr before InitHostStatsAggregator), for its consumer, the
// diagnostics and tests.
futils::BoundedQueue<hostStatsUpdate>* HostStatsQueue();

}  // namespace NginxHostsStats
