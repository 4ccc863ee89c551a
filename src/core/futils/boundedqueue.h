// A bounded multi-producer, multi-consumer queue for the hand-overs between
// subsystems: a producer never waits (TryPush fails when the queue is full,
// and the caller counts the drop), a consumer takes with TryPop, or waits
// for an item with PopUntil. Lock-free ring of pre-built slots (D. Vyukov's
// design), so the log workers do not serialise on a mutex at hundreds of
// thousands of items a second; a push takes the wait lock only while a
// consumer waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace futils {

template <typename T>
class BoundedQueue {
 public:
  // Holds at most `capacity` items (at least 1).
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity),
        // The ring needs two slots to tell a full slot from a free one.
        slots_count_(capacity_ < 2 ? 2 : capacity_),
        slots_(new Slot[slots_count_]) {
    for (std::size_t i = 0; i < slots_count_; ++i) {
      slots_[i].seq.store(i, std::memory_order_relaxed);
    }
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Moves `item` in and returns true, or returns false at once when the queue
  // holds `capacity` items (then `item` is left as it was).
  bool TryPush(T&& item) {
    if (capacity_ < slots_count_ &&
        size_.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(capacity_)) {
      return false;
    }
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % slots_count_];
      const std::size_t seq = slot.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          if (capacity_ < slots_count_ && size_.fetch_add(1, std::memory_order_relaxed) >=
                                              static_cast<std::int64_t>(capacity_)) {
            // Lost the race for the last place: give the slot back empty.
            size_.fetch_sub(1, std::memory_order_relaxed);
            slot.empty = true;
            slot.seq.store(pos + 1, std::memory_order_release);
            return false;
          }
          slot.value = std::move(item);
          slot.empty = false;
          slot.seq.store(pos + 1, std::memory_order_release);
          WakeWaiter();
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  bool TryPush(const T& item) {
    T copy(item);
    return TryPush(std::move(copy));
  }

  // Moves the items of `items` in, in order, as many as there is room for,
  // and returns how many: the places of a run are claimed at once, so a
  // producer that pushes in batches pays one claim per batch, not per item.
  // The items not taken (the last ones) are left as they were.
  std::size_t TryPushMany(std::vector<T>& items) {
    std::size_t pushed = 0;
    if (capacity_ < slots_count_) {  // a one-item queue counts its places
      while (pushed < items.size() && TryPush(std::move(items[pushed]))) ++pushed;
      return pushed;
    }
    while (pushed < items.size()) {
      std::size_t pos = tail_.load(std::memory_order_relaxed);
      const std::size_t want =
          items.size() - pushed < slots_count_ ? items.size() - pushed : slots_count_;
      std::size_t free = 0;
      while (free < want && slots_[(pos + free) % slots_count_].seq.load(
                                std::memory_order_acquire) == pos + free) {
        ++free;
      }
      if (free == 0) {
        if (tail_.load(std::memory_order_relaxed) == pos) break;  // full
        continue;                                                 // another producer took the place
      }
      if (!tail_.compare_exchange_strong(pos, pos + free, std::memory_order_relaxed)) continue;
      for (std::size_t i = 0; i < free; ++i) {
        Slot& slot = slots_[(pos + i) % slots_count_];
        slot.value = std::move(items[pushed + i]);
        slot.empty = false;
        slot.seq.store(pos + i + 1, std::memory_order_release);
      }
      pushed += free;
    }
    if (pushed > 0) WakeWaiter();
    return pushed;
  }

  // Moves the oldest item into `out`; false when the queue is empty.
  bool TryPop(T& out) {
    for (;;) {
      std::size_t pos = head_.load(std::memory_order_relaxed);
      bool got = false;
      for (;;) {
        Slot& slot = slots_[pos % slots_count_];
        const std::size_t seq = slot.seq.load(std::memory_order_acquire);
        const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
        if (diff == 0) {
          if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
            const bool empty = slot.empty;
            if (!empty) {
              out = std::move(slot.value);
              if (capacity_ < slots_count_) size_.fetch_sub(1, std::memory_order_relaxed);
            }
            slot.seq.store(pos + slots_count_, std::memory_order_release);
            got = !empty;
            break;
          }
        } else if (diff < 0) {
          return false;  // empty
        } else {
          pos = head_.load(std::memory_order_relaxed);
        }
      }
      if (got) return true;
      // A placeholder of a refused push: skip it and look again.
    }
  }

  // Moves up to `max` of the oldest items to the end of `out` and returns
  // how many: the places of a run of items are claimed at once, so a
  // consumer that takes in batches pays one claim per batch, not per item.
  std::size_t TryPopMany(std::vector<T>& out, std::size_t max) {
    std::size_t moved = 0;
    while (moved < max) {
      std::size_t pos = head_.load(std::memory_order_relaxed);
      const std::size_t want = max - moved < slots_count_ ? max - moved : slots_count_;
      std::size_t ready = 0;
      while (ready < want && slots_[(pos + ready) % slots_count_].seq.load(
                                 std::memory_order_acquire) == pos + ready + 1) {
        ++ready;
      }
      if (ready == 0) {
        if (head_.load(std::memory_order_relaxed) == pos) return moved;  // empty
        continue;  // another consumer took the head
      }
      if (!head_.compare_exchange_strong(pos, pos + ready, std::memory_order_relaxed)) continue;
      for (std::size_t i = 0; i < ready; ++i) {
        Slot& slot = slots_[(pos + i) % slots_count_];
        if (!slot.empty) {  // else the placeholder of a refused push
          out.push_back(std::move(slot.value));
          ++moved;
          if (capacity_ < slots_count_) size_.fetch_sub(1, std::memory_order_relaxed);
        }
        slot.seq.store(pos + i + slots_count_, std::memory_order_release);
      }
    }
    return moved;
  }

  // Moves an item into `out` from `cache`, a consumer's own store, which is
  // refilled with up to `run` items when it is empty; false when both are
  // empty. For items whose order does not matter (spares): the queue is
  // claimed once per run, not once per item.
  bool TryPopCached(std::vector<T>& cache, std::size_t run, T& out) {
    if (cache.empty()) (void)TryPopMany(cache, run);
    if (cache.empty()) return false;
    out = std::move(cache.back());
    cache.pop_back();
    return true;
  }

  // Moves the oldest item into `out`, waiting for one until `deadline`;
  // false when none came by then.
  bool PopUntil(T& out, std::chrono::steady_clock::time_point deadline) {
    if (TryPop(out)) return true;
    std::unique_lock lock(wait_mu_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // Announced before looking: a push either sees the waiter or is seen.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool got = TryPop(out);
    while (!got && wake_.wait_until(lock, deadline) != std::cv_status::timeout) {
      got = TryPop(out);
    }
    if (!got) got = TryPop(out);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return got;
  }

  // Items waiting now (a moment's view under concurrent use).
  std::size_t Size() const {
    if (capacity_ < slots_count_) {
      // A push that lost the race for the last place counts for a moment.
      const auto n = size_.load(std::memory_order_acquire);
      return n <= 0                                      ? 0
             : n >= static_cast<std::int64_t>(capacity_) ? capacity_
                                                         : static_cast<std::size_t>(n);
    }
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = tail > head ? tail - head : 0;
    return n > capacity_ ? capacity_ : n;
  }
  std::size_t Capacity() const { return capacity_; }

  // Places claimed by pushes and by pops since the start. Once Popped()
  // reaches a value that Pushed() had, every item pushed before that
  // reading has been taken: a consumer's flush waits for that.
  std::size_t Pushed() const { return tail_.load(std::memory_order_acquire); }
  std::size_t Popped() const { return head_.load(std::memory_order_acquire); }

 private:
  void WakeWaiter() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
    // Under the lock: the waiter is either before its look or inside its wait.
    std::lock_guard lock(wait_mu_);
    wake_.notify_one();
  }

  struct Slot {
    std::atomic<std::size_t> seq{0};
    bool empty = true;
    T value{};
  };

  const std::size_t capacity_;
  const std::size_t slots_count_;
  std::unique_ptr<Slot[]> slots_;
  // Separate cache lines: producers and consumers do not share them.
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::int64_t> size_{0};
  // Consumers inside PopUntil; wait_mu_ and wake_ serve only their wait.
  alignas(64) std::atomic<int> waiters_{0};
  std::mutex wait_mu_;
  std::condition_variable wake_;
};

}  // namespace futils
