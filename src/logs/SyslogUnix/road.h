// The log road's long-lived state in one object: the listener's life, its
// counters, the tables the access records read, the allow-list of senders,
// the spare datagram copies, the WAF report pool and the limits on its log
// lines. Start builds it (or the first call that needs it before Start
// does); Stop, once the road's threads are joined, destroys it, so that a
// later Start begins with fresh counters. The road's own threads reach it
// through the reference they are started with; other threads (the REST
// routes, tests) through Hold, never per record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/logentry.h"
#include "core/futils/boundedqueue.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/consumers.h"
#include "logs/SyslogUnix/internal.h"
#include "logs/SyslogUnix/ratelimit.h"

namespace SyslogUnix::internal {

class ReportPool;
struct modSecReportJob;

using LatencyMap = boost::unordered_flat_map<std::int64_t, std::int64_t>;

// A worker's own copy of the latency table: every access record looks its
// site up, and a shared lock per record made all workers write one cache
// line. The copy is renewed only when a writer has changed the version.
struct LatencyView {
  std::uint64_t version = 0;
  LatencyMap map;
};

// The tables and switches that the access fan-out reads for every record.
// Start and Reload replace each table whole under its own write lock; a
// reader sees either the old or the new table, never a mix.
class Tables {
 public:
  bool FileBeatEnabled() const { return enable_filebeat_.load(std::memory_order_relaxed); }
  std::int64_t CrowdSecSwitch() const { return enable_crowdsec_.load(std::memory_order_relaxed); }
  void SetSwitches(std::int64_t enable_crowdsec, bool enable_filebeat);

  bool IsCrowdSecSite(std::int64_t site_id) const;
  int CrowdSecSitesCount() const;
  void SetCrowdSecSites(const std::map<std::int64_t, bool>& sites);

  // Looks up through `view`, which it renews when the table changed.
  std::optional<std::int64_t> LatencyThreshold(std::int64_t site_id, LatencyView& view) const;
  int LatencySitesCount() const;
  void SetLatencyEvents(const std::map<std::int64_t, std::int64_t>& thresholds);
  // Loads the thresholds under their write lock unless loaded already; true
  // (and the number of entries) when it loaded them.
  bool LoadLatencyEventsOnce(const std::function<std::map<std::int64_t, std::int64_t>()>& load,
                             int* count);

  // Switches off, both tables empty, the latency table not yet loaded.
  void Reset();

 private:
  std::atomic<std::int64_t> enable_crowdsec_{0};
  std::atomic<bool> enable_filebeat_{false};
  mutable std::shared_mutex crowdsec_mu_;  // guards crowdsec_sites_
  boost::unordered_flat_set<std::int64_t> crowdsec_sites_;
  mutable std::shared_mutex latency_mu_;  // guards latency_ and latency_loaded_
  LatencyMap latency_;
  bool latency_loaded_ = false;
  std::atomic<std::uint64_t> latency_version_{1};
};

// What one worker of the road keeps from datagram to datagram, so that its
// buffers keep their capacity: made when its thread starts and destroyed
// when it ends.
struct Scratch {
  int index = 0;  // the worker's number in panic messages
  job taken;
  nginxtools::LogEntry record;
  std::string repair[2];  // the access text under repair
  ConsumerBatches batches;
  LatencyView latency;
};

// The pages a reader receives datagrams into, mapped apart from the heap:
// a burst touches them all, and after it Release hands them back to the
// system until datagrams touch them again.
class ReceiveArea {
 public:
  explicit ReceiveArea(std::size_t bytes);
  ~ReceiveArea();
  ReceiveArea(const ReceiveArea&) = delete;
  ReceiveArea& operator=(const ReceiveArea&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return bytes_; }
  // The pages read as zeros when touched again.
  void Release();

 private:
  char* data_;
  std::size_t bytes_;
};

// Blocks kept for the readers: enough for a full job queue of the usual
// records.
inline constexpr std::size_t kSpareBlocks = 64;

class Road {
 public:
  Road();
  // Stops the report workers; they finish the queued jobs first.
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  enum class State { kIdle, kStarting, kListening };

  // Apart from each other and the rest: every worker writes the counters
  // for every record, and reads the tables.
  alignas(64) Counters counters;
  alignas(64) Tables tables;
  alignas(64) std::atomic<std::shared_ptr<const boost::unordered_flat_set<uid_t>>> allowed;

  std::mutex life_mu;  // guards state, socket_fd and retired
  std::condition_variable life_cv;
  State state = State::kIdle;
  int socket_fd = -1;              // the socket while the readers may wait on it
  bool retired = false;            // Stop has taken it off: it never starts again
  bool consumers_started = false;  // Start's alone
  std::atomic<bool> stop{false};
  // Set by Start; tests hold a worker with it.
  std::atomic<AuditRoad> audit_road{nullptr};

  futils::BoundedQueue<std::unique_ptr<Block>> spare_blocks{kSpareBlocks};
  std::atomic<int> next_worker{0};

  LineLimit unknown_lines;
  LineLimit undecodable_lines;
  std::atomic<std::int64_t> refused_audit_paths{0};
  std::once_flag alert_hooks;

  // The report pool, made on the first report; nullptr before.
  ReportPool* Reports() const { return reports_.load(std::memory_order_acquire); }
  ReportPool& EnsureReports();

 private:
  std::mutex reports_mu_;  // guards the making of reports_owner_
  std::unique_ptr<ReportPool> reports_owner_;
  std::atomic<ReportPool*> reports_{nullptr};
};

// The live road, made when there is none.
std::shared_ptr<Road> Hold();
// The live road, or null.
std::shared_ptr<Road> Current();
// Takes `road` off as the live one: the next Hold makes a fresh one.
void Retire(const std::shared_ptr<Road>& road);

// The scratch of a thread the road does not own (a REST route, a test, a
// benchmark) for calls into `road`.
Scratch& ForeignScratch(const std::shared_ptr<Road>& road);

// Start with a road of a test's own in place of the audit road.
void Start(AuditRoad audit_road);

// The roads of one datagram, in the worker that took it.
void Process(Road& road, Scratch& scratch, std::string_view data);
void ParseAccess(Road& road, Scratch& scratch, std::string_view datagram);
void ParseError(Road& road, std::string_view text);
void ParseAudit(Road& road, std::string_view text);
void OfferReport(Road& road, modSecReportJob job);
ModSecQueueFigures ReportFigures(const Road& road);
void LogLatency(const Road& road, LatencyView& view, std::string_view text, std::int64_t site_id,
                const nginxtools::LogEntry& record);

}  // namespace SyslogUnix::internal
