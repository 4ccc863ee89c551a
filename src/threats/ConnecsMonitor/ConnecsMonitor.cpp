#include "threats/ConnecsMonitor/ConnecsMonitor.h"

#include <atomic>
#include <mutex>

#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {
namespace {

using Queue = futils::BoundedQueue<connUpdate>;

// Created once by the monitor's start and kept for the life of the process.
// The window queue is published last: once it is seen, the other two exist.
std::atomic<Queue*> g_window{nullptr};
std::atomic<Queue*> g_flood{nullptr};
std::atomic<Queue*> g_asn{nullptr};
std::once_flag g_once;
std::atomic<std::uint64_t> g_dropped_window{0};
std::atomic<std::uint64_t> g_dropped_flood{0};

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
  const bool to_flood = status == 444;
  const bool to_asn =
      status == 400 || status == 403 || status == 404 || status == 407 || status == 444;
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

void CountDropped(std::int64_t status) {
  if (g_window.load(std::memory_order_acquire) == nullptr) return;
  g_dropped_window.fetch_add(1, std::memory_order_relaxed);
  if (status == 444) g_dropped_flood.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t GetDroppedWindow() { return g_dropped_window.load(std::memory_order_relaxed); }
std::uint64_t GetDroppedFlood() { return g_dropped_flood.load(std::memory_order_relaxed); }

futils::BoundedQueue<connUpdate>* WindowQueue() { return g_window.load(std::memory_order_acquire); }
futils::BoundedQueue<connUpdate>* FloodQueue() { return g_flood.load(std::memory_order_acquire); }
futils::BoundedQueue<connUpdate>* ASNQueue() { return g_asn.load(std::memory_order_acquire); }

}  // namespace ConnecsMonitor
