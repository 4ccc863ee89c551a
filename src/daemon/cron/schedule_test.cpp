/*
 * Tests the cron parser and the next-run search with tables of expressions and expected results.
 * Parsing is checked for what it accepts, for the exact error text, and through Matches for the
 * minutes and days selected. Next is checked in UTC and then in a zone with daylight saving. Times
 * are written as UTC text, which T and Text convert to and from instants, so a failure prints
 * readable dates.
 */
#include "daemon/cron/schedule.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace cron {
namespace {

using std::chrono::sys_seconds;

// "2024-01-31 23:59:30" as a UTC instant.
TimePoint T(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // EXPECT is used because ASSERT needs a function that returns void. A result below 6 means that
  // part of the text was not read.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se), 6) << text;
  const date::sys_days day{date::year{y} / mo / d};
  return TimePoint{day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                   std::chrono::seconds(se)};
}

// An empty result becomes "never", so the tables can expect it like a date. Rounding down to
// seconds keeps the format from printing a fraction.
std::string Text(std::optional<TimePoint> t) {
  if (!t) return "never";
  return date::format("%F %T", date::floor<std::chrono::seconds>(*t));
}

struct ParseCase {
  const char* name;
  const char* expression;
  bool valid;
};

TEST(ScheduleParse, AcceptsAndRefuses) {
  // The valid rows include what is easy to break: tabs and repeated or outer blanks between
  // fields, 7 as a weekday, and a step after a single number. The refused rows sit just outside
  // each bound, such as minute 60 and day 0, or leave an empty piece, as in "1,".
  const ParseCase cases[] = {
      {"every_minute", "* * * * *", true},
      {"steps", "*/5 */2 */3 */4 */2", true},
      {"list_and_range", "1,2,5-7 0-23 1-31 1-12 0-6", true},
      {"range_with_step", "10-50/20 * * * *", true},
      {"start_with_step", "5/15 * * * *", true},
      {"sunday_as_7", "0 0 * * 7", true},
      {"blanks_and_tabs", "  0\t4   *  * *  ", true},
      {"four_fields", "* * * *", false},
      {"six_fields", "* * * * * *", false},
      {"empty", "", false},
      {"minute_60", "60 * * * *", false},
      {"hour_24", "* 24 * * *", false},
      {"day_0", "* * 0 * *", false},
      {"day_32", "* * 32 * *", false},
      {"month_0", "* * * 0 *", false},
      {"month_13", "* * * 13 *", false},
      {"weekday_8", "* * * * 8", false},
      {"reversed_range", "50-10 * * * *", false},
      {"step_zero", "*/0 * * * *", false},
      {"step_not_number", "*/x * * * *", false},
      {"negative", "-5 * * * *", false},
      {"letters", "a * * * *", false},
      {"month_name", "* * * JAN *", false},
      {"empty_list_item", "1,,2 * * * *", false},
      {"trailing_comma", "1, * * * *", false},
      {"two_hyphens", "1-2-3 * * * *", false},
      {"two_slashes", "*/2/3 * * * *", false},
      {"plus_sign", "+5 * * * *", false},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expression);
    EXPECT_EQ(s.has_value(), c.valid) << c.name;
  }
}

TEST(ScheduleParse, ErrorsNameTheText) {
  // The whole message is compared. For a range or step error it ends with the offending term, and
  // for a wrong field count with the whole expression. Changing the wording in ParseField or Parse
  // means changing it here too.
  const std::pair<const char*, const char*> cases[] = {
      {"* * * *", "expected exactly 5 fields, found 4: * * * *"},
      {"0-60 * * * *", "end of range (60) above maximum (59): 0-60"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"9-3 * * * *", "beginning of range (9) beyond end of range (3): 9-3"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"x * * * *", "failed to parse int from x: x"},
  };
  for (const auto& [expression, text] : cases) {
    auto s = Schedule::Parse(expression);
    ASSERT_FALSE(s) << expression;
    EXPECT_EQ(s.error().text(), text);
  }
}

