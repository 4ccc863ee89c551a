// A bounded queue whose memory follows what it holds: the items live in
// blocks of 64 KiB taken from the system as the queue grows and given back
// as it drains. The consumer queues of the log road are sized for bursts
// (50,000 and 100,000 items); allocated in advance they would hold tens of
// MB while the road is idle. BoundedQueue stays the queue for small, hot
// hand-overs (the syslog jobs).
//
// Any number of producers and consumers. A producer never waits on a
// consumer: a full queue refuses at once and the caller counts the drop.
// One short lock per call; the batch calls move many items under one hold.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace futils {

// What a producer does when a consumer holds the queue's lock: waits for it,
// or, for a consumer that runs far below its producers (the log road's run
// at the lowest priority), refuses when it does not come within a moment. A
// consumer that lost its processor while it held the lock would otherwise
// hold its producers up until its next turn.
enum class BusyLock { kWait, kRefuse };

template <typename T>
class GrowingQueue {
 public:
  using value_type = T;

  // Holds at most `capacity` items (at least 1).
  explicit GrowingQueue(std::size_t capacity, BusyLock busy = BusyLock::kWait)
      : capacity_(capacity < 1 ? 1 : capacity), busy_(busy) {}
  ~GrowingQueue() {
    T out;
    while (TryPop(out)) {
    }
    std::lock_guard lk(mu_);
    FreeBlock(head_);
    FreeSpares();
  }
  GrowingQueue(const GrowingQueue&) = delete;
  GrowingQueue& operator=(const GrowingQueue&) = delete;

  // Moves `item` in and returns true, or returns false at once when the
  // queue holds `capacity` items, no memory is left, or (BusyLock::kRefuse)
  // a consumer holds the lock too long; then `item` is left as it was.
  bool TryPush(T&& item) {
    std::unique_lock lk(mu_, std::defer_lock);
    if (!LockForPush(lk)) return false;
    if (size_.load(std::memory_order_relaxed) >= capacity_ || !Room()) return false;
    Put(std::move(item));
    if (waiters_ > 0) wake_.notify_one();
    return true;
  }
  bool TryPush(const T& item) {
    T copy(item);
    return TryPush(std::move(copy));
  }

  // Moves in the items of [first, last) in order while there is room and
  // returns how many went in (none when TryPush would refuse for the lock);
  // those left over are untouched.
  template <typename It>
  std::size_t TryPushMany(It first, It last) {
    std::size_t n = 0;
    std::unique_lock lk(mu_, std::defer_lock);
    if (!LockForPush(lk)) return 0;
    for (; first != last; ++first, ++n) {
      if (size_.load(std::memory_order_relaxed) >= capacity_ || !Room()) break;
      Put(std::move(*first));
    }
    if (n > 0 && waiters_ > 0) wake_.notify_all();
    return n;
  }

  // Moves the oldest item into `out`; false when the queue is empty.
  bool TryPop(T& out) {
    std::lock_guard lk(mu_);
    if (size_.load(std::memory_order_relaxed) == 0) return false;
    Take(out);
    return true;
  }

  // Moves the oldest item into `out`, waiting for one until `deadline`;
  // false when none came by then.
  bool PopUntil(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    ++waiters_;
    const bool got =
        wake_.wait_until(lk, deadline, [&] { return size_.load(std::memory_order_relaxed) > 0; });
    --waiters_;
    if (!got) return false;
    Take(out);
    return true;
  }

