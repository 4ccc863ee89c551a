// Per-site client-address statistics: the log workers hand every access
// record's client address and site id to the aggregator's queue without
// waiting. The aggregator that drains the queue comes with the statistics
// subsystem; until it registers, nothing is offered.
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
// does not exist yet. A full queue drops the update and counts it. Before a
// consumer registered, nothing is offered.
void Set(std::string_view ip, std::int64_t service_id);

// The consumer of the queue calls this once it takes items off it (the
// queue is created then). Until a consumer exists the producers offer
// nothing: items no one takes would only fill the queue and then count as
// drops by the million. The diagnostics report such a queue as without
// consumer.
void RegisterConsumer();
bool HasConsumer();

// Updates dropped because the queue was full, since the process started.
std::uint64_t GetDroppedHostStats();

// The queue (nullptr before InitHostStatsAggregator), for its consumer, the
// diagnostics and tests.
futils::BoundedQueue<hostStatsUpdate>* HostStatsQueue();

}  // namespace NginxHostsStats
