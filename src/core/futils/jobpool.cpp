/*
 * Runs posted jobs on an elastic pool of threads fed from a bounded queue. Post counts a job in
 * busy_, queues it and notifies the pool, whose threads call RunOne to pop a job, record its name,
 * run it and hand over to Finished. A job stays counted until it finishes or Stop drops it, and
 * WaitIdle waits for that count to reach zero.
 */
#include "core/futils/jobpool.h"

#include <fmt/format.h>

#include <utility>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace futils {

JobPool::JobPool(Options options)
    : options_(std::move(options)),
      queue_(options_.queue),
      pool_(
          {.name = options_.name,
           .max = options_.threads,
           .keep = 0,
           // A job may wait long (a loop, a child, the network): one that
           // waits gets a thread of its own rather than a busy one's turn.
           .depth = 0,
           .idle_end = std::chrono::seconds(10)},
          [this] { return RunOne(); }, [this] { return queue_.Size(); }) {}

JobPool::~JobPool() {
  (void)Stop(std::chrono::milliseconds::max());
  pool_.Stop();
}

bool JobPool::Post(std::string name, std::function<void()> job) {
  // The wrapper ignores the token, so a job of this kind, once started, runs to its end even when
  // a stop is requested.
  return Post(std::move(name), [job = std::move(job)](std::stop_token) { job(); });
}

bool JobPool::Post(std::string name, std::function<void(std::stop_token)> job) {
  const char* refusal = nullptr;
  {
    // Stop requests the stop under the same lock, so no job can enter the queue once Stop has
    // begun to drain it.
    std::lock_guard lk(mu_);
    if (stop_.stop_requested()) {
      refusal = "stopping";
    } else {
      ++busy_;
      // The name is copied, not moved, because the refusal message below still needs it.
      if (!queue_.TryPush(Job{name, std::move(job)})) {
        --busy_;
        refusal = "queue full";
      }
    }
  }
  if (refusal != nullptr) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    rplog::Error("{} cannot start {}: {}", futils::GetCalleRuntime(), name, refusal);
    return false;
  }
  pool_.Notify();
  return true;
}

bool JobPool::RunOne() {
  Job job;
  if (!queue_.TryPop(job)) return false;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Jobs may share a name, so running_ is keyed by a fresh id.
    id = next_id_++;
    running_.emplace(id, job.name);
  }
  try {
    // A job popped just before Stop may get here after it; it is skipped but still passes through
    // Finished, which keeps busy_ right.
    if (!stop_.stop_requested()) job.run(stop_.get_token());
  } catch (const std::exception& e) {
    rplog::Error("{} {} failed: {}", futils::GetCalleRuntime(), job.name, e.what());
  } catch (...) {
    rplog::Error("{} {} failed: unknown exception", futils::GetCalleRuntime(), job.name);
  }
  Finished(id);
  return true;
}

void JobPool::Finished(std::uint64_t id) {
  std::lock_guard lk(mu_);
  running_.erase(id);
  if (--busy_ == 0) idle_.notify_all();
}

bool JobPool::Stop(std::chrono::milliseconds bound) {
  {
    std::lock_guard lk(mu_);
    if (!stop_.stop_requested()) stop_.request_stop();
  }
  Job dropped;
  // Dropped jobs never reach Finished, so they are uncounted here: with three queued and one
  // running, busy_ falls from 4 to 1.
  while (queue_.TryPop(dropped)) {
    std::lock_guard lk(mu_);
    if (--busy_ == 0) idle_.notify_all();
  }
  if (pool_.StopWithin(bound)) return true;
  std::string left;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, name] : running_) left += (left.empty() ? "" : ", ") + name;
  }
  rplog::Warn("{} {}: still running after {}ms: {}", futils::GetCalleRuntime(), options_.name,
              bound.count(), left);
  return false;
}

int JobPool::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

bool JobPool::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [this] { return busy_ == 0; });
}

std::uint64_t JobPool::Refused() const { return refused_.load(std::memory_order_relaxed); }

bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nothing notifies cv, and the predicate is always false, so only the timeout or the stop token
  // ends the wait; a spurious wakeup does not.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

JobPool& Background() {
  // Built on the first call, and only once even when threads race to it.
  static JobPool pool(
      {.name = "background", .threads = kBackgroundThreads, .queue = kBackgroundQueue});
  return pool;
}

}  // namespace futils