  // Appends up to `most` of the oldest items to `out`; returns how many.
  std::size_t TryPopMany(std::vector<T>& out, std::size_t most) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (; n < most && size_.load(std::memory_order_relaxed) > 0; ++n) {
      out.emplace_back();
      Take(out.back());
    }
    return n;
  }

  // Items waiting now (a moment's view under concurrent use).
  std::size_t Size() const { return size_.load(std::memory_order_relaxed); }
  std::size_t Capacity() const { return capacity_; }
  // Items ever taken in and taken out.
  std::uint64_t Pushed() const { return pushed_.load(std::memory_order_acquire); }
  std::uint64_t Popped() const { return popped_.load(std::memory_order_acquire); }
  // Bytes of blocks held now, the spares included.
  std::size_t HeldBytes() const { return held_.load(std::memory_order_relaxed) * kBlockBytes; }

  // Gives the spare blocks back but one: for a consumer that found the
  // queue empty for a while.
  void TrimSpares() {
    std::lock_guard lk(mu_);
    FreeSpares(1);
  }

  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 16;

 private:
  struct Block {
    Block* next = nullptr;
    std::size_t begin = 0;  // first item still held
    std::size_t end = 0;    // one past the last item put
    T* items() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kItemsAt); }
  };
  static constexpr std::size_t kItemsAt =
      (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr std::size_t kPerBlock = (kBlockBytes - kItemsAt) / sizeof(T) > 0
                                               ? (kBlockBytes - kItemsAt) / sizeof(T)
                                               : 1;
  static_assert(kItemsAt + sizeof(T) <= kBlockBytes, "item larger than a block");

  // Straight from the system, so that a freed block leaves the process at
  // once rather than waiting in an allocator's arena.
  Block* NewBlock() {
    if (spare_ != nullptr) {
      Block* b = spare_;
      spare_ = b->next;
      --spares_;
      return new (b) Block();
    }
    void* p =
        ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    held_.fetch_add(1, std::memory_order_relaxed);
    return new (p) Block();
  }
  void FreeBlock(Block* b) {
    if (b == nullptr) return;
    ::munmap(b, kBlockBytes);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Emptied blocks, up to kSpareBlocks, are kept for the next growth: a
  // stream that a napping consumer lets pile up and then drains reuses
  // them instead of mapping fresh blocks and faulting their pages in at
  // every round (and unmapping them, which interrupts every core).
  void Retire(Block* b) {
    if (spares_ < kSpareBlocks) {
      b->next = spare_;
      spare_ = b;
      ++spares_;
    } else {
      FreeBlock(b);
    }
  }
  // Frees the spare blocks but `keep`.
  void FreeSpares(std::size_t keep = 0) {
    while (spares_ > keep) {
      Block* b = spare_;
      spare_ = b->next;
      --spares_;
      FreeBlock(b);
    }
  }

  // With BusyLock::kRefuse, how long a producer tries for the lock.
  static constexpr auto kPushWait = std::chrono::microseconds(200);
  bool LockForPush(std::unique_lock<std::mutex>& lk) {
    if (busy_ == BusyLock::kWait) {
      lk.lock();
      return true;
    }
    if (lk.try_lock()) return true;
    const auto give_up = std::chrono::steady_clock::now() + kPushWait;
    do {
      std::this_thread::yield();
      if (lk.try_lock()) return true;
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  }

  // With mu_ held: a place for one more item exists (or was made).
  bool Room() {
    if (tail_ != nullptr && tail_->end < kPerBlock) return true;
    Block* b = NewBlock();
    if (b == nullptr) return false;
    if (tail_ == nullptr) {
      head_ = tail_ = b;
    } else {
      tail_->next = b;
      tail_ = b;
    }
    return true;
  }
  void Put(T&& item) {
    new (tail_->items() + tail_->end) T(std::move(item));
    ++tail_->end;
    size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void Take(T& out) {
    T* item = head_->items() + head_->begin;
    out = std::move(*item);
    item->~T();
    ++head_->begin;
    size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (head_->begin < head_->end) return;
    if (head_ == tail_) {
      // Empty: the block serves again from its start, or goes when it has
      // been used up, so that an idle queue holds at most one block.
      if (head_->end == kPerBlock) {
        Retire(head_);
        head_ = tail_ = nullptr;
      } else {
        head_->begin = head_->end = 0;
      }
      return;
    }
    Block* done = head_;
    head_ = head_->next;
    Retire(done);
  }

  const std::size_t capacity_;
  const BusyLock busy_;
  std::mutex mu_;  // guards the blocks, head_, tail_, spare_ and waiters_
  std::condition_variable wake_;
  int waiters_ = 0;  // consumers inside PopUntil
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  Block* spare_ = nullptr;  // a list through Block::next
  std::size_t spares_ = 0;
  // Written under mu_, read without it.
  std::atomic<std::size_t> size_{0};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> popped_{0};
  std::atomic<std::size_t> held_{0};
};

}  // namespace futils
