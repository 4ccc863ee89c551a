// The statistics tables of the hit aggregator: the batch writers of the
// realtime tables, today's counts, the hand-over of the day's client
// addresses to the scan set, and the daily folding of the past days into
// hourly rows. Every write of a table is one transaction: a failure loses
// nothing and stores nothing twice.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "storage/pgpool/pgpool.h"

namespace NginxStatsMem {

// Where the day's client addresses go: the scan set of the address
// lookups, which lies above statistics. The daemon fills it.
inline futils::Hook<void(std::string_view)> AddToScanSet{"ipscan.AddToQueue",
                                                         [](std::string_view) {}};

// Runs `work` on the thread of the statistics jobs, after those queued
// before it, without waiting for it; what it throws is logged with `name`.
// StopStatsAggregator joins the thread.
void RunInBackground(const char* name, std::function<void()> work);

struct UserAgentRow {
  std::int64_t ZDate = 0;   // the slot, Unix seconds (written as local time)
  std::string ZDateString;  // the hour of a folded row
  std::string UserAgent;
  std::int64_t ServiceID = 0;
  std::int64_t Hits = 0;
  std::int64_t UserAgentID = 0;
};

struct IPHtonRow {
  std::int64_t ZDate = 0;
  std::string ZDateString;
  std::uint32_t Hton = 0;
  std::int64_t ServiceID = 0;
  std::int64_t Hits = 0;
};

// COPY into useragents_realtime / hotstinfos_realtime in one transaction.
// User agents over 512 bytes are left out (logged); invalid UTF-8 is
// replaced and NUL removed.
[[nodiscard]] futils::Result<> bulkInsert(const std::vector<UserAgentRow>& rows);
[[nodiscard]] futils::Result<> bulkInsertHtons(const std::vector<IPHtonRow>& rows);

// Write every slot but `current`, one batch each, and remove the slots
// written (or empty); a slot whose write fails stays for the next run.
// `slots` is the caller's own: the dumps hand over the closed slots taken
// out of the live maps. True when a slot was removed.
bool WriteUserAgentSlots(UserAgentMap& slots, std::int64_t current);
bool WriteAddressSlots(AddressMap& slots, std::int64_t current);
// The same for the WAF events, one INSERT per slot; `stored` runs after
// each slot removed.
void WriteModSecSlots(ModSecMap& slots, std::int64_t current, const std::function<void()>& stored);

// The 5-minute dump of the live maps: user agents (when two or more slots
// exist), then addresses and WAF events, then today's counts in a task of
// their own.
void DumpUserAgentsPerSite();
void DumpIPsPerSite();
void DumpModSec();

// Today's counts (settings NginxUserAgentsToday, ...), the day's addresses
// to the scan set and the day's user agents to the dictionary.
void UseAgentsToday();
std::vector<std::string> countOfUsersAgentsToday();
std::vector<std::string> countOfHtonsToday();
void countofModSecToday(const pgpool::HandlePtr& ro);

// The daily folding of every day but today (futils::Now's local date).
void UserAgentCompressDays();
void htonCompressDays(const pgpool::HandlePtr& db);
void modSecCompressDays(const pgpool::HandlePtr& db);

}  // namespace NginxStatsMem
