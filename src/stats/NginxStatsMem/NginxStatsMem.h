// Per-site user-agent and client statistics: the log workers hand every
// access record's user agent, client address and site id to the aggregator's
// queue without waiting; the aggregator counts them into 10-minute slots of
// two maps. The WAF event counter is counted here by the audit road. The
// statistics dump writes the closed slots to PostgreSQL and removes them.
//
// The maps live here, under their locks, and reach the general memory cache
// ("NginxMapUserAgents", "NginxMapHtons", "NginxMapModSecCounter") when the
// cache is saved; the first use after start takes them back from it. Like a
// memory-cache value, a map that is not stored for 24 hours expires whole.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/growingqueue.h"

namespace NginxStatsMem {

struct statsUpdate {
  std::string UserAgent;
  std::string IpStr;
  std::int64_t ServiceID = 0;
};

inline constexpr std::size_t kStatsQueueSize = 50000;
inline constexpr std::size_t kStatsBatch = 1000;

// Creates the aggregator's queue and starts the aggregator thread; calls
// while it runs do nothing.
void InitStatsAggregator();
// Stops the aggregator thread (it flushes what it counted) and the thread
// of the background statistics jobs, and joins them; false when one did
// not end within `limit`. Updates still queued stay there, uncounted, as
// at the process's end.
bool StopStatsAggregator(std::chrono::milliseconds limit);

// Offers one update without waiting. A full queue drops the update and
// counts it. Before a consumer registered, nothing is offered.
void UserAgentStatsThis(std::string_view user_agent, std::string_view ip, std::int64_t service_id);
// UserAgentStatsThis for a batch, in one hand-over; leaves `updates` empty.
void UserAgentStatsMany(std::vector<statsUpdate>& updates);

// Counts one update as dropped without offering it: the log road gives the
// statistics nothing while the log writer is behind.
void CountDropped();

// Marks the queue as consumed without starting the aggregator, for tests
// and benchmarks that take the items themselves. Until a consumer exists the
// producers offer nothing: items no one takes would only fill the queue and
// then count as drops by the million. The diagnostics report such a queue
// as without consumer.
void RegisterConsumer();
bool HasConsumer();

// Updates dropped because the queue was full, since the process started.
std::uint64_t GetDroppedStats();

// The queue (nullptr before InitStatsAggregator), for its consumer, the
// diagnostics and tests.
futils::GrowingQueue<statsUpdate>* StatsQueue();

inline constexpr const char* kUserAgentsKey = "NginxMapUserAgents";
inline constexpr const char* kHtonsKey = "NginxMapHtons";
inline constexpr const char* kModSecCounterKey = "NginxMapModSecCounter";

// slot (Unix seconds) -> site id -> user agent -> hits
using UserAgentMap =
    std::map<std::int64_t,
             std::map<std::int64_t, boost::unordered_flat_map<std::string, std::int64_t>>>;
// slot -> site id -> IPv4 address as a number -> hits
using AddressMap =
    std::map<std::int64_t,
             std::map<std::int64_t, boost::unordered_flat_map<std::uint32_t, std::int64_t>>>;
// slot -> WAF events
using ModSecMap = std::map<std::int64_t, std::int64_t>;

// Guards the user-agent and address maps together.
std::mutex& HitAggregatorLock();
// Guards the WAF event counter; always taken exclusively.
std::shared_mutex& ModSecCounterLock();

// The live maps themselves; the caller holds the map's lock. A map not
// stored for 24 hours comes back empty.
UserAgentMap& getCache();
AddressMap& getIPCache();
ModSecMap& GetModSecCache();

// What storing a map into the memory cache does: renews its 24 hours. The
// caller holds the map's lock.
void StoreUserAgents();
void StoreHtons();
void StoreModSec();

// Adds the pending counts to the maps under the hit-aggregator lock and
// stores both.
void flushStatsToCache(const UserAgentMap& user_agents, const AddressMap& addresses);

// Adds one WAF event to the current 10-minute slot, under the counter's
// lock. Called by the syslog workers for every audit index line they
// recognise.
void ModSecCounter();

// Puts the three maps into the general memory cache under their keys, with
// what is left of their 24 hours (an empty map removes its key), so that
// the cache's save writes them. The caller holds both locks, the
// hit-aggregator lock first.
void PutMapsInCache();

}  // namespace NginxStatsMem
