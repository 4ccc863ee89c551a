#include "core/futils/calmwatch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using futils::CalmWatch;
using std::chrono::milliseconds;

// Items per second over whole seconds from 0, then the second at which Due
// first answers true (-1: never, within the seconds looked at).
struct Case {
  const char* name;
  std::vector<int> per_second;
  int due_at;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class CalmWatchCases : public ::testing::TestWithParam<Case> {};

TEST_P(CalmWatchCases, GivesBackOnceASpellAfterTheLastBusySecond) {
  const Case& c = GetParam();
  CalmWatch watch(100, std::chrono::seconds(10));
  const auto t0 = CalmWatch::Clock::time_point{} + std::chrono::hours(1);
  int due_at = -1;
  int dues = 0;
  for (int s = 0; s < 40; ++s) {
    // A second's items come in ten reads, as a reader takes them.
    const int n = s < static_cast<int>(c.per_second.size()) ? c.per_second[s] : 0;
    for (int k = 0; k < 10; ++k) {
      const auto now = t0 + std::chrono::seconds(s) + milliseconds(100 * k);
      if (n > 0) watch.Count(static_cast<std::uint64_t>(n / 10 + (k < n % 10)), now);
      if (watch.Due(now)) {
        ++dues;
        if (due_at < 0) due_at = s;
      }
    }
  }
  EXPECT_EQ(due_at, c.due_at);
  EXPECT_LE(dues, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CalmWatchCases,
    ::testing::Values(
        Case{"NothingEverCame", {}, -1},
        Case{"OnlyATrickle", {5, 3, 9, 99, 0, 7, 50, 2, 8, 4, 6, 1, 99, 3}, -1},
        // The busy seconds are 0..2; the spell runs from the end of second 2.
        Case{"BurstThenSilence", {5000, 5000, 5000}, 13},
        // A trickle after the burst does not hold the memory.
        Case{"BurstThenTrickle", {5000, 5000, 5000, 4, 8, 3, 9, 1, 6, 2, 7, 5, 3, 8, 2}, 13},
        // A second burst starts the spell again.
        Case{"TwoBursts", {5000, 0, 0, 0, 0, 0, 0, 0, 5000}, 19}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalmWatch, ABusySecondClosedLateCountsAtItsEnd) {
  // A reader that took a burst and then waited 30 s in the socket closes
  // the burst's second only when it wakes: the spell began when the burst
  // ended, so the memory goes at once.
  CalmWatch watch(100, std::chrono::seconds(10));
  const auto t0 = CalmWatch::Clock::time_point{} + std::chrono::hours(1);
  watch.Count(5000, t0);
  watch.Count(5000, t0 + milliseconds(500));
  EXPECT_FALSE(watch.Due(t0 + milliseconds(900)));
  EXPECT_TRUE(watch.Due(t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(watch.Due(t0 + std::chrono::seconds(60)));
}

}  // namespace