// The minutes of an hour a minute field selects.
std::vector<int> Minutes(const char* field) {
  auto s = Schedule::Parse(std::string(field) + " * * * *");
  EXPECT_TRUE(s) << field;
  std::vector<int> out;
  // EXPECT above does not stop the function, so the loop also tests s and a failed parse returns
  // an empty list instead of being dereferenced. The other four fields are "*", so the fixed hour
  // and date do not affect the answer.
  for (int m = 0; m < 60 && s; ++m) {
    if (s->Matches(m, 0, 1, 1, 1)) out.push_back(m);
  }
  return out;
}

TEST(ScheduleParse, FieldSelectsMinutes) {
  EXPECT_EQ(Minutes("*/15"), (std::vector<int>{0, 15, 30, 45}));
  // Steps count from the start of the range, not from 0: "10-50/20" gives 10, 30, 50. "0-4/3,58"
  // stops at 3 because 6 is past 4, and the second term then adds 58.
  EXPECT_EQ(Minutes("10-50/20"), (std::vector<int>{10, 30, 50}));
  EXPECT_EQ(Minutes("5/15"), (std::vector<int>{5, 20, 35, 50}));
  EXPECT_EQ(Minutes("1,2,5-7"), (std::vector<int>{1, 2, 5, 6, 7}));
  EXPECT_EQ(Minutes("59"), (std::vector<int>{59}));
  EXPECT_EQ(Minutes("0-4/3,58"), (std::vector<int>{0, 3, 58}));
}

TEST(ScheduleParse, DayFieldsCombineAsInCron) {
  // 2024-01: the 5th is a Friday (5), the 13th a Saturday (6), the 15th a Monday.
  auto both = Schedule::Parse("0 0 13 * 5");  // the 13th or any Friday
  auto day = Schedule::Parse("0 0 13 * *");
  auto weekday = Schedule::Parse("0 0 * * 5");
  auto weekend = Schedule::Parse("0 0 * * 6-7");
  ASSERT_TRUE(both && day && weekday && weekend);
  // The 5th matches as a Friday and the 13th by its date although it is a Saturday; Monday the
  // 15th is neither.
  EXPECT_TRUE(both->Matches(0, 0, 5, 1, 5));
  EXPECT_TRUE(both->Matches(0, 0, 13, 1, 6));
  EXPECT_FALSE(both->Matches(0, 0, 15, 1, 1));
  EXPECT_TRUE(day->Matches(0, 0, 13, 1, 6));
  EXPECT_FALSE(day->Matches(0, 0, 5, 1, 5));
  EXPECT_TRUE(weekday->Matches(0, 0, 5, 1, 5));
  EXPECT_FALSE(weekday->Matches(0, 0, 13, 1, 6));
  EXPECT_TRUE(weekend->Matches(0, 0, 14, 1, 0));  // 7 is Sunday
  EXPECT_TRUE(weekend->Matches(0, 0, 13, 1, 6));
  EXPECT_FALSE(weekend->Matches(0, 0, 12, 1, 5));
}

struct NextCase {
  const char* name;
  const char* expression;
  const char* after;
  const char* next;
};

