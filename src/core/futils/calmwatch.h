// Tells when a stream that ran busy has since run calm for a spell: the time
// to give back the memory the busy stretch needed. A few items a second
// (nginx's notices, a console user's requests) do not count as busy, so
// they neither need that memory nor hold it. Not thread-safe: one per
// thread that takes the items.
#pragma once

#include <chrono>
#include <cstdint>

namespace futils {

// What the log road's give-backs call busy, and how long they wait after
// it: as late as memory may still come back within a minute, so that a
// burst after a shorter lull finds the pages of the last one still there.
// nginx's notices and the like are a few a second.
inline constexpr std::uint64_t kBusyPerSecond = 1000;
inline constexpr auto kCalmSpell = std::chrono::seconds(40);

class CalmWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Busy: a second in which `busy_per_second` items or more were taken.
  CalmWatch(std::uint64_t busy_per_second = kBusyPerSecond, Clock::duration spell = kCalmSpell)
      : busy_per_second_(busy_per_second), spell_(spell) {}

  // `n` items taken at `now`.
  void Count(std::uint64_t n, Clock::time_point now) {
    Roll(now);
    count_ += n;
  }

  // True once after each busy stretch, at the first call a spell after its
  // last busy second.
  bool Due(Clock::time_point now) {
    Roll(now);
    if (!busy_ || now - last_busy_ < spell_) return false;
    busy_ = false;
    return true;
  }

 private:
  static constexpr auto kSecond = std::chrono::seconds(1);

  // Closes the second that began at `second_` once it is over.
  void Roll(Clock::time_point now) {
    if (now - second_ < kSecond) return;
    if (count_ >= busy_per_second_) {
      busy_ = true;
      // The second's end, not `now`: the call that closes it may come long
      // after it.
      last_busy_ = second_ + kSecond;
    }
    second_ = now;
    count_ = 0;
  }

  std::uint64_t busy_per_second_;
  Clock::duration spell_;
  Clock::time_point second_{};  // start of the second being counted
  std::uint64_t count_ = 0;     // items taken in it
  bool busy_ = false;           // a busy second not yet followed by a Due
  Clock::time_point last_busy_{};
};

}  // namespace futils
