// The live window, its aggregator and flusher, and the monitor's start and
// stop.
#include <date/date.h>

#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

std::atomic<bool> g_stopping{false};
std::once_flag g_start_once;
// A stop that comes while the start is still opening the store waits for it,
// so it never closes the store under the start's own transaction.
std::mutex g_lifecycle;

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

// Runs a worker loop on a thread of its own for the life of the process. A
// loop that throws is logged and started again until the monitor stops.
void Spawn(std::string name, std::function<void()> loop) {
  std::thread([name = std::move(name), loop = std::move(loop)] {
    futils::AdjustThreadPriority(futils::kConsumerNice);
    while (!Stopping()) {
      try {
        loop();
        return;
      } catch (const std::exception& e) {
        rplog::Error("ConnecsMonitor: {} failed: {}", name, e.what());
      } catch (...) {
        rplog::Error("ConnecsMonitor: {} failed", name);
      }
    }
  }).detach();
}

// Requests counted under one hold of the window's lock.
constexpr std::size_t kAddBatch = 256;

void aggregatorLoop(TimePoint started) {
  Ticker tick(started, kWindow);
  auto* queue = WindowQueue();
  std::vector<connUpdate> batch;
  batch.reserve(kAddBatch);
  connUpdate u;
  while (!Stopping()) {
    batch.clear();
    while (batch.size() < kAddBatch && queue->TryPop(u)) batch.push_back(std::move(u));
    if (!batch.empty()) {
      MaybeClose(futils::Now());
      AddUpdates(batch);
      continue;
    }
    if (const auto now = futils::Now(); tick.Due(now)) MaybeClose(now);
    WindowWaker().Wait(kAggregatorNap,
                       [&] { return Stopping() || queue->Size() >= kWindowQueueSize / 8; });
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
                                futils::BoundedQueue<connUpdate>* queue,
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

futils::ElasticPool* g_flood_pool = nullptr;
futils::ElasticPool* g_asn_pool = nullptr;

// Sleeps on the stop signal, waking every second to run the tickers.
void TickerLoop(const std::function<void(TimePoint)>& each) {
  Waker waker;
  while (!Stopping()) {
    each(futils::Now());
    waker.Wait(kIdleWait, [] { return Stopping(); });
  }
}

void floodBlockReporter(TimePoint started) {
  Ticker report(started, std::chrono::seconds(60));
  Ticker cleanup(started, kWindow);
  std::uint64_t last[4] = {0, 0, 0, 0};
  TickerLoop([&](TimePoint now) {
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

void asnMetricsResetter(TimePoint started) {
  Ticker reset(started, std::chrono::hours(1));
  TickerLoop([&](TimePoint now) {
    if (reset.Due(now)) ResetASNMetrics(now);
  });
}

void geoipScheduler(TimePoint started) {
  Ticker refresh(started, std::chrono::seconds(60));
  TickerLoop([&](TimePoint now) {
    if (refresh.Due(now)) refreshGeoIPState();
  });
}

Waker g_window_waker, g_flood_waker, g_asn_waker, g_flush_waker;

}  // namespace

LiveWindow& Live() {
  static LiveWindow live;
  return live;
}

Waker& WindowWaker() { return g_window_waker; }
Waker& FloodWaker() { return g_flood_waker; }
Waker& ASNWaker() { return g_asn_waker; }
Waker& FlushWaker() { return g_flush_waker; }

bool Stopping() { return g_stopping.load(std::memory_order_acquire); }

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

futils::BoundedQueue<windowSnapshot>& FlushQueue() {
  static futils::BoundedQueue<windowSnapshot> queue(kFlushQueueSize);
  return queue;
}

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

void Start() {
  std::call_once(g_start_once, [] {
    std::lock_guard<std::mutex> lifecycle(g_lifecycle);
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
    Spawn("aggregator", [started] { aggregatorLoop(started); });
    Spawn("flusher", [started] { flusherLoop(started); });

    SetDefaultFloodBlockConfig();
    g_flood_pool = WorkerPool("flood-block", kFloodWorkers, FloodQueue(), [](const connUpdate& u) {
      processFloodBlock(u.IP, u.ServiceID, u.Status);
    });
    FloodWaker().SetPool(g_flood_pool);
    Spawn("floodBlockReporter", [started] { floodBlockReporter(started); });

    ResetASNMetrics(futils::Now());
    g_asn_pool = WorkerPool("asn-metrics", kASNWorkers, ASNQueue(), [](const connUpdate& u) {
      recordASNMetric(u.IP, u.ServiceID, u.Status);
    });
    ASNWaker().SetPool(g_asn_pool);
    Spawn("asnMetricsResetter", [started] { asnMetricsResetter(started); });

    refreshGeoIPState();
    Spawn("geoipScheduler", [started] { geoipScheduler(started); });
    // The exporter is not a worker: the stop leaves it running.
    std::thread(startPrometheusServer).detach();
    rplog::Info("ConnecsMonitor: started (channel={}, window={})", kWindowQueueSize, "10m0s");
  });
}

void Stop() {
  rplog::Info("ConnecsMonitor: stopping...");
  std::lock_guard<std::mutex> lifecycle(g_lifecycle);
  g_stopping.store(true, std::memory_order_release);
  for (Waker* w : {&g_window_waker, &g_flood_waker, &g_asn_waker, &g_flush_waker}) w->NotifyAll();
  CloseGeoIP();
  {
    // Shared side: the aggregator may still run until it sees the stop, and
    // must not change the map while it is encoded.
    LiveWindow& live = Live();
    std::shared_lock lk(live.mu);
    writeBoltDB(live.start, futils::Now(), live.data);
  }
  CloseStore();
  rplog::Info("ConnecsMonitor: stopped");
}

}  // namespace ConnecsMonitor
