#include "stats/NginxStatsMem/NginxStatsMem.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/root.h"
#include "core/futils/slotdrain.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "storage/ipclass/addresses.h"

namespace NginxStatsMem {
namespace {

using Clock = std::chrono::system_clock;

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kLifetime = std::chrono::hours(24);

// Created once and kept for the life of the process: workers may hold it
// while the process exits.
std::atomic<futils::GrowingQueue<statsUpdate>*> g_queue{nullptr};
std::once_flag g_queue_once;
std::once_flag g_task_once;
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<bool> g_consumer{false};

// One live map with the moment it was last stored; `loaded` once the
// first use took it back from the memory cache.
template <typename Map>
struct Held {
  Map map;
  Clock::time_point stored{};
  bool loaded = false;
};

// Never destroyed: the aggregator task runs until the process ends and may
// flush while static objects are torn down.
struct State {
  std::mutex hit_mu;
  Held<UserAgentMap> user_agents;  // under hit_mu
  Held<AddressMap> htons;          // under hit_mu
  std::shared_mutex modsec_mu;
  Held<ModSecMap> modsec;  // under modsec_mu
};
State& S() {
  static auto* s = new State();
  return *s;
}

void CreateQueue() {
  std::call_once(g_queue_once, [] {
    g_queue.store(new futils::GrowingQueue<statsUpdate>(kStatsQueueSize),
                  std::memory_order_release);
  });
}

// {"<slot>": {"<site>": {"<key>": hits}}}; the inner key is the user agent
// or the address number.
template <typename Map, typename KeyText>
nlohmann::json SlotsToJson(const Map& slots, KeyText key_text) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [slot, sites] : slots) {
    nlohmann::json& per_slot = j[std::to_string(slot)];
    per_slot = nlohmann::json::object();
    for (const auto& [site, counts] : sites) {
      nlohmann::json& per_site = per_slot[std::to_string(site)];
      per_site = nlohmann::json::object();
      for (const auto& [key, hits] : counts) per_site[key_text(key)] = hits;
    }
  }
  return j;
}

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
  held.loaded = true;
  const auto item = CacheMem::GetItem(key);
  if (!item) return;
  CacheMem::DeleteKey(key);
  if (auto map = parse(*item->value)) {
    held.map = std::move(*map);
    held.stored = item->expires - kLifetime;
  }
}

template <typename Map>
Map& Live(Held<Map>& held) {
  if (!held.map.empty() && futils::Now() >= held.stored + kLifetime) held.map.clear();
  return held.map;
}

template <typename Map>
void Put(const Held<Map>& held, const char* key, nlohmann::json value) {
  const auto left = held.stored + kLifetime - futils::Now();
  if (held.map.empty() || left <= Clock::duration::zero()) {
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

void statsAggregatorLoop(futils::GrowingQueue<statsUpdate>* queue) {
  UserAgentMap user_agents;
  AddressMap addresses;
  futils::DrainBySlot(
      *queue, kStatsBatch, kTick,
      [&](const statsUpdate& update, std::int64_t slot) {
        ++user_agents[slot][update.ServiceID][update.UserAgent];
        if (update.IpStr != "unknown") {
          if (auto ip = ipclass::Ip2long(update.IpStr)) ++addresses[slot][update.ServiceID][*ip];
        }
        return true;
      },
      [&] {
        flushStatsToCache(user_agents, addresses);
        user_agents.clear();
        addresses.clear();
      });
}

}  // namespace

void InitStatsAggregator() {
  CreateQueue();
  std::call_once(g_task_once, [] {
    std::thread([queue = g_queue.load(std::memory_order_acquire)] {
      futils::AdjustThreadPriority(futils::kConsumerNice);
      statsAggregatorLoop(queue);
    }).detach();
    g_consumer.store(true, std::memory_order_relaxed);
    rplog::Info("{} Stats aggregator started (buffer: {}, batch: {})", futils::GetCalleRuntime(),
                kStatsQueueSize, kStatsBatch);
  });
}

void RegisterConsumer() {
  CreateQueue();
  g_consumer.store(true, std::memory_order_relaxed);
}

bool HasConsumer() { return g_consumer.load(std::memory_order_relaxed); }

void UserAgentStatsThis(std::string_view user_agent, std::string_view ip, std::int64_t service_id) {
  if (!g_consumer.load(std::memory_order_relaxed)) return;
  auto* queue = g_queue.load(std::memory_order_acquire);
  if (queue == nullptr) {
    InitStatsAggregator();
    queue = g_queue.load(std::memory_order_acquire);
  }
  if (!queue->TryPush(statsUpdate{std::string(user_agent), std::string(ip), service_id})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void UserAgentStatsMany(std::vector<statsUpdate>& updates) {
  if (g_consumer.load(std::memory_order_relaxed) && !updates.empty()) {
    auto* queue = g_queue.load(std::memory_order_acquire);
    if (queue == nullptr) {
      InitStatsAggregator();
      queue = g_queue.load(std::memory_order_acquire);
    }
    const std::size_t taken = queue->TryPushMany(updates.begin(), updates.end());
    if (taken < updates.size()) {
      g_dropped.fetch_add(updates.size() - taken, std::memory_order_relaxed);
    }
  }
  updates.clear();
}

void CountDropped() {
  if (g_consumer.load(std::memory_order_relaxed)) g_dropped.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t GetDroppedStats() { return g_dropped.load(std::memory_order_relaxed); }

futils::GrowingQueue<statsUpdate>* StatsQueue() { return g_queue.load(std::memory_order_acquire); }

std::mutex& HitAggregatorLock() { return S().hit_mu; }
std::shared_mutex& ModSecCounterLock() { return S().modsec_mu; }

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
  if (user_agents.empty() && addresses.empty()) return;
  std::lock_guard lock(HitAggregatorLock());
  auto& stored_agents = getCache();
  for (const auto& [slot, sites] : user_agents) {
    auto& per_slot = stored_agents[slot];
    for (const auto& [site, counts] : sites) {
      auto& per_site = per_slot[site];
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
  StoreHtons();
}

void ModSecCounter() {
  std::unique_lock lock(ModSecCounterLock());
  const std::int64_t slot = futils::RoundToNearest10Minutes(futils::TimeStamp());
  ++GetModSecCache()[slot];
  StoreModSec();
}

void PutMapsInCache() {
  State& s = S();
  LoadHits();
  LoadOnce(s.modsec, kModSecCounterKey, ModSecFromJson);
  Put(s.user_agents, kUserAgentsKey,
      SlotsToJson(s.user_agents.map,
                  [](const std::string& ua) -> const std::string& { return ua; }));
  Put(s.htons, kHtonsKey,
      SlotsToJson(s.htons.map, [](std::uint32_t ip) { return std::to_string(ip); }));
  Put(s.modsec, kModSecCounterKey, nlohmann::json(s.modsec.map));
}

}  // namespace NginxStatsMem
