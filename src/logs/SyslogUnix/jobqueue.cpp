#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "logs/SyslogUnix/internal.h"

namespace SyslogUnix {
namespace internal {
namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// The futex calls themselves: std::atomic::wait first spins and yields the
// processor, which with hundreds of idle workers cost more than the work.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int count) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count,
                nullptr, nullptr, 0);
}

}  // namespace

std::size_t JobQueue::OfferMany(std::vector<job>& jobs) {
  if (closed_.load(std::memory_order_relaxed)) return 0;
  std::size_t taken = 0;
  while (taken < jobs.size() && ring_.TryPush(std::move(jobs[taken]))) ++taken;
  // One wake-up per batch: a consumer that takes jobs wakes the next one
  // while they pile up, so a reader does not pay a wake-up per datagram.
  if (taken > 0) WakeIfNeeded();
  return taken;
}

void JobQueue::WakeIfNeeded() {
  // Pairs with the fence in Take: either this sees the consumer asleep, or
  // the consumer sees the jobs before it sleeps.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) == 0) return;
  const std::size_t waiting = ring_.Size();
  if (waiting == 0) return;
  const int awake = Awake();
  if (awake > 0 && waiting <= static_cast<std::size_t>(awake) * kDepthPerConsumer) return;
  epoch_.fetch_add(1, std::memory_order_release);
  FutexWake(epoch_, 1);
}

bool JobQueue::Take(std::vector<job>& out, std::size_t max) {
  out.clear();
  max = std::max<std::size_t>(max, 1);
  job j;
  while (true) {
    const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
    // A fair share of what waits, so that the awake consumers split a
    // burst instead of the first one taking it all.
    const auto awake = static_cast<std::size_t>(std::max(Awake(), 1));
    const std::size_t share =
        std::min(max, std::max<std::size_t>(1, (ring_.Size() + awake - 1) / awake));
    while (out.size() < share && ring_.TryPop(j)) out.push_back(std::move(j));
    if (!out.empty()) {
      WakeIfNeeded();
      return true;
    }
    if (closed_.load(std::memory_order_acquire)) {
      if (!ring_.TryPop(j)) return false;
      out.push_back(std::move(j));
      return true;
    }
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring_.Size() == 0 && !closed_.load(std::memory_order_acquire)) {
      FutexWait(epoch_, epoch);
    }
    sleeping_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void JobQueue::Close() {
  closed_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_release);
  FutexWake(epoch_, INT_MAX);
}

}  // namespace internal

}  // namespace SyslogUnix
