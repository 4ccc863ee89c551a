// Inside the listener: its counters, the bounded job queue and the calls
// into the roads it feeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/boundedqueue.h"

namespace SyslogUnix::internal {

struct Counters {
  std::atomic<std::int64_t> first_event{0};
  std::atomic<std::int64_t> nginx_events{0};
  std::atomic<std::int64_t> dropped_messages{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> truncated{0};
};
extern Counters g_counters;

// Tests put a road of their own in place of the audit road, to hold a
// worker or make it throw; null otherwise.
using AuditRoad = void (*)(std::string_view);
extern std::atomic<AuditRoad> g_audit_road_for_tests;

// Loads the latency thresholds under their write lock unless loaded
// already; true (and the number of entries) when it loaded them.
bool LoadLatencyEventsOnce(const std::function<std::map<std::int64_t, std::int64_t>()>& load,
                           int* count);

// One received datagram on its way to a worker.
struct job {
  std::string raddr;  // sender's socket name; empty for an unnamed sender
  std::string data;
};

// Bounded FIFO, a few producers and many consumers. A producer never waits,
// not even for a lock: a consumer that a busy machine pre-empts must not
// hold up a reader, or nginx's sends fail while the socket fills.
class JobQueue {
 public:
  // `consumers`: how many threads call Take.
  JobQueue(std::size_t capacity, int consumers)
      : ring_(capacity < 1 ? 1 : capacity), consumers_(consumers < 1 ? 1 : consumers) {}

  // Queues the jobs in order while there is room; answers how many were
  // taken (the first n), the rest stays in `jobs` for the caller to drop.
  std::size_t OfferMany(std::vector<job>& jobs);
  // Waits for a job, then moves up to `max` jobs into `out` (emptied
  // first), oldest first; false once the queue is closed and empty.
  bool Take(std::vector<job>& out, std::size_t max);
  // Wakes every consumer; the jobs queued before stay to be taken.
  void Close();
  std::size_t Size() const { return ring_.Size(); }

 private:
  // Jobs that one awake consumer is left with before a sleeping one is
  // woken: a wake-up costs more than a few short jobs, and with hundreds
  // of consumers on a few cores, waking one per job would mostly add
  // context switches.
  static constexpr std::size_t kDepthPerConsumer = 8;

  int Awake() const {
    const int awake = consumers_ - sleeping_.load(std::memory_order_relaxed);
    return awake < 0 ? 0 : awake;
  }
  void WakeIfNeeded();

  futils::BoundedQueue<job> ring_;
  const int consumers_;
  std::atomic<int> sleeping_{0};
  // Bumped for every wake-up; consumers sleep on it.
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace SyslogUnix::internal
