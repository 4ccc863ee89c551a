// Per-site client-address statistics: the log workers hand every access
// record's client address and site id to the aggregator's queue without
// waiting; the aggregator counts the IPv4 hits per 10-minute slot, site and
// address. Slots live 1 hour after their last update and are kept across a
// restart in a cache file. The table rows of the closed slots are written
// by the statistics dump of the hit aggregator, not here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/growingqueue.h"

namespace NginxHostsStats {

struct hostStatsUpdate {
  std::string IpStr;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kHostStatsQueueSize = 50000;

// Creates the aggregator's queue and starts the aggregator thread; calls
// while it runs do nothing.
void InitHostStatsAggregator();
// Stops the aggregator thread (it flushes what it counted) and joins it;
// false when it did not end within `limit`. Updates still queued stay
// there, uncounted, as at the process's end.
bool StopHostStatsAggregator(std::chrono::milliseconds limit);

// Offers one update without waiting. A full queue drops the update and
// counts it. Before a consumer registered, nothing is offered.
void Set(std::string_view ip, std::int64_t service_id);
// Set for a batch, in one hand-over; leaves `updates` empty.
void SetMany(std::vector<hostStatsUpdate>& updates);

// The consumer of the queue calls this once it takes items off it (the
// queue is created then). Until a consumer exists the producers offer
// nothing: items no one takes would only fill the queue and then count as
// drops by the million. The diagnostics report such a queue as without
// consumer.
void RegisterConsumer();
bool HasConsumer();

// Updates dropped because the queue was full, since the process started.
std::uint64_t GetDroppedHostStats();
// Counts one update as dropped without offering it: the log road gives the
// statistics nothing while the log writer is behind.
void CountDropped();

// The queue (nullptr before InitHostStatsAggregator), for its consumer, the
// diagnostics and tests.
futils::GrowingQueue<hostStatsUpdate>* HostStatsQueue();

inline constexpr const char* kCacheFile = "/var/db/zelmar-core/NginxHostsStats.cache";

// The figures of one slot.
struct StatsCurrent {
  std::int64_t NumberOfSites = 0;   // sites with a hit
  std::int64_t TotalQuery = 0;      // all hits
  std::int64_t NumberofClient = 0;  // site-and-address pairs
};
// {"numberOfSites":..,"totalQuery":..,"numberOfClient":..}
void to_json(nlohmann::json& j, const StatsCurrent& s);

// Replaces the slots with those of the cache file (none when it is missing
// or does not load). Slots keep the expiry they were saved with.
void Init();

// The figures of the slot in progress (the nearest 10-minute boundary).
StatsCurrent GetCurrent();

// Deletes every slot but the one in progress.
void Dump();

// Writes the slots to the cache file, replacing it; errors are logged.
void SaveCache();

}  // namespace NginxHostsStats
