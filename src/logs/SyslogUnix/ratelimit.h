// Log lines about bad datagrams, which a careless or hostile sender can send
// by the hundred thousand: of each kind, the first line in an interval is
// logged whole and the others only counted, and the count goes to the log
// with the next line logged. Safe for any number of workers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/futils/root.h"

namespace SyslogUnix::internal {

class LineLimit {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // Whether to log this line: nullopt when it is only counted; otherwise
  // the number of lines of the kind counted, not logged, since the last
  // one logged.
  std::optional<std::int64_t> Take() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(futils::Now().time_since_epoch())
            .count();
    std::int64_t last = last_ms_.load(std::memory_order_relaxed);
    if ((last != kNever && now - last < kIntervalMs && now >= last) ||
        !last_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return skipped_.exchange(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  static constexpr std::int64_t kIntervalMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kInterval).count();
  std::atomic<std::int64_t> last_ms_{kNever};  // when the last line was logged
  std::atomic<std::int64_t> skipped_{0};
};

}  // namespace SyslogUnix::internal
