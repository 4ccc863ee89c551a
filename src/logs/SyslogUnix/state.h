// The tables and switches that the listener keeps for the roads it feeds
// (the access-record fan-out reads them for every record) and its counters,
// those of the live road (road.h): before Start, and after Stop until the
// next one, of a fresh one. Start and Reload replace each table whole under
// its own write lock; a reader sees either the old or the new table, never
// a mix.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace SyslogUnix {

// EnableFileBeat, read without a lock.
bool FileBeatEnabled();
// EnableCrowdSec as read (the CrowdSec lines are on only when it is 1).
std::int64_t CrowdSecSwitch();
void SetSwitches(std::int64_t enable_crowdsec, bool enable_filebeat);

// Is the site in the CrowdSec site set (under its read lock).
bool IsCrowdSecSite(std::int64_t site_id);
int CrowdSecSitesCount();
void SetCrowdSecSites(const std::map<std::int64_t, bool>& sites);

// The site's latency threshold in milliseconds; nullopt when the site has
// no entry (0 is an entry: no latency events for that site).
std::optional<std::int64_t> LatencyThreshold(std::int64_t site_id);
int LatencySitesCount();
void SetLatencyEvents(std::map<std::int64_t, std::int64_t> thresholds);

// Tests only: switches off, both tables empty, the latency table not yet
// loaded (as before the listener's first start).
void ResetTablesForTests();

// Unix seconds of the first access record of the road; 0 before it.
std::int64_t FirstEventTime();
// Access records received (nginx_events).
std::int64_t NginxEvents();
// Datagrams dropped because the job queue was full (dropped_messages). The
// readers leave datagrams in the socket while it is full, so none is.
std::int64_t DroppedMessages();
// Milliseconds a reader napped for want of a free place in the job queue,
// summed over the readers: the road held datagrams back in the socket.
std::int64_t HeldBackMs();
// Datagrams dropped because their sender's uid is not allowed.
std::int64_t RefusedDatagrams();
// Datagrams longer than a receive slot, processed cut to its size.
std::int64_t TruncatedDatagrams();

}  // namespace SyslogUnix
