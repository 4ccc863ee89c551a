/*
 * Turns a cron expression into one bit set per field and finds the next matching minute from those
 * sets. Parse splits the text into five fields and hands each to ParseField, which merges the
 * comma-separated terms into a mask and notes whether the field counts as "*". Next walks forward
 * in UTC and reads each candidate on the zone's wall clock, skipping whole months, days or hours
 * that cannot match.
 */
#include "daemon/cron/schedule.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/futils/timeutil.h"

namespace cron {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

struct Bounds {
  int min;
  int max;
};
constexpr Bounds kMinute{0, 59};
constexpr Bounds kHour{0, 23};
constexpr Bounds kDay{1, 31};
constexpr Bounds kMonth{1, 12};
constexpr Bounds kWeekday{0, 7};

struct Field {
  std::uint64_t bits = 0;
  bool star = false;
};

// Empty pieces are kept, so the result has at least one element and callers may use index 0
// unchecked. "1,,2" gives "1", "" and "2", which lets ParseField refuse the empty term.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = text.find(sep);
    out.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    text.remove_prefix(pos + 1);
  }
}

// The whole text must be consumed, so "5x" fails, as do "+5" and a number too large for int. "-5"
// in a field has already been split at the hyphen, and its empty first half fails here.
futils::Result<int> ParseInt(std::string_view text, std::string_view term) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return futils::Fail(fmt::format("failed to parse int from {}: {}", text, term));
  }
  return value;
}

futils::Result<Field> ParseField(std::string_view field, Bounds bounds) {
  Field out;
  for (const std::string_view term : Split(field, ',')) {
    if (term.empty()) return futils::Fail(fmt::format("empty term in field: {}", field));
    const auto range_and_step = Split(term, '/');
    if (range_and_step.size() > 2) return futils::Fail(fmt::format("too many slashes: {}", term));
    const auto low_and_high = Split(range_and_step[0], '-');
    if (low_and_high.size() > 2) return futils::Fail(fmt::format("too many hyphens: {}", term));

    int start = 0;
    int end = 0;
    bool star = false;
    if (low_and_high.size() == 1 && low_and_high[0] == "*") {
      start = bounds.min;
      end = bounds.max;
      star = true;
    } else {
      auto low = ParseInt(low_and_high[0], term);
      if (!low) return low.error();
      start = end = *low;
      if (low_and_high.size() == 2) {
        auto high = ParseInt(low_and_high[1], term);
        if (!high) return high.error();
        end = *high;
      }
    }
    int step = 1;
    if (range_and_step.size() == 2) {
      auto s = ParseInt(range_and_step[1], term);
      if (!s || *s <= 0) {
        return futils::Fail(fmt::format("step of range should be a positive number: {}", term));
      }
      step = *s;
      // "N/step" runs from N to the end of the field.
      if (!star && low_and_high.size() == 1) end = bounds.max;
      // "*/2" restricts the field: it no longer counts as "*" for the day rule.
      if (step > 1) star = false;
    }
    // These checks run once start and end are final, so they also cover an end filled in by a
    // step: "60/5" in the minute field becomes 60 to 59 and is refused by the last of them.
    if (start < bounds.min) {
      return futils::Fail(
          fmt::format("beginning of range ({}) below minimum ({}): {}", start, bounds.min, term));
    }
    if (end > bounds.max) {
      return futils::Fail(
          fmt::format("end of range ({}) above maximum ({}): {}", end, bounds.max, term));
    }
    if (start > end) {
      return futils::Fail(
          fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, term));
    }
    // The checks above keep v between 0 and 59, within the 64 bits of the mask. "10-50/20" sets
    // bits 10, 30 and 50.
    for (int v = start; v <= end; v += step) out.bits |= std::uint64_t{1} << v;
    // One plain "*" in a list is enough to mark the field, so "*,5" counts as "*". A marked field
    // thus has its full range of bits set, which DayMatches relies on.
    out.star = out.star || star;
  }
  return out;
}

bool Has(std::uint64_t bits, unsigned n) { return (bits >> n) & 1U; }

date::local_seconds ToLocal(date::sys_seconds t, const date::time_zone* zone) {
  if (zone == nullptr) return date::local_seconds{t.time_since_epoch()};
  return zone->to_local(t);
}

