// A bounded queue whose memory follows what it holds: the items live in
// blocks of 64 KiB taken from the system as the queue grows and given back
// as it drains. The consumer queues of the log road are sized for bursts
// (50,000 and 100,000 items); allocated in advance they would hold tens of
// MB while the road is idle. BoundedQueue stays the queue for small, hot
// hand-overs (the syslog jobs).
//
// Any number of producers and consumers. Producers and consumers take two
// different locks: the log road's consumers run at the lowest priority, and
// one that loses its processor while it takes items out must not hold up
// the producers until its next turn. A full queue refuses at once and the
// caller counts the drop. The batch calls move many items under one hold.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace futils {

template <typename T>
class GrowingQueue {
 public:
  using value_type = T;

  // Holds at most `capacity` items (at least 1).
  explicit GrowingQueue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  ~GrowingQueue() {
    T out;
    while (TryPop(out)) {
    }
    Block* b = head_ != nullptr ? head_ : first_.load(std::memory_order_acquire);
    while (b != nullptr) {
      Block* next = b->next.load(std::memory_order_acquire);
      FreeBlock(b);
      b = next;
    }
    FreeList(TakeSpares(0));
  }
  GrowingQueue(const GrowingQueue&) = delete;
  GrowingQueue& operator=(const GrowingQueue&) = delete;

  // Moves `item` in and returns true, or returns false at once when the
  // queue holds `capacity` items or no memory is left; then `item` is left
  // as it was.
  bool TryPush(T&& item) {
    std::lock_guard lk(tail_mu_);
    if (Size() >= capacity_ || !Room()) return false;
    Put(std::move(item));
    Published(1);
    return true;
  }
  bool TryPush(const T& item) {
    T copy(item);
    return TryPush(std::move(copy));
  }

  // Moves in the items of [first, last) in order while there is room and
  // returns how many went in; those left over are untouched.
  template <typename It>
  std::size_t TryPushMany(It first, It last) {
    std::size_t n = 0;
    std::lock_guard lk(tail_mu_);
    const std::size_t size = Size();
    for (; first != last; ++first, ++n) {
      if (size + n >= capacity_ || !Room()) break;
      Put(std::move(*first));
    }
    if (n > 0) Published(n);
    return n;
  }

  // Moves the oldest item into `out`; false when the queue is empty.
  bool TryPop(T& out) {
    std::lock_guard lk(head_mu_);
    T* item = Front();
    if (item == nullptr) return false;
    out = std::move(*item);
    Drop(item);
    Taken(1);
    return true;
  }

  // Appends up to `most` of the oldest items to `out`; returns how many.
  std::size_t TryPopMany(std::vector<T>& out, std::size_t most) {
    std::lock_guard lk(head_mu_);
    std::size_t n = 0;
    for (; n < most; ++n) {
      T* item = Front();
      if (item == nullptr) break;
      out.push_back(std::move(*item));
      Drop(item);
    }
    if (n > 0) Taken(n);
    return n;
  }

