#include "threats/ConnecsMonitor/ConnecsMonitor.h"

#include <atomic>
#include <mutex>

#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {
namespace {

using Queue = futils::GrowingQueue<connUpdate>;

// Created once by the monitor's start and kept for the life of the process.
// The window queue is published last: once it is seen, the other two exist.
std::atomic<Queue*> g_window{nullptr};
std::atomic<Queue*> g_flood{nullptr};
std::atomic<Queue*> g_asn{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped_window{0};
std::atomic<std::uint64_t> g_dropped_flood{0};

bool ToFlood(std::int64_t status) { return status == 444; }
bool ToASN(std::int64_t status) {
  return status == 400 || status == 403 || status == 404 || status == 407 || status == 444;
}

}  // namespace

void CreateQueues() {
  std::call_once(g_once, [] {
    g_flood.store(new Queue(kFloodQueueSize), std::memory_order_release);
    g_asn.store(new Queue(kASNQueueSize), std::memory_order_release);
    g_window.store(new Queue(kWindowQueueSize), std::memory_order_release);
  });
}

void Record(std::string_view ip, std::int64_t service_id, std::int64_t status) {
  Queue* window = g_window.load(std::memory_order_acquire);
  if (window == nullptr) return;  // the monitor has not started
  const connUpdate update{std::string(ip), service_id, status};
  const bool to_flood = ToFlood(status);
  const bool to_asn = ToASN(status);
  if (window->TryPush(update)) {
    // The aggregator naps between looks at the queue; a wake-up per request
    // would cost the log road more than the count. It is woken only when
    // the queue fills.
    if (window->Size() >= kWindowQueueSize / 8) WindowWaker().Notify();
  } else {
    g_dropped_window.fetch_add(1, std::memory_order_relaxed);
  }
  if (to_flood) {
    if (Queue* flood = g_flood.load(std::memory_order_acquire); flood != nullptr) {
      if (flood->TryPush(update)) {
        FloodWaker().Notify();
      } else {
        g_dropped_flood.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (to_asn) {
    // A full ASN queue drops without counting.
    if (Queue* asn = g_asn.load(std::memory_order_acquire);
        asn != nullptr && asn->TryPush(update)) {
      ASNWaker().Notify();
    }
  }
}

void RecordMany(std::vector<connUpdate>& updates) {
  Queue* window = g_window.load(std::memory_order_acquire);
  if (window == nullptr || updates.empty()) {
    updates.clear();
    return;
  }
  // The rare flood and ASN items are copied before the window takes them all.
  thread_local std::vector<connUpdate> flood_items, asn_items;
  for (const connUpdate& u : updates) {
    if (ToFlood(u.Status)) flood_items.push_back(u);
    if (ToASN(u.Status)) asn_items.push_back(u);
  }
  const std::size_t taken = window->TryPushMany(updates.begin(), updates.end());
  if (taken < updates.size()) {
    g_dropped_window.fetch_add(updates.size() - taken, std::memory_order_relaxed);
  }
  if (taken > 0 && window->Size() >= kWindowQueueSize / 8) WindowWaker().Notify();
  if (!flood_items.empty()) {
    Queue* flood = g_flood.load(std::memory_order_acquire);
    const std::size_t n = flood->TryPushMany(flood_items.begin(), flood_items.end());
    if (n < flood_items.size()) {
      g_dropped_flood.fetch_add(flood_items.size() - n, std::memory_order_relaxed);
    }
    if (n > 0) FloodWaker().Notify();
  }
  // A full ASN queue drops without counting.
  if (!asn_items.empty() &&
      g_asn.load(std::memory_order_acquire)->TryPushMany(asn_items.begin(), asn_items.end()) > 0) {
    ASNWaker().Notify();
  }
  flood_items.clear();
  asn_items.clear();
  updates.clear();
}

void CountDropped(std::int64_t status) {
  if (g_window.load(std::memory_order_acquire) == nullptr) return;
  g_dropped_window.fetch_add(1, std::memory_order_relaxed);
  if (status == 444) g_dropped_flood.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t GetDroppedWindow() { return g_dropped_window.load(std::memory_order_relaxed); }
std::uint64_t GetDroppedFlood() { return g_dropped_flood.load(std::memory_order_relaxed); }

futils::GrowingQueue<connUpdate>* WindowQueue() { return g_window.load(std::memory_order_acquire); }
futils::GrowingQueue<connUpdate>* FloodQueue() { return g_flood.load(std::memory_order_acquire); }
futils::GrowingQueue<connUpdate>* ASNQueue() { return g_asn.load(std::memory_order_acquire); }

}  // namespace ConnecsMonitor
