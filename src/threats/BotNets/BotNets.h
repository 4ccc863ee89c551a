// The crawler check's intake: user agents with their client address and site
// id, offered without waiting to the crawler-check aggregator's queue by the
// log workers. The aggregator that verifies self-declared crawlers, and its
// cleaner, come with the threat-detection subsystem; until the aggregator
// registers, nothing is offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/boundedqueue.h"

namespace BotNets {

// One crawler check waiting for the aggregator.
struct botCheck {
  std::string UserAgent;
  std::string IP;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kBotCheckQueueSize = 50000;

// Creates the aggregator's queue, once per process; later calls do nothing.
void InitBotCheckAggregator();

// Offers one check without waiting; a user agent that is empty after
// trimming is ignored. Starts the aggregator when needed; a full queue drops
// the check and counts it. Before a consumer registered, nothing is offered.
void CheckBots(std::string_view user_agent, std::string_view ip, std::int64_t service_id);

// The consumer of the queue calls this once it takes items off it (the
// queue is created then). Until a consumer exists the producers offer
// nothing: items no one takes would only fill the queue and then count as
// drops by the million. The diagnostics report such a queue as without
// consumer.
void RegisterConsumer();
bool HasConsumer();

// Checks dropped because the queue was full, since the process started.
std::uint64_t GetDroppedBotChecks();

// The queue (nullptr before InitBotCheckAggregator), for the aggregator, the
// diagnostics and tests.
futils::BoundedQueue<botCheck>* BotCheckQueue();

}  // namespace BotNets
