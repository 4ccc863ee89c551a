// The live window, its aggregator and flusher, and the monitor's start and
// stop.
#include <date/date.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

constexpr std::size_t kFlushQueueSize = 3;
constexpr std::size_t kFloodWorkers = 64;
constexpr std::size_t kASNWorkers = 32;
// How long an idle worker sleeps before it looks at its clock again; the
// tickers run on futils::Now(), which tests move.
constexpr std::chrono::milliseconds kIdleWait{1000};
// How long the window's aggregator naps before it looks at its queue again.
constexpr std::chrono::milliseconds kAggregatorNap{50};
// Items waiting before a sleeping flood-block or ASN worker is woken ahead
// of its next look.
constexpr std::size_t kWorkerWakeAt = 256;

// The body of a worker thread: runs `loop`, logging a throw and starting it
// again until the monitor stops.
std::function<void(std::stop_token)> Guarded(std::string name,
                                             std::function<void(std::stop_token)> loop) {
  return [name = std::move(name), loop = std::move(loop)](std::stop_token stop) {
    while (!Stopping() && !stop.stop_requested()) {
      try {
        loop(stop);
        return;
      } catch (const std::exception& e) {
        rplog::Error("ConnecsMonitor: {} failed: {}", name, e.what());
      } catch (...) {
        rplog::Error("ConnecsMonitor: {} failed", name);
      }
    }
  };
}

// The exporter's starts and restarts run one after another on one thread; a
// restart asked while another waits is covered by that one.
enum class ExporterJob { kStart, kRestart };

// The monitor's queues, threads, lifecycle and tables, in one object. Never
// destroyed: log workers may offer while the process exits, and a thread
// the stop could not join stays owned. The window's aggregator naps between
// looks at its queue; a wake-up per request would cost the log road more
// than the count, so it is woken only when the queue fills. The flood-block
// and ASN pools are woken per item through their Wakers.
struct Monitor {
  futils::Worker<connUpdate> window{kWindowQueueSize, kWindowQueueSize / 8};
  futils::Worker<connUpdate> flood{kFloodQueueSize, kFloodQueueSize};
  futils::Worker<connUpdate> asn{kASNQueueSize, kASNQueueSize};
  std::once_flag queues_once;
  std::atomic<bool> stopping{false};
  std::once_flag start_once;
  // A stop that comes while the start is still opening the store waits for
  // it, so it never closes the store under the start's own transaction.
  std::mutex lifecycle;
  // The worker threads but the aggregator's (the window worker owns it) and
  // the pools'.
  std::deque<futils::OwnedThread> threads;
  futils::Worker<ExporterJob> exporter_jobs{1, 1};
  futils::ElasticPool* flood_pool = nullptr;
  futils::ElasticPool* asn_pool = nullptr;
  Waker flood_waker, asn_waker, flush_waker;
  LiveWindow live;
  // The rest of the package's long-lived parts.
  futils::BoundedQueue<windowSnapshot> flush_queue{kFlushQueueSize};
  ASNTable asn_table;
  FloodCounters flood_counters;
  BlockClients block_clients;
  ReadyTables tables;
  ExporterServer exporter;
  Store store;
};
Monitor& M() {
  static auto* m = new Monitor();
  return *m;
}

std::deque<futils::OwnedThread>& Threads() { return M().threads; }

// Runs a worker loop on a thread of its own until the monitor stops.
void Spawn(std::string name, std::function<void(std::stop_token)> loop) {
  Threads().emplace_back().Start(Guarded(std::move(name), std::move(loop)), futils::kConsumerNice);
}

// How long the stop waits for the workers in all; the caller bounds the
// whole stop too.
constexpr std::chrono::milliseconds kJoinWait{1000};

futils::Worker<ExporterJob>& ExporterJobs() { return M().exporter_jobs; }

void ExporterLoop(std::stop_token stop) {
  std::vector<ExporterJob> jobs;
  while (!stop.stop_requested()) {
    jobs.clear();
    if (ExporterJobs().Take(jobs, 1) == 0) {
      ExporterJobs().Nap(std::chrono::steady_clock::now() + std::chrono::hours(1), stop);
      continue;
    }
    if (jobs.front() == ExporterJob::kRestart) stopPrometheusServer();
    startPrometheusServer();
  }
}

void RunExporterJob(ExporterJob job) {
  ExporterJobs().Start(ExporterLoop);
  ExporterJobs().Accept();
  ExporterJobs().Offer(ExporterJob(job));
}

// Requests counted under one hold of the window's lock.
constexpr std::size_t kAddBatch = 256;

void aggregatorLoop(TimePoint started, std::stop_token stop) {
  Ticker tick(started, kWindow);
  futils::Worker<connUpdate>& window = WindowWorker();
  std::vector<connUpdate> batch;
  batch.reserve(kAddBatch);
  while (!Stopping() && !stop.stop_requested()) {
    batch.clear();
    if (window.Take(batch, kAddBatch) > 0) {
      MaybeClose(futils::Now());
      AddUpdates(batch);
      continue;
    }
    if (const auto now = futils::Now(); tick.Due(now)) MaybeClose(now);
    // Idle, it looks at the window's end once a second, not at every nap.
    const auto now = std::chrono::steady_clock::now();
    window.Nap(now + kAggregatorNap, stop, now + std::chrono::seconds(1));
  }
}

