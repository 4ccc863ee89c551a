/*
 * Counts user agents and client addresses per site and time slot, and WAF events per slot, in maps
 * held in memory. Producers offer updates to a queue; the aggregator thread counts them in private
 * maps and adds these to the shared ones in flushStatsToCache, under one lock. The shared maps are
 * taken back from the memory cache on first use and written to it by PutMapsInCache. A second
 * worker thread runs the jobs given to RunInBackground. Code that adds to a shared map must hold
 * its lock, get it through its accessor and then call the matching Store function.
 */
#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/root.h"
#include "core/futils/slotdrain.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/worker.h"
#include "core/log/log.h"
#include "storage/ipclass/addresses.h"

namespace NginxStatsMem {
namespace {

using Clock = std::chrono::system_clock;

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kLifetime = std::chrono::hours(24);

// The statistics jobs that the dumps start and do not wait for, one after
// the other on one thread.
struct Job {
  // Only the pointer is kept, so the text must outlive the job, as a string literal does.
  const char* name = "";
  std::function<void()> work;
};
constexpr std::size_t kJobsQueued = 16;

// One live map with the moment it was last stored; `loaded` once the
// first use took it back from the memory cache.
template <typename Map>
struct Held {
  Map map;
  // Starts at the epoch: entries added to a map that was never stored count as expired, and the
  // next Live call clears them.
  Clock::time_point stored{};
  bool loaded = false;
};

// The package's state, in one object. Never destroyed: the aggregator task
// runs until the process ends and may flush while static objects are torn
// down, and log workers may offer while the process exits.
struct State {
  futils::Worker<statsUpdate> hits{kStatsQueueSize, kStatsQueueSize / 8};
  futils::Worker<Job> jobs{kJobsQueued, 1};
  std::mutex hit_mu;
  Held<UserAgentMap> user_agents;  // under hit_mu
  Held<AddressMap> htons;          // under hit_mu
  std::shared_mutex modsec_mu;
  Held<ModSecMap> modsec;  // under modsec_mu
};
// Built on first use, which the language makes safe when several threads arrive at once.
State& S() {
  static auto* s = new State();
  return *s;
}

futils::Worker<statsUpdate>& W() { return S().hits; }
futils::Worker<Job>& Jobs() { return S().jobs; }

void JobsLoop(std::stop_token stop) {
  std::vector<Job> jobs;
  // Stop is tested between batches only, so jobs already taken are all run before the thread ends.
  while (!stop.stop_requested()) {
    jobs.clear();
    if (Jobs().Take(jobs, kJobsQueued) == 0) {
      Jobs().Nap(std::chrono::steady_clock::now() + std::chrono::hours(1), stop);
      continue;
    }
    for (Job& job : jobs) {
      // An exception leaving the thread function would end the process; here a failed job costs
      // only itself, and the next one runs.
      try {
        job.work();
      } catch (const std::exception& e) {
        rplog::Error("{} {} failed: {}", futils::GetCalleRuntime(), job.name, e.what());
      }
    }
  }
}

// {"<slot>": {"<site>": {"<key>": hits}}}; the inner key is the user agent
// or the address number.
template <typename Map, typename KeyText>
nlohmann::json SlotsToJson(const Map& slots, KeyText key_text) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [slot, sites] : slots) {
    nlohmann::json& per_slot = j[std::to_string(slot)];
    // Set to an object at once, so that a slot without sites is written as {} and not as null,
    // which SlotsFromJson would refuse.
    per_slot = nlohmann::json::object();
    for (const auto& [site, counts] : sites) {
      nlohmann::json& per_site = per_slot[std::to_string(site)];
      per_site = nlohmann::json::object();
      for (const auto& [key, hits] : counts) per_site[key_text(key)] = hits;
    }
  }
  return j;
}

// Accepts only text that prints back the same, so "007", "+5", "12x" and the empty string are
// refused. `out` is written even then.
bool IsDecimal(const std::string& text, std::int64_t* out) {
  *out = futils::StrToInt64(text);
  return std::to_string(*out) == text;
}

