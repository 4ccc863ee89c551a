// The traffic-status document of the REST route "/reverse-proxy/stats": the
// document without its upstream zones, with the host-to-site map attached.
#pragma once

#include <string>

#include "stats/HostToID/HostToID.h"
#include "stats/RealtimeStatistics/RealtimeStatistics.h"

namespace NginxStatsMem {

struct StatsRoot {
  // Its upstream zones are never encoded; `document.empty` marks the record
  // of a failed fetch, which has no rules either.
  RealtimeStatistics::StatsStatus document;
  HostToID::HostMap rules;
};

// Fetches the document from the local status server without the outgoing
// proxy; the empty record on any failure (logged).
StatsRoot DumStats();

// The record as the route's "Stats" value, compact JSON: "hostName" ...
// "serverZones", then "rules"; the maps of an empty record are null.
std::string EncodeStatsRoot(const StatsRoot& root);

}  // namespace NginxStatsMem