void flusherLoop(TimePoint started) {
  Ticker retention(started, std::chrono::hours(1));
  Ticker hourly(started, kWindow);
  Ticker daily(started, std::chrono::hours(1));
  windowSnapshot snap;
  while (!Stopping()) {
    if (FlushQueue().TryPop(snap)) {
      writeBoltDB(snap.Start, snap.End, snap.Data);
      if (writePgDB(snap.Start, snap.End, snap.Data)) MarkWritten(snap.Start);
      snap = windowSnapshot{};
      continue;
    }
    const auto t = futils::Now();
    if (retention.Due(t)) runPgRetention();
    if (hourly.Due(t)) runPgHourlyAggregate();
    if (daily.Due(t)) runPgDailyAggregate();
    FlushWaker().Wait(kIdleWait, [&] { return Stopping() || FlushQueue().Size() > 0; });
  }
}

// The flood-block and ASN workers: as many as the items waiting need, up to
// their number, none while their queue is empty. An item is taken only
// while the monitor runs.
futils::ElasticPool* WorkerPool(const char* name, std::size_t most,
                                futils::GrowingQueue<connUpdate>* queue,
                                void (*each)(const connUpdate&)) {
  // Never destroyed: a stopped monitor's pool ends its threads by itself.
  return new futils::ElasticPool(
      futils::ElasticPool::Options{.name = name,
                                   .max = static_cast<int>(most),
                                   .keep = 0,
                                   .depth = 1,
                                   .idle_end = std::chrono::seconds(10),
                                   .nice = futils::kConsumerNice,
                                   .nap = kAggregatorNap,
                                   .wake_at = kWorkerWakeAt},
      [queue, each] {
        connUpdate u;
        if (Stopping() || !queue->TryPop(u)) return false;
        each(u);
        return true;
      },
      [queue] { return Stopping() ? std::size_t{0} : queue->Size(); });
}

// Sleeps on the stop signal, waking every second to run the tickers.
void TickerLoop(std::stop_token stop, const std::function<void(TimePoint)>& each) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!Stopping() && !stop.stop_requested()) {
    each(futils::Now());
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, kIdleWait, [] { return Stopping(); });
  }
}

void floodBlockReporter(TimePoint started, std::stop_token stop) {
  Ticker report(started, std::chrono::seconds(60));
  Ticker cleanup(started, kWindow);
  std::uint64_t last[4] = {0, 0, 0, 0};
  TickerLoop(stop, [&](TimePoint now) {
    if (report.Due(now)) {
      const std::uint64_t cur[4] = {Flood().blocked.load(), Flood().skipped.load(),
                                    Flood().dns_fail.load(), GetDroppedFlood()};
      const std::size_t waiting = FloodQueue()->Size();
      const bool grew =
          cur[0] > last[0] || cur[1] > last[1] || cur[2] > last[2] || cur[3] > last[3];
      if (grew || waiting > 1000) {
        rplog::Info(
            "{} flood-stats/60s: blocked={} skipped={} dns_fail={} dropped={} chan={}/{} "
            "asn_cache={} dedup={}",
            futils::GetCalleRuntime(), cur[0] - last[0], cur[1] - last[1], cur[2] - last[2],
            cur[3] - last[3], waiting, kFloodQueueSize, ASNCacheSize(), DedupSize());
      }
      std::copy(std::begin(cur), std::end(cur), std::begin(last));
    }
    if (cleanup.Due(now)) cleanupFloodCaches();
  });
}

void asnMetricsResetter(TimePoint started, std::stop_token stop) {
  Ticker reset(started, std::chrono::hours(1));
  TickerLoop(stop, [&](TimePoint now) {
    if (reset.Due(now)) ResetASNMetrics(now);
  });
}

void geoipScheduler(TimePoint started, std::stop_token stop) {
  Ticker refresh(started, std::chrono::seconds(60));
  TickerLoop(stop, [&](TimePoint now) {
    if (refresh.Due(now)) refreshGeoIPState();
  });
}

}  // namespace

futils::Worker<connUpdate>& WindowWorker() { return M().window; }
futils::Worker<connUpdate>& FloodWorker() { return M().flood; }
futils::Worker<connUpdate>& ASNWorker() { return M().asn; }
std::once_flag& QueuesOnce() { return M().queues_once; }

LiveWindow& Live() { return M().live; }

Waker& FloodWaker() { return M().flood_waker; }
Waker& ASNWaker() { return M().asn_waker; }
Waker& FlushWaker() { return M().flush_waker; }

bool Stopping() { return M().stopping.load(std::memory_order_acquire); }

StatusClass ClassOf(std::int64_t status) {
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 301:
    case 302:
    case 304:
    case 307:
    case 308:
      return StatusClass::kLegit;
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 429:
    case 444:
    case 499:
      return StatusClass::kIllegit;
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
      return StatusClass::kServerErr;
    default:
      return StatusClass::kNone;
  }
}

