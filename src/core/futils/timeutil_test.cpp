/*
 * Checks the time helpers against known moments, in chosen zones and with a fixed clock. The
 * fixture sets TZ, then puts it and the clock back after each test; in between, a test picks the
 * zone, sets what now is, and turns readable wall-clock texts into Unix seconds. That last step
 * uses DateStrToTimeStamp itself, so the slot, minute and hour tests lean on the parser that
 * DateTextToUnixSeconds checks against literal numbers. The wording test needs neither zone nor
 * clock.
 */
#include "core/futils/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/futils/root.h"

namespace futils {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Fixes the local zone (through TZ) and the clock for one test.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    Zone("Europe/Paris");
  }
  void TearDown() override {
    // An unset TZ means the host's zone and an empty one means UTC, so a variable that was missing
    // is removed again rather than set to an empty text.
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ResetNowForTest();
  }
  static void Zone(const char* tz) { ::setenv("TZ", tz, 1); }
  static void At(std::int64_t unix_seconds, int millis = 0) {
    SetNowForTest(system_clock::time_point(seconds(unix_seconds)) +
                  std::chrono::milliseconds(millis));
  }
  // A local wall-clock time of the current zone.
  static std::int64_t Local(const char* text) {
    // The parser answers 0 for unreadable text, so a mistyped case shows up here; the check does
    // not end the test, which goes on with 0.
    const std::int64_t t = DateStrToTimeStamp(text);
    EXPECT_NE(t, 0) << text;
    return t;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// 2024-01-15 12:14:59 in Paris (UTC+1).
constexpr std::int64_t kParis121459 = 1705317299;

TEST_F(LocalTime, DateTextsInLocalTime) {
  // The 999 ms must be cut: rounding them up would give 12:15:00.
  At(kParis121459, 999);
  EXPECT_EQ(TimeStamp(), kParis121459);
  EXPECT_EQ(TimeStampToString(), "1705317299");
  EXPECT_EQ(CurrentTimeStr(), "2024-01-15 12:14:59");
  EXPECT_EQ(TimeStampToDateStr(0), "1970-01-01 01:00:00");
  // The zone is cached per thread, so changing TZ within one test also checks that the cache
  // follows the variable.
  Zone("UTC");
  EXPECT_EQ(CurrentTimeStr(), "2024-01-15 11:14:59");
  Zone("");  // an empty TZ means UTC
  EXPECT_EQ(CurrentTimeStr(), "2024-01-15 11:14:59");
  Zone("America/New_York");
  EXPECT_EQ(TimeStampToDateStr(kParis121459), "2024-01-15 06:14:59");
}

TEST_F(LocalTime, PostgresMinuteRoundsHalfUp) {
  const std::int64_t t = Local("2024-01-15 12:30:30");
  At(t);
  EXPECT_EQ(DateToPostGreSQLMinute(), "2024-01-15 12:31:00");
  // 12:30:29.999 is still below the half minute; rounding to whole seconds first would make it
  // 12:30:30 and give 12:31:00.
  At(t - 1, 999);
  EXPECT_EQ(DateToPostGreSQLMinute(), "2024-01-15 12:30:00");
  At(Local("2024-12-31 23:59:45"));
  EXPECT_EQ(DateToPostGreSQLMinute(), "2025-01-01 00:00:00");
}

TEST_F(LocalTime, DateTextToUnixSeconds) {
  EXPECT_EQ(DateStrToTimeStamp("2024-01-15 12:14:59"), kParis121459);
  EXPECT_EQ(DateStrToTimeStamp("2024-01-15 9:14:59"), kParis121459 - 3 * 3600);
  EXPECT_EQ(DateStrToTimeStamp("2024-01-15T11:14:59Z"), kParis121459);
  EXPECT_EQ(DateStrToTimeStamp("2024-01-15T13:14:59.75+02:00"), kParis121459);
  EXPECT_EQ(timestrZToInt("2023-11-14T22:13:20Z"), 1700000000);
  EXPECT_EQ(timestrZToInt("2023-11-14T17:13:20-05:00"), 1700000000);
  // Summer time: the zone's offset of that date counts.
  EXPECT_EQ(DateStrToTimeStamp("2024-07-01 12:00:00"), 1719828000);
  // Texts with a capital T, "Tuesday" included, go to the RFC 3339 reader, which refuses a missing
  // zone, a one-digit zone hour and a small z. The others fail as local text, for instance for a
  // day that does not exist or trailing characters.
  for (const char* bad :
       {"2024-01-15T12:14:59", "2024-01-15 12:14", "", "yesterday", "2024-02-30 12:00:00",
        "2024-01-15 24:00:00", "2024-01-15 12:14:59 x", "2024-01-15T12:14:59+2:00",
        "2024-01-15T12:14:59z", "Tuesday", "2024-1-15 12:14:59"}) {
    EXPECT_EQ(DateStrToTimeStamp(bad), 0) << bad;
  }
}

TEST_F(LocalTime, TenMinuteSlots) {
  struct Case {
    const char* at;
    const char* slot;
  } cases[] = {
      {"2024-01-15 12:14:59", "2024-01-15 12:10:00"},
      {"2024-01-15 12:15:00", "2024-01-15 12:20:00"},
      {"2024-01-15 12:04:59", "2024-01-15 12:00:00"},
      {"2024-01-15 12:05:00", "2024-01-15 12:10:00"},
      {"2024-01-15 12:59:30", "2024-01-15 13:00:00"},
      {"2024-01-15 23:55:00", "2024-01-16 00:00:00"},
      {"2024-01-15 12:00:00", "2024-01-15 12:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeStampToDateStr(RoundToNearest10Minutes(Local(c.at))), c.slot) << c.at;
  }
  // +05:45: the digit comes from the local minute, the cut from Unix time.
  Zone("Asia/Kathmandu");
  // The moment is 06:29:59 UTC; taking off the local digit 4 leaves 06:25:59, and the cut to 600 s
  // gives 06:20:00 UTC, which is 12:05:00 local.
  EXPECT_EQ(RoundToNearest10Minutes(1705300199), 1705299600);  // 12:14:59 gives 12:05:00
  EXPECT_EQ(TimeStampToDateStr(1705299600), "2024-01-15 12:05:00");
}

TEST_F(LocalTime, MinutesSince) {
  const std::int64_t t = 1700000000;
  At(t + 90);
  EXPECT_EQ(TimeMin(t), 1);
  EXPECT_EQ(DiffMins(t), 2);
  At(t + 89, 999);
  EXPECT_EQ(DiffMins(t), 1);
  At(t - 90);  // a moment in the future
  // -90 s is -1.5 minutes: cut toward zero that is -1, rounded away from zero -2.
  EXPECT_EQ(TimeMin(t), -1);
  EXPECT_EQ(DiffMins(t), -2);
}

TEST_F(LocalTime, ProductionHours) {
  struct Case {
    const char* at;
    bool production;
  } cases[] = {{"2024-01-15 06:00:00", true},  {"2024-01-15 21:59:59", true},
               {"2024-01-15 22:00:00", false}, {"2024-01-15 05:59:59", false},
               {"2024-01-15 12:00:00", true},  {"2024-01-15 00:00:00", false}};
  for (const auto& c : cases) {
    At(Local(c.at));
    EXPECT_EQ(IsProductionTime(), c.production) << c.at;
  }
}

TEST(DistanceOfTimeInWords, Wording) {
  const auto t0 = system_clock::time_point(seconds(1700000000));
  // The row of 4.6 s shows that the unrounded span picks the wording while the number in brackets
  // is rounded to 5. Halves differ by unit: 150 s is 2.5 minutes and gives 3, but 150 minutes is
  // 2.5 hours and gives 2.
  struct Case {
    double span_seconds;
    bool with_seconds;
    const char* words;
  } cases[] = {
      {3, true, "less than 5 seconds (3s)"},
      {4.6, true, "less than 5 seconds (5s)"},
      {7, true, "less than 10 seconds (7s)"},
      {15, true, "less than 20 seconds (15s)"},
      {25, true, "about half a minute (25s)"},
      {45, true, "less than a minute"},
      {60, true, "1 minute"},
      {89, true, "1 minute"},
      {25, false, "less than a minute"},
      {31, false, "1 minute"},
      {150, false, "3 minutes"},
      {44 * 60, false, "44 minutes"},
      {50 * 60, false, "about 1 hour"},
      {150 * 60, false, "about 2 hours"},  // 2.5 rounds to the even 2
      {210 * 60, false, "about 4 hours"},  // 3.5 to the even 4
      {1440 * 60, false, "1 day"},
      {3 * 1440 * 60, false, "about 3 days"},
      {50000 * 60, false, "about 1 month"},
      {100000 * 60, false, "2 months"},
      {600000 * 60, false, "about 1 year"},
      {1051199 * 60.0, false, "over 2 years"},
      {3 * 525600 * 60.0, false, "over 3 years"},
  };
  for (const auto& c : cases) {
    const auto span = std::chrono::duration_cast<system_clock::duration>(
        std::chrono::duration<double>(c.span_seconds));
    EXPECT_EQ(DistanceOfTimeInWords(t0, t0 + span, c.with_seconds), c.words) << c.span_seconds;
    // The order of the ends does not matter.
    EXPECT_EQ(DistanceOfTimeInWords(t0 + span, t0, c.with_seconds), c.words) << c.span_seconds;
  }
}

}  // namespace
}  // namespace futils
