#include "logs/SyslogUnix/state.h"

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <shared_mutex>

#include "logs/SyslogUnix/internal.h"

namespace SyslogUnix {
namespace {

std::atomic<std::int64_t> g_enable_crowdsec{0};
std::atomic<bool> g_enable_filebeat{false};

std::shared_mutex g_crowdsec_mu;  // guards g_crowdsec_sites
boost::unordered_flat_set<std::int64_t> g_crowdsec_sites;

using LatencyMap = boost::unordered_flat_map<std::int64_t, std::int64_t>;
std::shared_mutex g_latency_mu;  // guards g_latency and g_latency_loaded
LatencyMap g_latency;
bool g_latency_loaded = false;

// Every access record looks its site up here. A shared lock per record
// makes all workers write one cache line; instead each worker keeps its own
// copy of the table and takes the lock only when a writer has changed the
// version since.
std::atomic<std::uint64_t> g_latency_version{1};

const LatencyMap& LatencyView() {
  struct View {
    std::uint64_t version = 0;
    LatencyMap map;
  };
  thread_local View view;
  const std::uint64_t now = g_latency_version.load(std::memory_order_acquire);
  if (view.version != now) {
    std::shared_lock lock(g_latency_mu);
    view.map = g_latency;
    view.version = g_latency_version.load(std::memory_order_relaxed);
  }
  return view.map;
}

}  // namespace

namespace internal {
Counters g_counters;
std::atomic<AuditRoad> g_audit_road_for_tests{nullptr};
}  // namespace internal

bool FileBeatEnabled() { return g_enable_filebeat.load(std::memory_order_relaxed); }
std::int64_t CrowdSecSwitch() { return g_enable_crowdsec.load(std::memory_order_relaxed); }
void SetSwitches(std::int64_t enable_crowdsec, bool enable_filebeat) {
  g_enable_crowdsec.store(enable_crowdsec, std::memory_order_relaxed);
  g_enable_filebeat.store(enable_filebeat, std::memory_order_relaxed);
}

bool IsCrowdSecSite(std::int64_t site_id) {
  std::shared_lock lock(g_crowdsec_mu);
  return g_crowdsec_sites.contains(site_id);
}
int CrowdSecSitesCount() {
  std::shared_lock lock(g_crowdsec_mu);
  return static_cast<int>(g_crowdsec_sites.size());
}
void SetCrowdSecSites(const std::map<std::int64_t, bool>& sites) {
  boost::unordered_flat_set<std::int64_t> fresh;
  for (const auto& [id, on] : sites) {
    if (on) fresh.insert(id);
  }
  std::unique_lock lock(g_crowdsec_mu);
  g_crowdsec_sites.swap(fresh);
}

std::optional<std::int64_t> LatencyThreshold(std::int64_t site_id) {
  const LatencyMap& map = LatencyView();
  auto it = map.find(site_id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
int LatencySitesCount() {
  std::shared_lock lock(g_latency_mu);
  return static_cast<int>(g_latency.size());
}
void SetLatencyEvents(std::map<std::int64_t, std::int64_t> thresholds) {
  boost::unordered_flat_map<std::int64_t, std::int64_t> fresh(thresholds.begin(), thresholds.end());
  std::unique_lock lock(g_latency_mu);
  g_latency.swap(fresh);
  g_latency_loaded = true;
  g_latency_version.fetch_add(1, std::memory_order_release);
}

void ResetTablesForTests() {
  SetSwitches(0, false);
  {
    std::unique_lock lock(g_crowdsec_mu);
    g_crowdsec_sites.clear();
  }
  std::unique_lock lock(g_latency_mu);
  g_latency.clear();
  g_latency_loaded = false;
  g_latency_version.fetch_add(1, std::memory_order_release);
}

namespace internal {
bool LoadLatencyEventsOnce(const std::function<std::map<std::int64_t, std::int64_t>()>& load,
                           int* count) {
  std::unique_lock lock(g_latency_mu);
  if (g_latency_loaded) return false;
  auto fresh = load();
  g_latency = LatencyMap(fresh.begin(), fresh.end());
  g_latency_loaded = true;
  g_latency_version.fetch_add(1, std::memory_order_release);
  *count = static_cast<int>(g_latency.size());
  return true;
}
}  // namespace internal

std::int64_t FirstEventTime() { return internal::g_counters.first_event.load(); }
std::int64_t NginxEvents() { return internal::g_counters.nginx_events.load(); }
std::int64_t DroppedMessages() { return internal::g_counters.dropped_messages.load(); }
std::int64_t HeldBackMs() { return internal::g_counters.held_back_us.load() / 1000; }
std::int64_t RefusedDatagrams() { return internal::g_counters.refused.load(); }
std::int64_t TruncatedDatagrams() { return internal::g_counters.truncated.load(); }

}  // namespace SyslogUnix
