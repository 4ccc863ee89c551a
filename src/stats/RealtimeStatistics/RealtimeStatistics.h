// nginx's traffic-status document on the local status server: the whole
// document for the REST route "/stats" (GlobalStats), and the 5-minute pass
// of the scheduler (and of the flag "nginx-vt") that turns each server
// zone's counters into deltas against a state file per zone and stores them
// in the table nginx_stats (InfraStatistics). Both run in their caller's
// task and hold no state in memory.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/pgpool/pgpool.h"

namespace RealtimeStatistics {

inline constexpr const char* kStatusURL = "http://127.0.0.1:1842/internal-zelmar-status";

struct StatsConnections {
  std::int64_t active = 0, reading = 0, writing = 0, waiting = 0, accepted = 0, handled = 0,
               requests = 0;
};
struct StatsSharedZones {
  std::string name;
  std::int64_t maxSize = 0, usedSize = 0, usedNode = 0;
};
// Answers by class and cache results ("1xx" ... "scarce").
struct StatsResponses {
  std::int64_t r1xx = 0, r2xx = 0, r3xx = 0, r4xx = 0, r5xx = 0, miss = 0, bypass = 0, expired = 0,
               stale = 0, updating = 0, revalidated = 0, hit = 0, scarce = 0;
};
struct StatsMsecs {
  std::vector<std::int64_t> times;
  std::vector<std::int64_t> msecs;
};
struct StatsBuckets {
  std::vector<std::int64_t> msecs;
  std::vector<std::int64_t> counters;
};
// How often each counter wrapped.
struct StatsOverCounts {
  std::uint64_t maxIntegerSize = 0;
  std::int64_t requestCounter = 0, inBytes = 0, outBytes = 0, r1xx = 0, r2xx = 0, r3xx = 0,
               r4xx = 0, r5xx = 0, miss = 0, bypass = 0, expired = 0, stale = 0, updating = 0,
               revalidated = 0, hit = 0, scarce = 0, requestMsecCounter = 0,
               responseMsecCounter = 0;
};
struct StatsServerZone {
  std::int64_t requestCounter = 0, inBytes = 0, outBytes = 0;
  StatsResponses responses;
  std::int64_t requestMsecCounter = 0, requestMsec = 0;
  StatsMsecs requestMsecs;
  StatsBuckets requestBuckets;
  StatsOverCounts overCounts;
};
struct StatsUpstreamZone {
  std::string server;
  std::int64_t requestCounter = 0, inBytes = 0, outBytes = 0;
  StatsResponses responses;
  std::int64_t requestMsecCounter = 0, requestMsec = 0;
  StatsMsecs requestMsecs;
  StatsBuckets requestBuckets;
  std::int64_t responseMsecCounter = 0, responseMsec = 0;
  StatsMsecs responseMsecs;
  StatsBuckets responseBuckets;
  std::int64_t weight = 0, maxFails = 0, failTimeout = 0;
  bool backup = false, down = false;
  StatsOverCounts overCounts;
};
// The document; `empty` marks the record of a failed fetch, whose maps
// encode as null.
struct StatsStatus {
  std::string hostName, moduleVersion, nginxVersion;
  std::int64_t loadMsec = 0, nowMsec = 0;
  StatsConnections connections;
  StatsSharedZones sharedZones;
  std::map<std::string, StatsServerZone> serverZones;
  std::map<std::string, std::vector<StatsUpstreamZone>> upstreamZones;
  bool empty = true;
};

// Decodes a traffic-status document; the error is the decoder's text.
[[nodiscard]] futils::Result<StatsStatus> DecodeStatus(std::string_view body);
// The record as the REST reply writes it, keys in the document's order.
std::string EncodeStatus(const StatsStatus& status);
// The same as a JSON object, for a caller that reshapes it before writing.
nlohmann::ordered_json StatusJson(const StatsStatus& status);
// The "upstreamZones" member of EncodeStatus alone (status not empty).
std::string EncodeUpstreamZones(const StatsStatus& status);

// The whole document; the empty record on any failure (logged).
StatsStatus GlobalStats();

// One sampling pass; see the header comment.
void InfraStatistics();

// Counter name -> value as last seen, one file per zone.
using Counters = std::map<std::string, std::int64_t>;

// The six counters of a zone under their state-file names.
Counters ZoneCounters(const StatsServerZone& zone);
// Per counter: current minus the saved value, 0 for a first sample (saved 0)
// and for a counter that went down.
Counters ZoneDeltas(const Counters& current, const Counters& saved);
// Whether a zone name may name a state file: not "", "." or "..", no "/",
// NUL or control character.
bool ZoneNameUsable(std::string_view zone);

// The decoded state file; empty when it cannot be opened or decoded.
Counters infraStatisticsImport(const std::string& path);
// Replaces the state file whole (temporary file and rename, mode 0644).
[[nodiscard]] futils::Result<> infraStatisticsExportToFile(const std::string& path,
                                                           const Counters& values);

// A usable statistics pool: `pool` when its ping passes, a fresh one after
// a lost connection, an error for any other ping failure.
[[nodiscard]] futils::Result<pgpool::HandlePtr> ensureDBConnection(pgpool::HandlePtr pool);

}  // namespace RealtimeStatistics
