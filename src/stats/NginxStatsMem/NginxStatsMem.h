// Per-site user-agent and client statistics: the log workers hand every
// access record's user agent, client address and site id to the aggregator's
// queue without waiting. The aggregator that drains the queue into 10-minute
// slots comes with the statistics subsystem; until it registers, nothing is
// offered. The WAF event counter is counted here by the audit road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/futils/boundedqueue.h"

namespace NginxStatsMem {

struct statsUpdate {
  std::string UserAgent;
  std::string IpStr;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kStatsQueueSize = 50000;

// Creates the aggregator's queue, once per process; later calls do nothing.
void InitStatsAggregator();

// Offers one update without waiting; starts the aggregator when its queue
// does not exist yet. A full queue drops the update and counts it. Before a
// consumer registered, nothing is offered.
void UserAgentStatsThis(std::string_view user_agent, std::string_view ip, std::int64_t service_id);

// The consumer of the queue calls this once it takes items off it (the
// queue is created then). Until a consumer exists the producers offer
// nothing: items no one takes would only fill the queue and then count as
// drops by the million. The diagnostics report such a queue as without
// consumer.
void RegisterConsumer();
bool HasConsumer();

// Updates dropped because the queue was full, since the process started.
std::uint64_t GetDroppedStats();

// The queue (nullptr before InitStatsAggregator), for its consumer, the
// diagnostics and tests.
futils::BoundedQueue<statsUpdate>* StatsQueue();

// Memory-cache key of the WAF event counter: 10-minute slot (Unix seconds)
// -> events.
inline constexpr const char* kModSecCounterKey = "NginxMapModSecCounter";

// Adds one WAF event to the current 10-minute slot, under the counter's
// lock, and stores the map in the memory cache. Called by the syslog
// workers for every audit index line they recognise.
void ModSecCounter();

// The counter map as stored; empty when the cache holds none (or a value of
// another shape).
std::map<std::int64_t, std::int64_t> GetModSecCache();

}  // namespace NginxStatsMem
