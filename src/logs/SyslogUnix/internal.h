// Inside the listener: its counters, the bounded job queue and the calls
// into the roads it feeds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace SyslogUnix::internal {

struct Counters {
  std::atomic<std::int64_t> first_event{0};
  std::atomic<std::int64_t> nginx_events{0};
  std::atomic<std::int64_t> dropped_messages{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> truncated{0};
};
extern Counters g_counters;

// Loads the latency thresholds under their write lock unless loaded
// already; true (and the number of entries) when it loaded them.
bool LoadLatencyEventsOnce(const std::function<std::map<std::int64_t, std::int64_t>()>& load,
                           int* count);

// One received datagram on its way to a worker.
struct job {
  std::string raddr;  // sender's socket name; empty for an unnamed sender
  std::string data;
};

// Bounded FIFO, one producer and many consumers. The producer never waits.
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
  std::size_t Size();

 private:
  // Jobs that one awake consumer is left with before a sleeping one is
  // woken: a wake-up costs more than a few short jobs, and with hundreds
  // of consumers on a few cores, waking one per job would mostly add
  // context switches.
  static constexpr std::size_t kDepthPerConsumer = 8;

  int Awake() const { return consumers_ - waiting_; }
  bool NeedsWake() const {
    if (waiting_ == 0 || count_ == 0) return false;
    return Awake() == 0 || count_ > static_cast<std::size_t>(Awake()) * kDepthPerConsumer;
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<job> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  const int consumers_;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace SyslogUnix::internal
