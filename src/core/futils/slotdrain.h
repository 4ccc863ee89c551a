// The consumer loop of the 10-minute hit aggregators: takes the updates off
// their worker's queue in batches, hands each to the aggregator with its
// slot, and flushes what it gathered every `batch` counted updates and on
// every tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/futils/timeutil.h"
#include "core/futils/worker.h"

namespace futils {

// Returns once `stop` is requested, after flushing what it counted; what is
// still queued stays there. `add(update, slot)` returns whether it counted
// the update; `flush()` writes what was counted since the last flush.
template <typename T, typename Add, typename Flush>
void DrainBySlot(Worker<T>& worker, std::stop_token stop, std::size_t batch,
                 std::chrono::milliseconds tick, Add add, Flush flush) {
  std::size_t count = 0;
  // The slot changes at most once a second: the local-time rounding is not
  // worth doing per update.
  std::int64_t last_second = -1;
  std::int64_t slot = 0;
  auto next_tick = std::chrono::steady_clock::now() + tick;
  std::vector<T> updates;
  while (!stop.stop_requested()) {
    updates.clear();
    if (worker.Take(updates, batch) == 0) {
      // Idle, the thread sleeps until the tick or enough updates wait; with
      // nothing counted to flush, until the next update comes.
      worker.Nap(next_tick, stop,
                 count > 0 ? next_tick : std::chrono::steady_clock::now() + std::chrono::hours(1));
    } else {
      const std::int64_t now = TimeStamp();
      if (now != last_second) {
        last_second = now;
        slot = RoundToNearest10Minutes(now);
      }
      for (const T& update : updates) {
        if (add(update, slot) && ++count >= batch) {
          flush();
          count = 0;
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + tick;
      if (count > 0) {
        flush();
        count = 0;
      }
    }
  }
  if (count > 0) flush();
}

}  // namespace futils