// A value of another shape gives nothing.
template <typename Map, typename KeyOf>
std::optional<Map> SlotsFromJson(const nlohmann::json& j, KeyOf key_of) {
  if (!j.is_object()) return std::nullopt;
  Map slots;
  for (const auto& [slot_text, sites] : j.items()) {
    std::int64_t slot = 0;
    // One bad entry at any level rejects the whole value, so a map is never restored in part.
    if (!IsDecimal(slot_text, &slot) || !sites.is_object()) return std::nullopt;
    auto& per_slot = slots[slot];
    for (const auto& [site_text, counts] : sites.items()) {
      std::int64_t site = 0;
      if (!IsDecimal(site_text, &site) || !counts.is_object()) return std::nullopt;
      auto& per_site = per_slot[site];
      for (const auto& [key_text, hits] : counts.items()) {
        const auto key = key_of(key_text);
        if (!key || !hits.is_number_integer()) return std::nullopt;
        per_site[*key] += hits.template get<std::int64_t>();
      }
    }
  }
  return slots;
}

std::optional<std::string> UserAgentKey(const std::string& text) { return text; }
std::optional<std::uint32_t> AddressKey(const std::string& text) {
  std::int64_t n = 0;
  // The number must fit an IPv4 address: "4294967295" is accepted, "4294967296" is not.
  if (!IsDecimal(text, &n) || n < 0 || n > 0xffffffffLL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<ModSecMap> ModSecFromJson(const nlohmann::json& j) {
  try {
    return j.get<ModSecMap>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Takes the map back from the memory cache once, with the expiry it was
// saved with, and removes the cache's copy: from now on the live map is
// the value. The caller holds the map's lock.
template <typename Map, typename Parse>
void LoadOnce(Held<Map>& held, const char* key, Parse parse) {
  if (held.loaded) return;
  // Set before the cache is read, so a missing or unreadable value is not looked for again and
  // cannot later replace live counts.
  held.loaded = true;
  const auto item = CacheMem::GetItem(key);
  if (!item) return;
  CacheMem::DeleteKey(key);
  if (auto map = parse(*item->value)) {
    held.map = std::move(*map);
    // Turns the expiry back into the time of storing. A value with 5 hours left gets a time 19
    // hours ago and so still expires in 5 hours.
    held.stored = item->expires - kLifetime;
  }
}

template <typename Map>
Map& Live(Held<Map>& held) {
  // Expiry happens on access, with no timer: the first caller after 24 hours without a store finds
  // the map empty.
  if (!held.map.empty() && futils::Now() >= held.stored + kLifetime) held.map.clear();
  return held.map;
}

template <typename Map>
void Put(const Held<Map>& held, const char* key, nlohmann::json value) {
  // A map stored 10 hours ago goes into the cache for 14 more hours, so saving does not extend its
  // life.
  const auto left = held.stored + kLifetime - futils::Now();
  if (held.map.empty() || left <= Clock::duration::zero()) {
    // Removing the key keeps an older copy from coming back at the next start.
    CacheMem::DeleteKey(key);
    return;
  }
  CacheMem::SetFor(key, std::move(value), left);
}

void LoadHits() {
  State& s = S();
  LoadOnce(s.user_agents, kUserAgentsKey,
           [](const nlohmann::json& j) { return SlotsFromJson<UserAgentMap>(j, UserAgentKey); });
  LoadOnce(s.htons, kHtonsKey,
           [](const nlohmann::json& j) { return SlotsFromJson<AddressMap>(j, AddressKey); });
}

void statsAggregatorLoop(std::stop_token stop) {
  // Only this thread touches these two maps, so counting an update needs no lock; the shared lock
  // is taken once per flush.
  UserAgentMap user_agents;
  AddressMap addresses;
  futils::DrainBySlot(
      W(), stop, kStatsBatch, kTick,
      [&](const statsUpdate& update, std::int64_t slot) {
        ++user_agents[slot][update.ServiceID][update.UserAgent];
        // An update whose address is "unknown" or cannot be converted still counts for its user
        // agent.
        if (update.IpStr != "unknown") {
          if (auto ip = ipclass::Ip2long(update.IpStr)) ++addresses[slot][update.ServiceID][*ip];
        }
        return true;
      },
      [&] {
        flushStatsToCache(user_agents, addresses);
        // Cleared after each flush, or the same hits would be added again by the next one.
        user_agents.clear();
        addresses.clear();
      });
}

}  // namespace

void InitStatsAggregator() {
  // Start gives false when the aggregator already runs, and the call then changes nothing.
  if (!W().Start(statsAggregatorLoop, futils::kConsumerNice)) return;
  W().Accept();
  rplog::Info("{} Stats aggregator started (buffer: {}, batch: {})", futils::GetCalleRuntime(),
              kStatsQueueSize, kStatsBatch);
}

bool StopStatsAggregator(std::chrono::milliseconds limit) {
  // The result is kept apart so that the jobs thread is told to stop even when the aggregator
  // missed its limit. The two stops run one after the other, each with the full limit.
  const bool aggregator = W().Stop(limit);
  return Jobs().Stop(limit) && aggregator;
}

// The jobs thread is started by the first call rather than at process start, and each later call
// makes the same request again.
void RunInBackground(const char* name, std::function<void()> work) {
  Jobs().Start(JobsLoop);
  Jobs().Accept();
  Jobs().Offer(Job{name, std::move(work)});
}

void RegisterConsumer() { W().Accept(); }

bool HasConsumer() { return W().Accepting(); }

void UserAgentStatsThis(std::string_view user_agent, std::string_view ip, std::int64_t service_id) {
  // Tested before the strings are copied, so without a consumer a call costs no allocation.
  if (!W().Accepting()) return;
  W().Offer(statsUpdate{std::string(user_agent), std::string(ip), service_id});
}

void UserAgentStatsMany(std::vector<statsUpdate>& updates) { W().OfferMany(updates); }

void CountDropped() { W().CountDropped(); }

std::uint64_t GetDroppedStats() { return W().Dropped(); }

futils::GrowingQueue<statsUpdate>* StatsQueue() { return W().queue(); }

std::mutex& HitAggregatorLock() { return S().hit_mu; }
std::shared_mutex& ModSecCounterLock() { return S().modsec_mu; }

// The reference points at the shared map itself and may be used only while the lock is held. Both
// hit maps are loaded together, since one lock guards them.
UserAgentMap& getCache() {
  LoadHits();
  return Live(S().user_agents);
}

AddressMap& getIPCache() {
  LoadHits();
  return Live(S().htons);
}

ModSecMap& GetModSecCache() {
  LoadOnce(S().modsec, kModSecCounterKey, ModSecFromJson);
  return Live(S().modsec);
}

void StoreUserAgents() { S().user_agents.stored = futils::Now(); }
void StoreHtons() { S().htons.stored = futils::Now(); }
void StoreModSec() { S().modsec.stored = futils::Now(); }

void flushStatsToCache(const UserAgentMap& user_agents, const AddressMap& addresses) {
  // Nothing counted means no store, so a period without traffic does not renew the 24 hours.
  if (user_agents.empty() && addresses.empty()) return;
  std::lock_guard lock(HitAggregatorLock());
  auto& stored_agents = getCache();
  for (const auto& [slot, sites] : user_agents) {
    auto& per_slot = stored_agents[slot];
    for (const auto& [site, counts] : sites) {
      auto& per_site = per_slot[site];
      // Hits are added to what the slot already holds: 5 stored and 3 pending give 8, so several
      // flushes can feed one slot.
      for (const auto& [agent, hits] : counts) per_site[agent] += hits;
    }
  }
  StoreUserAgents();
  auto& stored_addresses = getIPCache();
  for (const auto& [slot, sites] : addresses) {
    auto& per_slot = stored_addresses[slot];
    for (const auto& [site, counts] : sites) {
      auto& per_site = per_slot[site];
      for (const auto& [ip, hits] : counts) per_site[ip] += hits;
    }
  }
  // Both maps are renewed even when only one of them received counts.
  StoreHtons();
}

void ModSecCounter() {
  // Exclusive because the increment may insert a new slot into the map.
  std::unique_lock lock(ModSecCounterLock());
  const std::int64_t slot = futils::RoundToNearest10Minutes(futils::TimeStamp());
  ++GetModSecCache()[slot];
  StoreModSec();
}

void PutMapsInCache() {
  State& s = S();
  // Loading comes first: for a map not used since the start, Put would see it empty and delete the
  // cache's copy before anyone had read it.
  LoadHits();
  LoadOnce(s.modsec, kModSecCounterKey, ModSecFromJson);
  Put(s.user_agents, kUserAgentsKey,
      SlotsToJson(s.user_agents.map,
                  [](const std::string& ua) -> const std::string& { return ua; }));
  Put(s.htons, kHtonsKey,
      SlotsToJson(s.htons.map, [](std::uint32_t ip) { return std::to_string(ip); }));
  // The JSON library writes a map with integer keys as an array of [slot, count] pairs, the form
  // that ModSecFromJson reads back.
  Put(s.modsec, kModSecCounterKey, nlohmann::json(s.modsec.map));
}

}  // namespace NginxStatsMem
