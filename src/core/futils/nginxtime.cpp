/*
 * Formats a Unix time as nginx's local time, doing the calendar split on seconds already shifted
 * by the zone's offset.
 */
#include "core/futils/nginxtime.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/futils/timeutil.h"

namespace futils {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string NginxTimeLocal(std::int64_t unix_seconds) {
  using std::chrono::seconds;
  const date::sys_seconds sys{seconds(unix_seconds)};
  std::int64_t offset = 0;
  if (const date::time_zone* zone = LocalTimeZone()) {
    offset = zone->get_info(sys).offset.count();
  }
  const std::int64_t local = unix_seconds + offset;
  // Flooring, not truncating, keeps times before 1970 right: local -1 falls on day -1 with second
  // 86399, which is 23:59:59.
  const date::sys_days day = date::floor<date::days>(date::sys_seconds{seconds(local)});
  const std::int64_t sec = local - day.time_since_epoch().count() * 86400;
  const date::year_month_day ymd{day};
  // The sign is printed apart, so the minutes are taken from the absolute value: -12600 s gives
  // 210 and prints -0330.
  const std::int64_t off_min = (offset < 0 ? -offset : offset) / 60;
  return fmt::format(
      "{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", static_cast<unsigned>(ymd.day()),
      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()), sec / 3600,
      sec / 60 % 60, sec % 60, offset < 0 ? '-' : '+', off_min / 60, off_min % 60);
}

}  // namespace futils
