/*
 * Takes hits from a worker queue, sums them on one aggregator thread and keeps the totals in slots
 * that a cache file can restore. The aggregator counts into a private map without a lock, then
 * merges it into the shared slots under the mutex that the readers, the dump and the save also
 * take. A hit therefore shows in GetCurrent only after its flush. Set offers nothing until the
 * worker accepts.
 */
#include "stats/NginxHostsStats/NginxHostsStats.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>

#include "core/CacheMem/expiring.h"
#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/slotdrain.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/worker.h"
#include "core/log/log.h"
#include "storage/ipclass/addresses.h"

namespace NginxHostsStats {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kBatch = 1000;
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kSlotLifetime = std::chrono::hours(1);

// site id -> IPv4 address -> hits
using SlotMap = std::map<std::int64_t, boost::unordered_flat_map<std::uint32_t, std::int64_t>>;

struct Slot {
  SlotMap sites;
  Clock::time_point expires;  // 1 hour after the last flush into it
};

// The package's state, in one object. Never destroyed: the aggregator task
// runs until the process ends and may flush while static objects are torn
// down, and log workers may offer while the process exits.
struct State {
  futils::Worker<hostStatsUpdate> updates{kHostStatsQueueSize, kHostStatsQueueSize / 8};
  // The host-statistics lock. The flush changes slot maps in place, so
  // every reader holds it too.
  std::mutex mu;
  // Slot (Unix seconds) -> slot; empty optional until the first use loads
  // the cache file.
  std::optional<std::map<std::int64_t, Slot>> slots;
};
State& S() {
  static auto* s = new State();
  return *s;
}

futils::Worker<hostStatsUpdate>& W() { return S().updates; }

// JSON object keys are text, so site ids and addresses become decimal strings: two hits on site 3
// from address number 16909060 give {"3":{"16909060":2}}.
nlohmann::json ToJson(const SlotMap& sites) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [site, addresses] : sites) {
    nlohmann::json& per_site = j[std::to_string(site)];
    // Makes a site without addresses an empty object; left as null it would make FromJson refuse
    // the whole slot.
    per_site = nlohmann::json::object();
    for (const auto& [ip, hits] : addresses) per_site[std::to_string(ip)] = hits;
  }
  return j;
}

// A value of another shape is treated as absent.
std::optional<SlotMap> FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  SlotMap sites;
  for (const auto& [site, addresses] : j.items()) {
    if (!addresses.is_object()) return std::nullopt;
    auto& per_site = sites[futils::StrToInt64(site)];
    for (const auto& [ip, hits] : addresses.items()) {
      if (!hits.is_number_integer()) return std::nullopt;
      per_site[static_cast<std::uint32_t>(futils::StrToInt64(ip))] += hits.get<std::int64_t>();
    }
  }
  return sites;
}

// Holds S().mu.
void LoadLocked() {
  futils::CreateDir(futils::Root("/var/db/zelmar-core"));
  // Comes before the early returns: a missing or unreadable file then leaves an empty map, and
  // LiveSlotsLocked does not try the file again on its next call.
  S().slots.emplace();
  const std::string path = futils::Root(kCacheFile);
  if (!futils::FileExists(path)) return;
  CacheMem::ExpiringCache cache(std::chrono::hours(24), std::chrono::hours(6));
  if (!cache.LoadFile(path)) return;
  for (const auto& item : cache.Items()) {
    const std::int64_t key = futils::StrToInt64(item.key);
    // Takes only keys spelled as SaveCache writes them; text that changes on its way through an
    // integer is skipped, and the other slots still load.
    if (std::to_string(key) != item.key) continue;
    if (auto sites = FromJson(*item.value)) {
      (*S().slots)[key] = Slot{std::move(*sites), item.expires};
    }
  }
}

// Holds S().mu. Drops the slots whose hour has passed: they are invisible from
// that moment on.
std::map<std::int64_t, Slot>& LiveSlotsLocked() {
  if (!S().slots) LoadLocked();
  const auto now = futils::Now();
  std::erase_if(*S().slots, [&](const auto& kv) { return kv.second.expires <= now; });
  return *S().slots;
}

// Adds the pending counts to the shared slots. Expired slots are removed first, so a late hit with
// the same key cannot revive old counts. Each slot touched gets a full new hour for all its sites:
// a flush at 10:07 moves its expiry to 11:07.
void flushHostStatsToCache(const std::map<std::int64_t, SlotMap>& pending) {
  if (pending.empty()) return;
  std::lock_guard lock(S().mu);
  auto& slots = LiveSlotsLocked();
  const auto expires = futils::Now() + kSlotLifetime;
  for (const auto& [key, sites] : pending) {
    Slot& slot = slots[key];
    for (const auto& [site, addresses] : sites) {
      auto& per_site = slot.sites[site];
      for (const auto& [ip, hits] : addresses) per_site[ip] += hits;
    }
    slot.expires = expires;
  }
}