TEST(ScheduleNext, UtcBoundaries) {
  // "rotation_default" starts exactly on a matching minute and must give the next day. January 1
  // 2024 is a Monday, so both spellings of Sunday lead to the 7th. April has no 31st, so that row
  // moves on to May 31, and "leap_day" has to cross almost a year to reach February 29 2024.
  const NextCase cases[] = {
      {"strictly_after_whole_minute", "* * * * *", "2024-01-01 10:00:00", "2024-01-01 10:01:00"},
      {"end_of_minute", "* * * * *", "2024-01-01 10:00:59", "2024-01-01 10:01:00"},
      {"five_minutes", "*/5 * * * *", "2024-01-01 10:03:00", "2024-01-01 10:05:00"},
      {"five_minutes_next_hour", "*/5 * * * *", "2024-01-01 10:55:00", "2024-01-01 11:00:00"},
      {"three_minutes_wraps_at_57", "*/3 * * * *", "2024-01-01 10:57:10", "2024-01-01 11:00:00"},
      {"hourly_new_year", "0 * * * *", "2024-12-31 23:30:00", "2025-01-01 00:00:00"},
      {"daily_next_month", "45 4 * * *", "2024-01-31 05:00:00", "2024-02-01 04:45:00"},
      {"daily_same_day", "45 5 * * *", "2024-01-31 04:45:00", "2024-01-31 05:45:00"},
      {"leap_day", "0 0 29 2 *", "2023-03-01 00:00:00", "2024-02-29 00:00:00"},
      {"thirty_first_skips_short_months", "0 0 31 * *", "2024-04-01 00:00:00",
       "2024-05-31 00:00:00"},
      {"sunday_as_0", "30 3 * * 0", "2024-01-01 00:00:00", "2024-01-07 03:30:00"},
      {"sunday_as_7", "30 3 * * 7", "2024-01-01 00:00:00", "2024-01-07 03:30:00"},
      {"weekdays_over_weekend", "0 12 * * 1-5", "2024-01-05 13:00:00", "2024-01-08 12:00:00"},
      {"new_year_only", "0 0 1 1 *", "2024-06-15 08:00:00", "2025-01-01 00:00:00"},
      {"rotation_default", "5 0 * * *", "2024-03-10 00:05:00", "2024-03-11 00:05:00"},
      {"february_30_never", "0 0 30 2 *", "2024-01-01 00:00:00", "never"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expression);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(Text(s->Next(T(c.after), nullptr)), c.next) << c.name;
  }
}

TEST(ScheduleNext, SubSecondTimesStillMoveToTheNextMinute) {
  auto s = Schedule::Parse("* * * * *");
  ASSERT_TRUE(s);
  // The 999 milliseconds are dropped before the minute is added, so the result is 10:01:00 with no
  // fraction carried along.
  EXPECT_EQ(Text(s->Next(T("2024-01-01 10:00:00") + std::chrono::milliseconds(999), nullptr)),
            "2024-01-01 10:01:00");
}

// The expressions are read on the host's wall clock: a zone with daylight
// saving moves the instants, skips the minutes the clock jumps over and
// keeps every real minute where it folds back.
TEST(ScheduleNext, WallClockOfAZone) {
  const date::time_zone* paris = nullptr;
  try {
    paris = date::locate_zone("Europe/Paris");
  } catch (const std::exception&) {
    // A host without zone data skips the test instead of failing it, since locate_zone throws when
    // it cannot find the zone.
    GTEST_SKIP() << "no time zone database";
  }
  auto daily = Schedule::Parse("45 4 * * *");
  // The search starts at local midnight on March 31. The jump to 02:00 lands on the moment of the
  // change, which already reads 03:00, so hour 2 is not seen that day. The next 02:30 is on April
  // 1 at UTC+2, which is 00:30 UTC.
  auto skipped = Schedule::Parse("30 2 * * *");
  // 00:59 UTC reads 02:59 in summer time. One minute later the wall clock shows 02:00 again, yet
  // the instant is 01:00 UTC, because Next steps through UTC minutes.
  auto minute = Schedule::Parse("* * * * *");
  ASSERT_TRUE(daily && skipped && minute);
  // Summer: UTC+2.
  EXPECT_EQ(Text(daily->Next(T("2024-07-01 00:00:00"), paris)), "2024-07-01 02:45:00");
  // 2024-03-31 02:00 local jumps to 03:00: 02:30 that day does not exist.
  EXPECT_EQ(Text(skipped->Next(T("2024-03-30 23:00:00"), paris)), "2024-04-01 00:30:00");
  // 2024-10-27 03:00 CEST folds back to 02:00 CET (01:00 UTC): no minute lost.
  EXPECT_EQ(Text(minute->Next(T("2024-10-27 00:59:00"), paris)), "2024-10-27 01:00:00");
}

}  // namespace
}  // namespace cron
