/*
 * Converts between Unix seconds, local wall-clock time and text, and rounds or words time spans.
 * Local conversions go through LocalSeconds and FromLocalSeconds, which take the zone from
 * CachedLocalZone; a null zone means UTC throughout, so a missing zone database changes the result
 * but raises no error. Wall-clock values are counted as seconds since 1970 as if they had no zone,
 * and must not be mixed with Unix seconds. Both text parsers read through ReadDateTime and answer
 * 0 for text they refuse, which is also the value of 1970-01-01 00:00:00 UTC.
 */
#include "core/futils/timeutil.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/futils/root.h"

namespace futils {

namespace {

using std::chrono::seconds;
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, seconds>;

// C++ division cuts toward zero, which would put times before 1970 on the wrong day. FloorDiv(-1,
// 86400): the quotient 0 has remainder -1 and the signs differ, so it becomes -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive `b` the result lies in 0 to b - 1: FloorMod(-60, 3600) is 3540.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// An unset TZ means the host's zone, while an empty one, or a lone ":", means UTC. A name the
// database does not know throws and ends up as UTC too.
const date::time_zone* FindZone(const char* tz) {
  try {
    if (tz == nullptr) return date::current_zone();
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return nullptr;
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // UTC
  }
}

std::atomic<bool> g_exiting{false};

// Threads still running at exit (the log road's consumers in a test
// process) must not reach the zone database once its statics are destroyed:
// the flag's exit handler is registered after the database and the host's
// zone were first loaded, so it runs before they go, and from then on the
// zone is UTC.
void PrimeZonesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      (void)date::current_zone()->get_info(std::chrono::system_clock::now());
    } catch (const std::exception&) {
      // No zone database: FindZone answers UTC.
    }
    std::atexit([] { g_exiting.store(true, std::memory_order_relaxed); });
  });
}

// Cached per thread, keyed by TZ, because finding the host's zone reads the
// file system.
const date::time_zone* CachedLocalZone() {
  // Must come before the flag is read and any zone is looked up, so that the exit handler is in
  // place before a thread holds a zone.
  PrimeZonesOnce();
  if (g_exiting.load(std::memory_order_relaxed)) return nullptr;
  struct Cache {
    bool filled = false;
    bool had_tz = false;
    std::string tz;
    const date::time_zone* zone = nullptr;
  };
  thread_local Cache cache;
  const char* tz = std::getenv("TZ");
  const bool has_tz = tz != nullptr;
  // Whether TZ is set is compared apart from its text: unset and empty are both cached as "", but
  // stand for the host's zone and for UTC.
  if (!cache.filled || cache.had_tz != has_tz || (has_tz && cache.tz != tz)) {
    cache.zone = FindZone(tz);
    cache.had_tz = has_tz;
    cache.tz = has_tz ? tz : "";
    cache.filled = true;
  }
  return cache.zone;
}

// Seconds since 1970-01-01 00:00:00 of the local wall clock.
std::int64_t LocalSeconds(std::int64_t unix_seconds) {
  const date::time_zone* zone = CachedLocalZone();
  if (zone == nullptr) return unix_seconds;
  return zone->to_local(SysSeconds(seconds(unix_seconds))).time_since_epoch().count();
}

// The Unix seconds of a local wall-clock time; the earlier one when the
// clock shows it twice, the transition when it is skipped.
std::int64_t FromLocalSeconds(std::int64_t local_seconds) {
  const date::time_zone* zone = CachedLocalZone();
  if (zone == nullptr) return local_seconds;
  const date::local_seconds l{seconds(local_seconds)};
  return zone->to_sys(l, date::choose::earliest).time_since_epoch().count();
}

// Expects wall-clock seconds, already shifted to the zone. For -1 the day is -1 and `sec` is
// 86399, giving 1969-12-31 23:59:59.
std::string DateTimeText(std::int64_t local_seconds) {
  const std::int64_t day = FloorDiv(local_seconds, 86400);
  const std::int64_t sec = local_seconds - day * 86400;
  const date::year_month_day ymd{date::sys_days(date::days(day))};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     sec / 3600, sec / 60 % 60, sec % 60);
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// Reads exactly `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // `pos` moves only on success, so a caller may try again at the same place with another length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool Eat(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD" then `sep` then "HH:MM:SS" and an optional fraction; seconds
// since 1970 of that calendar time, without any zone. One-digit hours are
// accepted where `short_hour` is set.
std::optional<std::int64_t> ReadDateTime(std::string_view s, std::size_t& pos, char sep,
                                         bool short_hour) {
  const auto y = Digits(s, pos, 4);
  if (!y || !Eat(s, pos, '-')) return std::nullopt;
  const auto mo = Digits(s, pos, 2);
  if (!mo || !Eat(s, pos, '-')) return std::nullopt;
  const auto d = Digits(s, pos, 2);
  if (!d || !Eat(s, pos, sep)) return std::nullopt;
  auto h = Digits(s, pos, 2);
  // In "9:05:00" the two-digit read fails at the colon and leaves `pos` on the 9.
  if (!h && short_hour) h = Digits(s, pos, 1);
  if (!h || !Eat(s, pos, ':')) return std::nullopt;
  const auto mi = Digits(s, pos, 2);
  if (!mi || !Eat(s, pos, ':')) return std::nullopt;
  const auto se = Digits(s, pos, 2);
  if (!se) return std::nullopt;
  // A fraction is checked and skipped but does not count in the result; a point without digits is
  // refused.
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  const date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*mo)),
                                 date::day(static_cast<unsigned>(*d))};
  // ok() refuses dates such as February 30. Lower bounds need no check, as Digits gives no
  // negative value, and a leap second written as 60 is refused.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  // 1970-01-02 01:00:00 is 1 * 86400 + 3600 = 90000.
  return std::int64_t{date::sys_days(ymd).time_since_epoch().count()} * 86400 + *h * 3600 +
         *mi * 60 + *se;
}

}  // namespace

