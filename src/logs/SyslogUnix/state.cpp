/*
 * Keeps the tables the access records are checked against and passes the public calls on to the
 * live road. Those calls go through Hold, which makes a road when there is none, so they also work
 * before Start. Writers change a table under its lock; the latency table also carries a version,
 * which lets LatencyThreshold answer from the caller's own copy and lock only after a change.
 */
#include "logs/SyslogUnix/state.h"

#include "logs/SyslogUnix/road.h"

namespace SyslogUnix {

namespace internal {

// Two separate stores: a reader may for a moment see one switch new and the other old.
void Tables::SetSwitches(std::int64_t enable_crowdsec, bool enable_filebeat) {
  enable_crowdsec_.store(enable_crowdsec, std::memory_order_relaxed);
  enable_filebeat_.store(enable_filebeat, std::memory_order_relaxed);
}

bool Tables::IsCrowdSecSite(std::int64_t site_id) const {
  std::shared_lock lock(crowdsec_mu_);
  return crowdsec_sites_.contains(site_id);
}
int Tables::CrowdSecSitesCount() const {
  std::shared_lock lock(crowdsec_mu_);
  return static_cast<int>(crowdsec_sites_.size());
}
void Tables::SetCrowdSecSites(const std::map<std::int64_t, bool>& sites) {
  boost::unordered_flat_set<std::int64_t> fresh;
  for (const auto& [id, on] : sites) {
    // Sites mapped to false are left out, so {1: true, 2: false} counts as one site.
    if (on) fresh.insert(id);
  }
  // The new set is built before the lock, so readers wait only for the swap. The old one is freed
  // after the unlock, as `fresh` is declared first and so destroyed last.
  std::unique_lock lock(crowdsec_mu_);
  crowdsec_sites_.swap(fresh);
}

std::optional<std::int64_t> Tables::LatencyThreshold(std::int64_t site_id,
                                                     LatencyView& view) const {
  const std::uint64_t now = latency_version_.load(std::memory_order_acquire);
  // A new view has version 0 and the table starts at 1, so the first lookup copies.
  if (view.version != now) {
    std::shared_lock lock(latency_mu_);
    view.map = latency_;
    // Read again under the lock, because a writer may have come in since `now` was read. Writers
    // raise the version while holding the lock, so this number belongs to the map just copied.
    view.version = latency_version_.load(std::memory_order_relaxed);
  }
  auto it = view.map.find(site_id);
  if (it == view.map.end()) return std::nullopt;
  return it->second;
}
int Tables::LatencySitesCount() const {
  std::shared_lock lock(latency_mu_);
  return static_cast<int>(latency_.size());
}
void Tables::SetLatencyEvents(const std::map<std::int64_t, std::int64_t>& thresholds) {
  LatencyMap fresh(thresholds.begin(), thresholds.end());
  std::unique_lock lock(latency_mu_);
  latency_.swap(fresh);
  latency_loaded_ = true;
  latency_version_.fetch_add(1, std::memory_order_release);
}

bool Tables::LoadLatencyEventsOnce(
    const std::function<std::map<std::int64_t, std::int64_t>()>& load, int* count) {
  // Held while `load` runs, so a second caller waits and then finds the table loaded. `load` must
  // therefore not call back into the latency table. If it throws, the flag stays false and a later
  // call tries again.
  std::unique_lock lock(latency_mu_);
  if (latency_loaded_) return false;
  auto fresh = load();
  latency_ = LatencyMap(fresh.begin(), fresh.end());
  latency_loaded_ = true;
  latency_version_.fetch_add(1, std::memory_order_release);
  *count = static_cast<int>(latency_.size());
  return true;
}

void Tables::Reset() {
  SetSwitches(0, false);
  {
    std::unique_lock lock(crowdsec_mu_);
    crowdsec_sites_.clear();
  }
  std::unique_lock lock(latency_mu_);
  latency_.clear();
  latency_loaded_ = false;
  // Raised, not set back to 1, or a view copied at version 1 would go on using its old map.
  latency_version_.fetch_add(1, std::memory_order_release);
}

}  // namespace internal

bool FileBeatEnabled() { return internal::Hold()->tables.FileBeatEnabled(); }
std::int64_t CrowdSecSwitch() { return internal::Hold()->tables.CrowdSecSwitch(); }
void SetSwitches(std::int64_t enable_crowdsec, bool enable_filebeat) {
  internal::Hold()->tables.SetSwitches(enable_crowdsec, enable_filebeat);
}

bool IsCrowdSecSite(std::int64_t site_id) {
  return internal::Hold()->tables.IsCrowdSecSite(site_id);
}
int CrowdSecSitesCount() { return internal::Hold()->tables.CrowdSecSitesCount(); }
void SetCrowdSecSites(const std::map<std::int64_t, bool>& sites) {
  internal::Hold()->tables.SetCrowdSecSites(sites);
}

std::optional<std::int64_t> LatencyThreshold(std::int64_t site_id) {
  // Keeps the road alive through the lookup, even if it is retired meanwhile.
  const auto road = internal::Hold();
  return road->tables.LatencyThreshold(site_id, internal::ForeignScratch(road).latency);
}
int LatencySitesCount() { return internal::Hold()->tables.LatencySitesCount(); }
void SetLatencyEvents(std::map<std::int64_t, std::int64_t> thresholds) {
  internal::Hold()->tables.SetLatencyEvents(thresholds);
}

void ResetTablesForTests() { internal::Hold()->tables.Reset(); }

std::int64_t FirstEventTime() { return internal::Hold()->counters.first_event.load(); }
std::int64_t NginxEvents() { return internal::Hold()->counters.nginx_events.load(); }
std::int64_t DroppedMessages() { return internal::Hold()->counters.dropped_messages.load(); }
// Whole division drops the remainder: 1999 gives 1.
std::int64_t HeldBackMs() { return internal::Hold()->counters.held_back_us.load() / 1000; }
std::int64_t RefusedDatagrams() { return internal::Hold()->counters.refused.load(); }
std::int64_t TruncatedDatagrams() { return internal::Hold()->counters.truncated.load(); }

}  // namespace SyslogUnix
