/*
 * Runs a queue's items on threads whose number follows the work, and sets nice values for threads
 * and for the session. A producer queues first and then calls Notify, which leaves the work to the
 * threads awake, bumps epoch_ to wake a sleeper, or starts a thread. Loop calls run until it finds
 * nothing, then sleeps on epoch_, and ends after idle_end unless the thread is among those kept.
 * Producers and threads agree without a lock, through running_, sleeping_ and epoch_ and the order
 * in which each side writes and reads them; mu_ covers the thread lists and the stop.
 */
#include "core/futils/elasticpool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/futils/caller.h"
#include "core/futils/worker.h"
#include "core/log/log.h"

namespace futils {

namespace {

// The process's nice value (the main thread's), kept within -20..19 once
// `delta` is added; nothing when it cannot be read.
std::optional<int> ProcessNicePlus(int delta) {
  // -1 is both the error answer and a valid nice value, so only errno, cleared first, tells them
  // apart.
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) return std::nullopt;
  return std::clamp(base + delta, -20, 19);
}

}  // namespace

void AdjustThreadPriority(int delta) {
  if (const auto nice = ProcessNicePlus(delta)) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *nice);
  }
}

void AdjustSessionPriority(int delta) {
  if (::getsid(0) != ::getpid()) return;
  const auto nice = ProcessNicePlus(delta);
  if (!nice) return;
  const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // a kernel without the groups
  const std::string value = std::to_string(*nice);
  (void)!::write(fd, value.data(), value.size());
  ::close(fd);
}

ElasticPool::ElasticPool(Options options, std::function<bool()> run,
                         std::function<std::size_t()> waiting)
    : ElasticPool(std::move(options), std::move(run), {}, std::move(waiting)) {}

ElasticPool::ElasticPool(Options options, PerThread per_thread,
                         std::function<std::size_t()> waiting)
    : ElasticPool(std::move(options), {}, std::move(per_thread.make_run), std::move(waiting)) {}

ElasticPool::ElasticPool(Options options, std::function<bool()> run,
                         std::function<std::function<bool()>()> make_run,
                         std::function<std::size_t()> waiting)
    : options_(std::move(options)),
      run_(std::move(run)),
      make_run_(std::move(make_run)),
      waiting_(std::move(waiting)) {
  for (int i = 0; i < std::min(options_.keep, options_.max); ++i) StartThread();
}

ElasticPool::~ElasticPool() { Stop(); }

// Counts the thread in running_ before it exists: producers that call this at once each take a
// place by the exchange, so the count cannot pass max here.
void ElasticPool::StartThread() {
  int running = running_.load(std::memory_order_relaxed);
  do {
    if (running >= options_.max) return;
  } while (!running_.compare_exchange_weak(running, running + 1, std::memory_order_seq_cst));
  std::lock_guard lk(mu_);
  JoinEnded();
  // The list keeps this iterator valid while others come and go. mu_ is held until the handle is
  // stored, so a thread that ends at once waits in Loop before Leave moves it.
  const Slot slot = threads_.emplace(threads_.end());
  try {
    *slot = std::thread([this, slot] { Loop(slot); });
  } catch (const std::system_error& e) {
    // Gives the place back and wakes a StopWithin that may be waiting for the count to reach zero.
    threads_.erase(slot);
    running_.fetch_sub(1, std::memory_order_seq_cst);
    done_.notify_all();
    rplog::Warn("{} {}: cannot start a thread: {}", futils::GetCalleRuntime(), options_.name,
                e.what());
  }
}

void ElasticPool::Notify() {
  if (stop_.load(std::memory_order_relaxed)) return;
  // Pairs with the fence of a thread going to sleep: either it sees the new
  // items, or this sees it asleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::size_t waiting = waiting_();
  if (waiting == 0) return;
  const int running = running_.load(std::memory_order_relaxed);
  const int sleeping = sleeping_.load(std::memory_order_relaxed);
  const int awake = std::max(running - sleeping, 0);
  // With depth 2 and 2 threads awake, 4 items are left to them and a fifth goes on to wake or
  // start a thread; depth 0 lets any waiting item through.
  if (awake > 0 && waiting <= static_cast<std::size_t>(awake) * options_.depth) return;
  if (sleeping > 0) {
    if (options_.nap.count() > 0 && waiting < options_.wake_at) return;
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    WakeNapper(epoch_);
    return;
  }
  StartThread();
}