void hostStatsAggregatorLoop(std::stop_token stop) {
  std::map<std::int64_t, SlotMap> pending;
  futils::DrainBySlot(
      W(), stop, kBatch, kTick,
      [&](const hostStatsUpdate& update, std::int64_t slot) {
        if (ipclass::IsIPv6(update.IpStr)) return false;
        const auto ip = ipclass::Ip2long(update.IpStr);
        if (!ip) return false;
        ++pending[slot][update.ServiceID][*ip];
        return true;
      },
      [&] {
        flushHostStatsToCache(pending);
        // Without this the next flush would add the same hits a second time.
        pending.clear();
      });
}

}  // namespace

void InitHostStatsAggregator() {
  if (!W().Start(hostStatsAggregatorLoop, futils::kConsumerNice)) return;
  // Comes after the start, so that producers do not fill a queue nobody drains.
  W().Accept();
  rplog::Info("{} Host stats aggregator started (buffer: {}, batch: {})", futils::GetCalleRuntime(),
              kHostStatsQueueSize, kBatch);
}

bool StopHostStatsAggregator(std::chrono::milliseconds limit) { return W().Stop(limit); }

void RegisterConsumer() { W().Accept(); }

bool HasConsumer() { return W().Accepting(); }

void Set(std::string_view ip, std::int64_t service_id) {
  if (!W().Accepting()) return;
  W().Offer(hostStatsUpdate{std::string(ip), service_id});
}

void SetMany(std::vector<hostStatsUpdate>& updates) { W().OfferMany(updates); }

void CountDropped() { W().CountDropped(); }

std::uint64_t GetDroppedHostStats() { return W().Dropped(); }

futils::GrowingQueue<hostStatsUpdate>* HostStatsQueue() { return W().queue(); }

void to_json(nlohmann::json& j, const StatsCurrent& s) {
  j = nlohmann::json{{"numberOfSites", s.NumberOfSites},
                     {"totalQuery", s.TotalQuery},
                     {"numberOfClient", s.NumberofClient}};
}

// Reloads even when slots are in memory, so hits flushed since the last save are lost.
void Init() {
  std::lock_guard lock(S().mu);
  LoadLocked();
}

StatsCurrent GetCurrent() {
  const std::int64_t current = futils::RoundToNearest10Minutes(futils::TimeStamp());
  StatsCurrent s;
  std::lock_guard lock(S().mu);
  auto& slots = LiveSlotsLocked();
  auto it = slots.find(current);
  if (it == slots.end()) return s;
  for (const auto& [site, addresses] : it->second.sites) {
    if (addresses.empty()) continue;
    ++s.NumberOfSites;
    // An address counts once per site: 2 hits on site 3 and 3 on site 5 from one address give 2
    // sites, 5 queries and 2 clients.
    s.NumberofClient += static_cast<std::int64_t>(addresses.size());
    for (const auto& [ip, hits] : addresses) s.TotalQuery += hits;
  }
  return s;
}

void Dump() {
  const std::int64_t current = futils::RoundToNearest10Minutes(futils::TimeStamp());
  std::lock_guard lock(S().mu);
  // Hits the aggregator has not flushed yet are untouched, and their flush can create a removed
  // slot again.
  std::erase_if(LiveSlotsLocked(), [&](const auto& kv) { return kv.first != current; });
}

void SaveCache() {
  std::lock_guard lock(S().mu);
  // Slots that were never loaded must not be saved, or an empty cache would replace the file's
  // contents.
  if (!S().slots) return;
  CacheMem::ExpiringCache cache(std::chrono::hours(24), std::chrono::hours(6));
  const auto now = futils::Now();
  for (const auto& [key, slot] : *S().slots) {
    // Saves the lifetime left, not a new hour: a slot flushed at 10:07 and saved at 10:30 gets 37
    // minutes. The expiry test is needed because this loop bypasses LiveSlotsLocked.
    if (slot.expires > now) cache.Set(std::to_string(key), ToJson(slot.sites), slot.expires - now);
  }
  futils::CreateDir(futils::Root("/var/db/zelmar-core"));
  if (auto saved = cache.SaveFile(futils::Root(kCacheFile)); !saved) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), saved.error().text());
  }
}

}  // namespace NginxHostsStats
