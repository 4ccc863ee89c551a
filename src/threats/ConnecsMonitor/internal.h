// What the files of the connection monitor share: the live window, the
// flood-block and ASN state, the counters and the stop signal. Not for other
// packages; tests and benchmarks reach the workers' steps through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/futils/boundedqueue.h"
#include "core/futils/elasticpool.h"
#include "core/futils/worker.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"

struct MDB_env;

namespace ConnecsMonitor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr std::chrono::minutes kWindow{10};

struct metricKey {
  std::string IP;
  std::int64_t ServiceID = 0;
  bool operator==(const metricKey&) const = default;
};
struct metricKeyHash {
  std::size_t operator()(const metricKey& k) const noexcept {
    return std::hash<std::string>()(k.IP) * 31u ^ std::hash<std::int64_t>()(k.ServiceID);
  }
};

struct ipMetrics {
  std::int64_t Total = 0;
  std::map<std::int64_t, std::int64_t> StatusMap;
};

using WindowMap = std::unordered_map<metricKey, ipMetrics, metricKeyHash>;

struct windowSnapshot {
  TimePoint Start;
  TimePoint End;
  WindowMap Data;
};

// The live window. The aggregator and the restore write it under the
// exclusive side of `mu`; Stop, the routes and the exporter read it under the
// shared side.
struct LiveWindow {
  std::shared_mutex mu;  // guards data and start
  WindowMap data;
  TimePoint start;
};
LiveWindow& Live();

enum class StatusClass { kNone, kLegit, kIllegit, kServerErr };
StatusClass ClassOf(std::int64_t status);

// A time cut to a whole multiple of 10 minutes since the epoch.
TimePoint TruncateWindow(TimePoint t);

// RFC 3339 in UTC with whole seconds: "2025-03-01T12:10:00Z".
std::string UTCKey(TimePoint t);

// --- the queues, the stop signal and the workers' sleep ---------------------

// The three queues with their drop counts; the window's worker runs the
// aggregator.
futils::Worker<connUpdate>& WindowWorker();
futils::Worker<connUpdate>& FloodWorker();
futils::Worker<connUpdate>& ASNWorker();
// Opens the three queues once (CreateQueues).
std::once_flag& QueuesOnce();

// Wakes the consumers of one queue. Producers pay one atomic load per item;
// a wake-up lost between the check and the wait costs one wait period.
class Waker {
 public:
  void Notify() {
    if (futils::ElasticPool* pool = pool_.load(std::memory_order_acquire)) pool->Notify();
    if (waiters_.load(std::memory_order_relaxed) > 0) cv_.notify_one();
  }
  // The pool of workers of the queue, started or woken by Notify.
  void SetPool(futils::ElasticPool* pool) { pool_.store(pool, std::memory_order_release); }
  void NotifyAll() { cv_.notify_all(); }
  // Sleeps up to `d` unless `ready` already holds.
  template <typename Ready>
  void Wait(std::chrono::milliseconds d, Ready ready) {
    waiters_.fetch_add(1);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, ready);
    waiters_.fetch_sub(1);
  }

 private:
  std::atomic<int> waiters_{0};
  std::atomic<futils::ElasticPool*> pool_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
};

Waker& FloodWaker();
Waker& ASNWaker();
Waker& FlushWaker();

// True once Stop closed the stop channel.
bool Stopping();

// A ticker on the daemon's clock (futils::Now()): Due answers true once per
// period passed, as a ticker that drops the ticks it missed.
class Ticker {
 public:
  Ticker(TimePoint start, Clock::duration period) : next_(start + period), period_(period) {}
  bool Due(TimePoint now) {
    if (now < next_) return false;
    next_ = now + period_;
    return true;
  }

 private:
  TimePoint next_;
  Clock::duration period_;
};

// --- window, aggregator, flusher -------------------------------------------

// Adds one update to the live window (exclusive lock).
void AddUpdate(const connUpdate& u);
// The same for several, under one hold of the lock.
void AddUpdates(std::span<const connUpdate> updates);
windowSnapshot takeSnapshot(TimePoint now);
// False when the flush queue was full and the snapshot was dropped.
bool sendFlush(windowSnapshot snap);
// One pass of the aggregator: closes the window when 10 minutes have passed.
void MaybeClose(TimePoint now);
futils::BoundedQueue<windowSnapshot>& FlushQueue();

// --- the window store --------------------------------------------------------

inline constexpr const char* kStorePath = "/var/db/zelmar-core/connecs-monitor.bolt";
void openBoltDB();
void writeBoltDB(TimePoint start, TimePoint end, const WindowMap& data);
void restoreFromBolt();
// Marks the window of `start` as written to the tables.
void MarkWritten(TimePoint start);
void CloseStore();
// The environment; `mu`'s exclusive side closes it, transactions hold the
// shared side, so a write after the close fails instead of touching freed
// memory.
struct Store {
  std::shared_mutex mu;
  MDB_env* env = nullptr;
  bool closed = false;
};
Store& TheStore();
// The stored form of a window (CBOR) and back.
std::string EncodeWindow(const WindowMap& data);
bool DecodeWindow(std::string_view bytes, WindowMap& out);

// --- tables and roll-ups -----------------------------------------------------

