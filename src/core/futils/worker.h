// A consumer thread with an owner, and the bounded queue it takes from.
//
// OwnedThread is a std::jthread whose stop joins within a bound: the
// daemon's orderly stop never waits on a consumer longer than it allows, and
// no thread is left detached to outlive main.
//
// Worker adds the queue and what the producers of the log road need: an
// offer never waits (a full queue drops the newest item and counts it), a
// batch goes in with one hand-over, and nothing is offered before a consumer
// accepts (items no one takes would only fill the queue and then count as
// drops by the million). The consumer takes batches and naps between looks;
// a producer wakes it only once `wake_at` items wait, since a wake-up per
// item would cost the log road more than the item; a producer never waits
// for the consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/futils/growingqueue.h"

namespace futils {

// Sleeps while `word` holds `value`, at most `d`; returns early (or at
// once) once it does not, and at times for no reason (the caller looks
// again).
void NapOn(std::atomic<int>& word, std::chrono::nanoseconds d, int value = 1);
// Wakes up to `nappers` nappers of `word` (which the caller changed first).
void WakeNapper(std::atomic<int>& word, int nappers = 1);

class OwnedThread {
 public:
  OwnedThread() = default;
  // Asks the thread to stop and joins it, without a bound.
  ~OwnedThread() = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs `body(stop)` on a thread of its own, its nice value raised by
  // `nice`. False, starting nothing, while an earlier body still runs.
  bool Start(std::function<void(std::stop_token)> body, int nice = 0);
  bool Running() const;
  // Asks the body to stop and joins its thread. False when it did not end
  // within `limit`: it is then left running, still owned.
  bool Stop(std::chrono::milliseconds limit);

 private:
  std::mutex life_mu_;  // serialises Start and Stop
  mutable std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;  // under mu_
  std::jthread thread_;   // under life_mu_
};

template <typename T>
class Worker {
 public:
  using Queue = GrowingQueue<T>;
  using Clock = std::chrono::steady_clock;