  // Items waiting now (a moment's view under concurrent use).
  std::size_t Size() const {
    const std::int64_t n = size_.load(std::memory_order_relaxed);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  std::size_t Capacity() const { return capacity_; }
  // Items ever taken in and taken out.
  std::uint64_t Pushed() const { return pushed_.load(std::memory_order_acquire); }
  std::uint64_t Popped() const { return popped_.load(std::memory_order_acquire); }
  // Bytes of blocks held now, the spares included.
  std::size_t HeldBytes() const { return held_.load(std::memory_order_relaxed) * kBlockBytes; }

  // Gives the spare blocks back but one: for a consumer that found the
  // queue empty for a while.
  void TrimSpares() { FreeList(TakeSpares(1)); }

  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kSpareBlocks = 16;

 private:
  // The producers write `next` and `end`, the consumers `begin`: apart, so
  // that they do not share a cache line.
  struct Block {
    std::atomic<Block*> next{nullptr};
    std::atomic<std::size_t> end{0};    // one past the last item put
    alignas(64) std::size_t begin = 0;  // first item still held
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
    void* p = nullptr;
    {
      std::lock_guard lk(spare_mu_);
      if (spare_ != nullptr) {
        p = spare_;
        spare_ = spare_->next.load(std::memory_order_relaxed);
        --spares_;
      }
    }
    if (p == nullptr) {
      p = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      held_.fetch_add(1, std::memory_order_relaxed);
    }
    return new (p) Block();
  }
  void FreeBlock(Block* b) {
    b->~Block();
    ::munmap(b, kBlockBytes);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
  void FreeList(Block* b) {
    while (b != nullptr) {
      Block* next = b->next.load(std::memory_order_relaxed);
      FreeBlock(b);
      b = next;
    }
  }
  // Emptied blocks, up to kSpareBlocks, are kept for the next growth: a
  // stream that a napping consumer lets pile up and then drains reuses
  // them instead of mapping fresh blocks and faulting their pages in at
  // every round (and unmapping them, which interrupts every core). The
  // spares' lock is held for a few pointer moves only.
  void Retire(Block* b) {
    {
      std::lock_guard lk(spare_mu_);
      if (spares_ < kSpareBlocks) {
        b->next.store(spare_, std::memory_order_relaxed);
        spare_ = b;
        ++spares_;
        return;
      }
    }
    FreeBlock(b);
  }
  // Detaches the spare blocks but `keep` and returns them as a list.
  Block* TakeSpares(std::size_t keep) {
    std::lock_guard lk(spare_mu_);
    if (spares_ <= keep) return nullptr;
    Block* last_kept = nullptr;
    Block* b = spare_;
    for (std::size_t i = 0; i < keep; ++i) {
      last_kept = b;
      b = b->next.load(std::memory_order_relaxed);
    }
    if (last_kept == nullptr) {
      spare_ = nullptr;
    } else {
      last_kept->next.store(nullptr, std::memory_order_relaxed);
    }
    spares_ = keep;
    return b;
  }

  // With tail_mu_ held: a place for one more item exists (or was made).
  // A block is linked only once the one before it is full.
  bool Room() {
    if (tail_ != nullptr && tail_->end.load(std::memory_order_relaxed) < kPerBlock) return true;
    Block* b = NewBlock();
    if (b == nullptr) return false;
    if (tail_ == nullptr) {
      first_.store(b, std::memory_order_release);
    } else {
      tail_->next.store(b, std::memory_order_release);
    }
    tail_ = b;
    return true;
  }
  // With tail_mu_ held; the item is the consumers' once `end` passes it.
  void Put(T&& item) {
    const std::size_t at = tail_->end.load(std::memory_order_relaxed);
    new (tail_->items() + at) T(std::move(item));
    tail_->end.store(at + 1, std::memory_order_release);
  }
  void Published(std::size_t n) {
    size_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_release);
    pushed_.store(pushed_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  // With head_mu_ held: the oldest item put, or nullptr. A used-up block
  // goes once the producers have moved on to the next.
  T* Front() {
    if (head_ == nullptr) {
      head_ = first_.load(std::memory_order_acquire);
      if (head_ == nullptr) return nullptr;
    }
    if (head_->begin == kPerBlock) {
      Block* next = head_->next.load(std::memory_order_acquire);
      if (next == nullptr) return nullptr;
      Retire(head_);
      head_ = next;
    }
    if (head_->begin == head_->end.load(std::memory_order_acquire)) return nullptr;
    return head_->items() + head_->begin;
  }
  void Drop(T* item) {
    item->~T();
    ++head_->begin;
  }
  void Taken(std::size_t n) {
    size_.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    popped_.store(popped_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  const std::size_t capacity_;
  std::mutex tail_mu_;  // the producers': guards tail_ and the items put
  Block* tail_ = nullptr;
  // The first block ever linked, for the consumers' first look.
  std::atomic<Block*> first_{nullptr};
  alignas(64) std::mutex head_mu_;  // the consumers': guards head_ and the begins
  Block* head_ = nullptr;
  alignas(64) std::mutex spare_mu_;  // guards spare_ and spares_
  Block* spare_ = nullptr;           // a list through Block::next
  std::size_t spares_ = 0;
  // Counted after the items are put and after they are taken: a consumer
  // can take an item before its count comes, and the sum be below 0 for a
  // moment. Under tail_mu_ it is never below what the queue holds.
  alignas(64) std::atomic<std::int64_t> size_{0};
  std::atomic<std::uint64_t> pushed_{0};  // written under tail_mu_
  std::atomic<std::uint64_t> popped_{0};  // written under head_mu_
  std::atomic<std::size_t> held_{0};
};

}  // namespace futils
