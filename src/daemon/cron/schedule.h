// Five-field cron expressions (minute, hour, day of month, month, day of
// week) at minute resolution: the parser and the next-run computation of
// the daemon's scheduler.
//
//   auto s = cron::Schedule::Parse("*/5 * * * *");
//   auto next = s->Next(futils::Now(), cron::LocalZone());  // next 5-minute mark
//
// A field is a list of terms separated by ","; a term is "*", a number N or
// a range N-M, optionally followed by "/step" ("N/step" means N to the end
// of the field's range). Bounds: minute 0-59, hour 0-23, day 1-31, month
// 1-12, day of week 0-7 (0 and 7 are Sunday). As in cron, when both day
// fields are restricted a day matches either of them; when either is "*"
// both must match.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace date {
class time_zone;
}

namespace cron {

using TimePoint = std::chrono::system_clock::time_point;

// The host's local zone: the zone of the TZ variable when it is set (empty
// or unknown: UTC), else the host's own zone; nullptr stands for UTC.
const date::time_zone* LocalZone();

class Schedule {
 public:
  // Errors name the offending text, e.g. "expected exactly 5 fields, found
  // 4: * * * *" or "end of range (60) above maximum (59): 0-60".
  [[nodiscard]] static futils::Result<Schedule> Parse(std::string_view expression);

  // The first whole minute strictly after `after` whose wall-clock time in
  // `zone` (nullptr: UTC) matches; nothing when none comes within five years
  // ("0 0 30 2 *"). A wall-clock minute that a daylight-saving change skips
  // never matches; one it repeats matches each time.
  std::optional<TimePoint> Next(TimePoint after, const date::time_zone* zone) const;

  // Whether a wall-clock time matches: month 1-12, weekday 0-6 (Sunday 0).
  bool Matches(int minute, int hour, int day, int month, int weekday) const;

 private:
  Schedule() = default;
  bool DayMatches(int day, int weekday) const;

  std::uint64_t minute_ = 0;  // bit n: minute n
  std::uint64_t hour_ = 0;
  std::uint64_t day_ = 0;
  std::uint64_t month_ = 0;
  std::uint64_t weekday_ = 0;  // bit 0: Sunday
  bool day_star_ = false;
  bool weekday_star_ = false;
};

}  // namespace cron
