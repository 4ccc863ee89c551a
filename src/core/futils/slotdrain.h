// The consumer loop of the 10-minute hit aggregators: takes the updates off
// their queue, hands each to the aggregator with its slot, and flushes what
// it gathered every `batch` counted updates and on every tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/futils/timeutil.h"

namespace futils {

// Never returns. `add(update, slot)` returns whether it counted the update;
// `flush()` writes what was counted since the last flush.
template <typename Queue, typename Add, typename Flush>
[[noreturn]] void DrainBySlot(Queue& queue, std::size_t batch, std::chrono::milliseconds tick,
                              Add add, Flush flush) {
  std::size_t count = 0;
  // The slot changes at most once a second: the local-time rounding is not
  // worth doing per update.
  std::int64_t last_second = -1;
  std::int64_t slot = 0;
  auto next_tick = std::chrono::steady_clock::now() + tick;
  typename Queue::value_type update;
  for (;;) {
    // Idle, the thread sleeps until an update or the tick.
    if (queue.PopUntil(update, next_tick)) {
      const std::int64_t now = TimeStamp();
      if (now != last_second) {
        last_second = now;
        slot = RoundToNearest10Minutes(now);
      }
      if (add(update, slot) && ++count >= batch) {
        flush();
        count = 0;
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
}

}  // namespace futils