std::int64_t TimeStamp() { return UnixSeconds(Now()); }

std::string TimeStampToString() { return fmt::format("{}", TimeStamp()); }

std::string TimeStampToDateStr(std::int64_t unix_seconds) {
  return DateTimeText(LocalSeconds(unix_seconds));
}

std::string CurrentTimeStr() { return TimeStampToDateStr(TimeStamp()); }

std::string DateToPostGreSQLMinute() {
  const auto now = Now();
  auto minute = std::chrono::floor<std::chrono::minutes>(now);
  // Rounds to the nearest minute, half up: 12:00:29 stays at 12:00 and 12:00:30 becomes 12:01.
  if (now - minute >= seconds(30)) minute += std::chrono::minutes(1);
  return TimeStampToDateStr(UnixSeconds(minute));
}

std::int64_t DateStrToTimeStamp(std::string_view text) {
  // A "T" marks the form that carries its own zone; other text is read as local time.
  if (text.find('T') != std::string_view::npos) return timestrZToInt(text);
  std::size_t pos = 0;
  const auto local = ReadDateTime(text, pos, ' ', true);
  // Text left over after the seconds makes the whole input invalid.
  if (!local || pos != text.size()) return 0;
  return FromLocalSeconds(*local);
}

std::int64_t timestrZToInt(std::string_view text) {
  std::size_t pos = 0;
  const auto wall = ReadDateTime(text, pos, 'T', false);
  // The zone is required: a text that ends after the seconds gives 0.
  if (!wall || pos >= text.size()) return 0;
  std::int64_t offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = Digits(text, pos, 2);
    if (!oh || !Eat(text, pos, ':')) return 0;
    const auto om = Digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return 0;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return 0;
  }
  if (pos != text.size()) return 0;
  // A zone ahead of UTC reaches the same wall time earlier, so its offset is taken off:
  // 1970-01-01T12:00:00+02:00 is 43200 - 7200 = 36000.
  return *wall - offset;
}

std::int64_t RoundToNearest10Minutes(std::int64_t unix_seconds) {
  // `m` is the last digit of the local minute. With UTC, 450 (00:07:30) gives m = 7 and t = 450 -
  // 420 = 30; as 7 >= 5, t becomes 630, and dropping the odd 30 seconds leaves 600, or 00:10.
  // Seconds do not count in the choice: 00:04:59 goes down to 00:00.
  const std::int64_t m = FloorMod(LocalSeconds(unix_seconds), 3600) / 60 % 10;
  std::int64_t t = unix_seconds - m * 60;
  if (m >= 5) t += 600;
  return t - FloorMod(t, 600);
}

std::int64_t TimeMin(std::int64_t unix_seconds) {
  const auto since = Now() - std::chrono::system_clock::time_point(seconds(unix_seconds));
  // Cuts to whole minutes toward zero: 119 seconds ago is 1, and a time 30 seconds ahead is 0.
  return std::chrono::duration_cast<std::chrono::minutes>(since).count();
}

// Unlike TimeMin this rounds to the nearest minute, halves away from zero: 89 seconds ago is 1, 90
// seconds ago is 2. Times ahead give negative values.
std::int64_t DiffMins(std::int64_t unix_seconds) {
  const auto since = Now() - std::chrono::system_clock::time_point(seconds(unix_seconds));
  return static_cast<std::int64_t>(
      std::round(std::chrono::duration<double, std::ratio<60>>(since).count()));
}

std::string DistanceOfTimeInWords(std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point end, bool with_seconds) {
  // The order of the two times does not matter.
  const double s = std::fabs(std::chrono::duration<double>(end - start).count());
  const double m = std::round(s / 60);
  // The rounded minutes choose the branch, so this one covers everything below 90 seconds. At 45
  // seconds m is 1: the answer is "less than a minute" with seconds and "1 minute" without.
  if (m <= 1) {
    if (with_seconds) {
      if (s < 5) return fmt::format("less than 5 seconds ({:.0f}s)", s);
      if (s < 10) return fmt::format("less than 10 seconds ({:.0f}s)", s);
      if (s < 20) return fmt::format("less than 20 seconds ({:.0f}s)", s);
      if (s < 40) return fmt::format("about half a minute ({:.0f}s)", s);
      if (s < 60) return "less than a minute";
      return "1 minute";
    }
    return m == 0 ? "less than a minute" : "1 minute";
  }
  if (m < 45) return fmt::format("{:.0f} minutes", m);
  if (m < 90) return "about 1 hour";
  // The hours are rounded again for the text, so 1439 minutes, 23.98 hours, reads "about 24
  // hours".
  if (m < 1440) return fmt::format("about {:.0f} hours", m / 60);
  if (m < 2880) return "1 day";
  if (m < 43200) return fmt::format("about {:.0f} days", m / 1440);
  if (m < 86400) return "about 1 month";
  // A month counts as 30 days (43200 minutes) and a year as 365 (525600).
  if (m < 525600) return fmt::format("{:.0f} months", m / 43200);
  if (m < 1051199) return "about 1 year";
  return fmt::format("over {:.0f} years", m / 525600);
}

bool IsProductionTime() {
  const std::int64_t hour = FloorMod(LocalSeconds(TimeStamp()), 86400) / 3600;
  // Both ends are whole hours, so this holds from 06:00:00 to 21:59:59 local time.
  return hour >= 6 && hour <= 21;
}

// May be null, which callers must take as UTC. The zone belongs to the database and must not be
// deleted.
const date::time_zone* LocalTimeZone() { return CachedLocalZone(); }

}  // namespace futils