void ElasticPool::Leave(Slot self) {
  // A thread cannot join itself, so its handle moves to ended_ for another to join.
  ended_.push_back(std::move(*self));
  threads_.erase(self);
  done_.notify_all();
}

void ElasticPool::JoinEnded() {
  // Each has returned from Loop or is about to: the joins do not wait.
  for (std::thread& t : ended_) t.join();
  ended_.clear();
}

void ElasticPool::Loop(Slot self) {
  ::pthread_setname_np(::pthread_self(), options_.name.substr(0, 15).c_str());
  AdjustThreadPriority(options_.nice);
  std::function<bool()> own;  // this thread's run and its context
  if (make_run_) own = make_run_();
  const std::function<bool()>& run = make_run_ ? own : run_;
  auto last_work = std::chrono::steady_clock::now();
  while (true) {
    try {
      if (run()) {
        last_work = std::chrono::steady_clock::now();
        continue;
      }
    } catch (const std::exception& e) {
      rplog::Error("{} {}: {}", futils::GetCalleRuntime(), options_.name, e.what());
      continue;
    } catch (...) {
      rplog::Error("{} {}: unknown exception", futils::GetCalleRuntime(), options_.name);
      continue;
    }
    // Counted as asleep before the queue is checked: a producer then sees a sleeper to wake, or
    // the check sees its items.
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    // Read before the queue is looked at: a wake-up for items this look
    // misses bumps it later, and the wait below then returns at once.
    const int seen = epoch_.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_() > 0) {
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // Looked at only once the queue is found empty, so a stop still lets the queued items run.
    if (stop_.load(std::memory_order_acquire)) {
      sleeping_.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    const auto idle_until = last_work + options_.idle_end;
    const auto until = options_.nap.count() > 0
                           ? std::min(idle_until, std::chrono::steady_clock::now() + options_.nap)
                           : idle_until;
    bool woken = false;
    while (true) {
      // A return from NapOn proves nothing by itself, so the epoch, the stop and the time are
      // checked again each round.
      woken =
          epoch_.load(std::memory_order_acquire) != seen || stop_.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now();
      if (woken || now >= until) break;
      NapOn(epoch_, until - now, seen);
    }
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    if (woken || std::chrono::steady_clock::now() < idle_until) continue;
    int running = running_.load(std::memory_order_relaxed);
    if (running <= options_.keep) {
      last_work = std::chrono::steady_clock::now();  // one of those kept: sleeps on
      continue;
    }
    // Of two idle threads that both read 3 with keep at 2, one lowers it to 2; the other fails
    // here and decides afresh, so both cannot end.
    if (!running_.compare_exchange_strong(running, running - 1, std::memory_order_seq_cst)) {
      continue;
    }
    // An item queued while this thread was deciding to end may have found
    // it still counted as asleep: take it back on.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_() > 0 && !stop_.load(std::memory_order_acquire)) {
      running_.fetch_add(1, std::memory_order_seq_cst);
      continue;
    }
    std::lock_guard lk(mu_);
    Leave(self);
    return;
  }
  std::lock_guard lk(mu_);
  // Lowered under mu_, so that StopWithin cannot test the count and then miss the notify.
  running_.fetch_sub(1, std::memory_order_seq_cst);
  Leave(self);
}

void ElasticPool::Stop() { (void)StopWithin(std::chrono::milliseconds::max()); }

bool ElasticPool::StopWithin(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  stop_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  WakeNapper(epoch_, INT_MAX);
  // Waiting on this releases mu_, which the ending threads need to leave.
  const auto ended = [this] { return running_.load(std::memory_order_seq_cst) == 0; };
  bool all = true;
  if (bound == std::chrono::milliseconds::max()) {
    done_.wait(lk, ended);
  } else {
    all = done_.wait_for(lk, bound, ended);
  }
  JoinEnded();
  return all;
}

}  // namespace futils