  // The queue holds at most `capacity` items; `wake_at` waiting items wake
  // a napping consumer (at least 1).
  Worker(std::size_t capacity, std::size_t wake_at)
      : capacity_(capacity), wake_at_(wake_at < 1 ? 1 : wake_at) {}
  ~Worker() {
    thread_.reset();  // joined before the queue goes
    delete queue_.load(std::memory_order_acquire);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the queue, once; items are offered only after Accept.
  Queue& Open() {
    std::call_once(open_once_,
                   [this] { queue_.store(new Queue(capacity_), std::memory_order_release); });
    return *queue_.load(std::memory_order_acquire);
  }
  // The queue, nullptr before Open.
  Queue* queue() const { return queue_.load(std::memory_order_acquire); }
  // Opens the queue and lets the producers offer from now on.
  void Accept() {
    Open();
    accepting_.store(true, std::memory_order_release);
  }
  bool Accepting() const { return accepting_.load(std::memory_order_acquire); }

  // Moves `item` in; false when not accepting, or when the queue is full
  // (the drop is counted).
  bool Offer(T&& item) {
    if (!Accepting()) return false;
    Queue& q = *queue();
    if (!q.TryPush(std::move(item))) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    WakeIfFilling(q);
    return true;
  }
  // Offers the items in order with one hand-over and returns how many went
  // in; the rest count as dropped. Leaves `items` empty.
  std::size_t OfferMany(std::vector<T>& items) {
    std::size_t taken = 0;
    if (Accepting() && !items.empty()) {
      Queue& q = *queue();
      taken = q.TryPushMany(items.begin(), items.end());
      if (taken < items.size()) {
        dropped_.fetch_add(items.size() - taken, std::memory_order_relaxed);
      }
      if (taken > 0) WakeIfFilling(q);
    }
    items.clear();
    return taken;
  }
  // Counts items as dropped without offering them (nothing before Accept).
  void CountDropped(std::uint64_t n = 1) {
    if (Accepting()) dropped_.fetch_add(n, std::memory_order_relaxed);
  }
  // Items dropped since the worker was made.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Opens the queue and runs `loop(stop)` on the worker's thread; false
  // when a loop runs already.
  bool Start(std::function<void(std::stop_token)> loop, int nice = 0) {
    Open();
    return thread_->Start(std::move(loop), nice);
  }
  bool Running() const { return thread_->Running(); }
  // Asks the loop to stop and joins it within `limit` (see OwnedThread).
  // What is still queued stays there.
  bool Stop(std::chrono::milliseconds limit) { return thread_->Stop(limit); }

  // For the loop: appends up to `most` of the oldest items to `out`.
  std::size_t Take(std::vector<T>& out, std::size_t most) {
    Queue* q = queue();
    const std::size_t n = q == nullptr ? 0 : q->TryPopMany(out, most);
    if (n > 0) empty_since_.reset();
    return n;
  }
  // For the loop: sleeps until `until`, a stop, or `wake_at` items wait.
  // Once the queue has stayed empty for kIdleAfter, a nap lasts until
  // `idle_until` (when later) and the first item offered ends it: an idle
  // consumer then wakes once per quiet spell instead of at every nap, and
  // the producers pay one wake-up for it. A nap that nothing came in gives
  // the queue's spare memory back.
  void Nap(Clock::time_point until, std::stop_token stop, Clock::time_point idle_until = {}) {
    std::stop_callback on_stop(stop, [this] { Wake(); });
    const auto start = Clock::now();
    int mode = kNapping;
    std::size_t wake_at = wake_at_;
    if (Waiting() > 0) {
      empty_since_.reset();
    } else if (!empty_since_) {
      empty_since_ = start;
    } else if (idle_until > until && start - *empty_since_ >= kIdleAfter) {
      mode = kIdle;
      until = idle_until;
      wake_at = 1;
    }
    napping_.store(mode, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with WakeIfFilling's
    while (napping_.load(std::memory_order_acquire) == mode && !stop.stop_requested() &&
           Waiting() < wake_at) {
      const auto now = Clock::now();
      if (now >= until) break;
      NapOn(napping_, until - now, mode);
    }
    napping_.store(kAwake, std::memory_order_relaxed);
    if (Queue* q = queue(); q != nullptr && q->Size() == 0) {
      q->TrimSpares();
    } else {
      empty_since_.reset();
    }
  }

 private:
  std::size_t Waiting() const {
    Queue* q = queue();
    return q == nullptr ? 0 : q->Size();
  }
  // No lock: the consumer runs at a low priority and may be held off the
  // processor, and the log road must never wait for it. One wake-up per nap.
  void WakeIfFilling(const Queue& q) {
    // Orders the push before the look at the flag: a consumer that set the
    // flag after it sees the item, or is woken.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int napping = napping_.load(std::memory_order_relaxed);
    if (napping == kIdle || (napping == kNapping && q.Size() >= wake_at_)) Wake();
  }
  void Wake() {
    if (napping_.exchange(kAwake, std::memory_order_acq_rel) != kAwake) WakeNapper(napping_);
  }

  enum : int { kAwake = 0, kNapping = 1, kIdle = 2 };
  static constexpr auto kIdleAfter = std::chrono::seconds(1);

  const std::size_t capacity_;
  const std::size_t wake_at_;
  std::once_flag open_once_;
  std::atomic<Queue*> queue_{nullptr};
  std::atomic<bool> accepting_{false};
  std::atomic<std::uint64_t> dropped_{0};
  // kNapping or kIdle while the consumer naps and no one woke it.
  std::atomic<int> napping_{kAwake};
  // Since when the consumer has found its queue empty; the consumer's own.
  std::optional<Clock::time_point> empty_since_;
  // Last, so that it is joined before the rest goes.
  std::unique_ptr<OwnedThread> thread_ = std::make_unique<OwnedThread>();
};

}  // namespace futils