// The earlier instant when the wall clock shows `l` twice, the moment of the
// change when it skips it.
date::sys_seconds FromLocal(date::local_seconds l, const date::time_zone* zone) {
  if (zone == nullptr) return date::sys_seconds{l.time_since_epoch()};
  // Without a choose argument, to_sys throws for a local time that is repeated or skipped.
  return zone->to_sys(l, date::choose::earliest);
}

}  // namespace

const date::time_zone* LocalZone() { return futils::LocalTimeZone(); }

futils::Result<Schedule> Schedule::Parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && (expression[i] == ' ' || expression[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < expression.size() && expression[i] != ' ' && expression[i] != '\t') ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 5) {
    return futils::Fail(
        fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), expression));
  }
  Schedule s;
  const Bounds bounds[5] = {kMinute, kHour, kDay, kMonth, kWeekday};
  Field parsed[5];
  for (int f = 0; f < 5; ++f) {
    auto field = ParseField(fields[f], bounds[f]);
    if (!field) return field.error();
    parsed[f] = *field;
  }
  s.minute_ = parsed[0].bits;
  s.hour_ = parsed[1].bits;
  s.day_ = parsed[2].bits;
  s.day_star_ = parsed[2].star;
  s.month_ = parsed[3].bits;
  s.weekday_ = parsed[4].bits;
  s.weekday_star_ = parsed[4].star;
  // Next asks for weekdays 0 to 6, so bit 7 would match nothing. It is moved to bit 0: "6-7" ends
  // up as bits 6 and 0.
  if (Has(s.weekday_, 7)) s.weekday_ = (s.weekday_ & ~(std::uint64_t{1} << 7)) | 1U;
  return s;
}

bool Schedule::DayMatches(int day, int weekday) const {
  const bool day_ok = Has(day_, static_cast<unsigned>(day));
  const bool weekday_ok = Has(weekday_, static_cast<unsigned>(weekday));
  // A "*" field matches whatever it is asked, so requiring both leaves the decision to the other
  // one. With "0 0 13 * 5" neither is "*", and either the 13th or a Friday will do.
  if (day_star_ || weekday_star_) return day_ok && weekday_ok;
  return day_ok || weekday_ok;
}

bool Schedule::Matches(int minute, int hour, int day, int month, int weekday) const {
  return Has(minute_, static_cast<unsigned>(minute)) && Has(hour_, static_cast<unsigned>(hour)) &&
         Has(month_, static_cast<unsigned>(month)) && DayMatches(day, weekday);
}

std::optional<TimePoint> Schedule::Next(TimePoint after, const date::time_zone* zone) const {
  // Rounding down and adding a minute makes the result strictly later: both 10:00:00 and 10:00:59
  // give 10:01.
  date::sys_seconds m = date::floor<minutes>(after) + minutes(1);
  const date::sys_seconds limit = m + date::days(5 * 366);
  // Jumps go to wall-clock boundaries; each one moves forward at least a
  // minute, also where a daylight-saving change folds the clock back.
  const auto jump = [&](date::local_seconds boundary) {
    const date::sys_seconds target = date::ceil<minutes>(FromLocal(boundary, zone));
    m = target > m ? target : m + minutes(1);
  };
  // Fields are tested from month down to minute, and a mismatch restarts the loop because a jump
  // can change the larger fields too. "45 4 * * *" after January 31 05:00 goes hour by hour to
  // February 1 04:00, then minute by minute to 04:45.
  while (m < limit) {
    const date::local_seconds l = ToLocal(m, zone);
    const date::local_days day = date::floor<date::days>(l);
    const date::year_month_day ymd{day};
    if (!Has(month_, static_cast<unsigned>(ymd.month()))) {
      // The month is added to its first day, since January 31 plus one month would be an invalid
      // February 31.
      jump(date::local_days{date::year_month_day{ymd.year() / ymd.month() / 1} + date::months(1)});
      continue;
    }
    if (!DayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(date::weekday{day}.c_encoding()))) {
      jump(day + date::days(1));
      continue;
    }
    const auto since_midnight = l - day;
    const auto hour = date::floor<hours>(since_midnight).count();
    if (!Has(hour_, static_cast<unsigned>(hour))) {
      jump(date::floor<hours>(l) + hours(1));
      continue;
    }
    const auto minute = (date::floor<minutes>(since_midnight) % hours(1)).count();
    if (!Has(minute_, static_cast<unsigned>(minute))) {
      m += minutes(1);
      continue;
    }
    return TimePoint{m};
  }
  return std::nullopt;
}

}  // namespace cron