TimePoint TruncateWindow(TimePoint t) {
  return t - t.time_since_epoch() % std::chrono::duration_cast<Clock::duration>(kWindow);
}

std::string UTCKey(TimePoint t) {
  return date::format("%FT%TZ", date::floor<std::chrono::seconds>(t));
}

futils::BoundedQueue<windowSnapshot>& FlushQueue() { return M().flush_queue; }
ASNTable& ASNMetrics() { return M().asn_table; }
FloodCounters& Flood() { return M().flood_counters; }
BlockClients& FloodBlockClients() { return M().block_clients; }
ReadyTables& MonitorTables() { return M().tables; }
ExporterServer& ExporterState() { return M().exporter; }
Store& TheStore() { return M().store; }

void AddUpdate(const connUpdate& u) { AddUpdates({&u, 1}); }

void AddUpdates(std::span<const connUpdate> updates) {
  LiveWindow& live = Live();
  std::unique_lock lk(live.mu);
  for (const connUpdate& u : updates) {
    ipMetrics& m = live.data[metricKey{u.IP, u.ServiceID}];
    ++m.Total;
    ++m.StatusMap[u.Status];
  }
}

windowSnapshot takeSnapshot(TimePoint now) {
  LiveWindow& live = Live();
  windowSnapshot snap;
  snap.End = now;
  std::unique_lock lk(live.mu);
  snap.Start = live.start;
  snap.Data.swap(live.data);
  live.start = TruncateWindow(now);
  return snap;
}

bool sendFlush(windowSnapshot snap) {
  if (FlushQueue().TryPush(std::move(snap))) {
    FlushWaker().Notify();
    return true;
  }
  rplog::Warn("{} flush channel full, dropping window snapshot", futils::GetCalleRuntime());
  return false;
}

void MaybeClose(TimePoint now) {
  // The aggregator is the start's only writer while it runs.
  if (now - Live().start >= kWindow) sendFlush(takeSnapshot(now));
}

void RestartExporter() { RunExporterJob(ExporterJob::kRestart); }

void Start() {
  std::call_once(M().start_once, [] {
    std::lock_guard<std::mutex> lifecycle(M().lifecycle);
    if (Stopping()) return;
    // The tickers count from here, not from when each thread happens to run.
    const TimePoint started = futils::Now();
    CreateQueues();
    {
      std::unique_lock lk(Live().mu);
      Live().start = TruncateWindow(futils::Now());
    }
    openBoltDB();
    restoreFromBolt();
    WindowWorker().Start(
        Guarded("aggregator", [started](std::stop_token stop) { aggregatorLoop(started, stop); }),
        futils::kConsumerNice);
    Spawn("flusher", [started](std::stop_token) { flusherLoop(started); });

    SetDefaultFloodBlockConfig();
    M().flood_pool =
        WorkerPool("flood-block", kFloodWorkers, FloodQueue(),
                   [](const connUpdate& u) { processFloodBlock(u.IP, u.ServiceID, u.Status); });
    FloodWaker().SetPool(M().flood_pool);
    Spawn("floodBlockReporter",
          [started](std::stop_token stop) { floodBlockReporter(started, stop); });

    ResetASNMetrics(futils::Now());
    M().asn_pool = WorkerPool("asn-metrics", kASNWorkers, ASNQueue(), [](const connUpdate& u) {
      recordASNMetric(u.IP, u.ServiceID, u.Status);
    });
    ASNWaker().SetPool(M().asn_pool);
    Spawn("asnMetricsResetter",
          [started](std::stop_token stop) { asnMetricsResetter(started, stop); });

    refreshGeoIPState();
    Spawn("geoipScheduler", [started](std::stop_token stop) { geoipScheduler(started, stop); });
    // The exporter is not a worker: the stop leaves it running.
    RunExporterJob(ExporterJob::kStart);
    rplog::Info("ConnecsMonitor: started (channel={}, window={})", kWindowQueueSize, "10m0s");
  });
}

void Stop() {
  rplog::Info("ConnecsMonitor: stopping...");
  std::lock_guard<std::mutex> lifecycle(M().lifecycle);
  M().stopping.store(true, std::memory_order_release);
  for (Waker* w : {&FloodWaker(), &ASNWaker(), &FlushWaker()}) w->NotifyAll();
  // The aggregator first, so that what it took is in the window saved below.
  const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
  auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  WindowWorker().Stop(left());
  for (futils::OwnedThread& t : Threads()) t.Stop(left());
  ExporterJobs().Stop(left());
  CloseGeoIP();
  {
    // Shared side: an aggregator the stop could not join must not change
    // the map while it is encoded.
    LiveWindow& live = Live();
    std::shared_lock lk(live.mu);
    writeBoltDB(live.start, futils::Now(), live.data);
  }
  CloseStore();
  rplog::Info("ConnecsMonitor: stopped");
}

}  // namespace ConnecsMonitor