struct serviceAggregate {
  std::int64_t ServiceID = 0;
  std::int64_t TotalRequests = 0;
  std::int64_t UniqueClients = 0;
  std::int64_t CountLegit = 0, CountIllegit = 0, CountServerErr = 0;
  // The 22 statuses in the order of the table's columns.
  std::int64_t Counts[22] = {};
  std::int64_t ClientsLegit = 0, ClientsIllegitOnly = 0, ClientsSrvErrOnly = 0;
};
// The statuses of serviceAggregate::Counts, in order.
extern const std::int64_t kCountedStatuses[22];

std::vector<serviceAggregate> computeServiceAggregates(TimePoint start, TimePoint end,
                                                       const WindowMap& data);
// False when the window reached no table (nothing to write, or no database).
bool writePgDB(TimePoint start, TimePoint end, const WindowMap& data);
void runPgRetention();
void runPgHourlyAggregate();
void runPgDailyAggregate();
// Forgets that the tables were found (tests drop them).
void ResetTableFlags();
// Set once each table was found or created; only the flusher touches them.
struct ReadyTables {
  bool raw = false;
  bool hourly = false;
  bool daily = false;
};
ReadyTables& MonitorTables();

// --- flood blocking and AS numbers -------------------------------------------

struct parsedServiceConfig {
  std::set<std::string> ASNs;
  std::int64_t TTL = 0;
};
struct floodBlockServiceConfig {
  std::int64_t Enable = 0;
  std::vector<std::string> ASNsToblock;
  std::int64_t TTL = 0;
};
// Site id (decimal text) to its entry; a JSON null entry is kept as nullopt.
using floodBlockConfig = std::map<std::string, std::optional<floodBlockServiceConfig>>;

std::optional<floodBlockConfig> loadFloodBlockConfig();
std::optional<parsedServiceConfig> loadServiceConfig(std::int64_t service_id);
void SetDefaultFloodBlockConfig();
// Drops the cached configuration (the reload route).
void ForgetFloodBlockConfig();
// The configuration as JSON ("null" for none).
std::string FloodBlockConfigJSON(const std::optional<floodBlockConfig>& config);

bool isPrivateIP(std::string_view address);
std::string lookupASN(std::string_view address);
std::string lookupASNGeoIP(std::string_view address);
std::string lookupASNDNS(std::string_view address);
void refreshGeoIPState();
void CloseGeoIP();
bool blockViaSocket(std::string_view address, std::string_view ttl);
void processFloodBlock(std::string_view address, std::int64_t service_id, std::int64_t status);
void cleanupFloodCaches();
// The AS number of an address for the next hour.
void CacheASN(const std::string& address, const std::string& asn);
// The address was blocked now: later 444 answers skip it for 8 hours.
void RememberBlock(const std::string& address);
// Empties the ASN cache and the dedup map (tests and benchmarks).
void ResetFloodState();

struct FloodCounters {
  std::atomic<std::uint64_t> blocked{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> dns_fail{0};
};
FloodCounters& Flood();

// Reused curl handles of the flood blocks, each keeping its connection to
// the blocking service (a handle is curl's CURL*, itself a void*).
class BlockClients {
 public:
  // An idle handle, or a new one; nullptr when curl has none.
  void* Take();
  // Keeps the handle for the next block, or cleans it up when enough wait.
  void Give(void* handle);

 private:
  std::mutex mu_;  // guards idle_
  std::vector<void*> idle_;
};
BlockClients& FloodBlockClients();
std::size_t ASNCacheSize();
std::size_t DedupSize();

// The ASN zone when the setting is empty.
inline constexpr const char* kDefaultASNZone = "origin.asn.cymru.com";

// --- ASN metrics -------------------------------------------------------------

struct asnServiceKey {
  std::string ASN;
  std::int64_t ServiceID = 0;
  bool operator<(const asnServiceKey& o) const {
    return ServiceID != o.ServiceID ? ServiceID < o.ServiceID : ASN < o.ASN;
  }
};
struct asnServiceMetrics {
  std::unordered_set<std::string> IPs;
  std::map<std::int64_t, std::unordered_set<std::string>> ByStatus;
  std::map<std::int64_t, std::int64_t> Counts;
  std::int64_t Total = 0;
};
struct ASNTable {
  std::shared_mutex mu;  // guards table and start
  std::map<asnServiceKey, asnServiceMetrics> table;
  TimePoint start;
};
ASNTable& ASNMetrics();
inline constexpr std::size_t kASNAddressCap = 200000;
void recordASNMetric(std::string_view address, std::int64_t service_id, std::int64_t status);
// Empties the table and restarts its window at `now` (the hourly reset).
void ResetASNMetrics(TimePoint now);

// --- exporter ----------------------------------------------------------------

// The exposition text of one scrape.
std::string PrometheusBody();
void startPrometheusServer();
void stopPrometheusServer();
// Stops and starts the exporter on the thread of its jobs, without waiting.
void RestartExporter();
// The exporter started last; a scrape may still be served while the process
// exits.
struct Server;
struct ExporterServer {
  std::mutex mu;  // guards server
  std::shared_ptr<Server> server;
};
ExporterServer& ExporterState();

}  // namespace ConnecsMonitor
