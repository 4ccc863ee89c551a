/*
 * Works out what an archive is called and which day it belongs to. NameFromPath needs only the
 * path and a time, while the other routes read the first and last lines of the file:
 * LogIsAnAccessLog recognises proxy logs, GetProxyLogFileName names them from their Unix stamps,
 * and LogIsAnGenericSyslog does the same from syslog dates. Both build a NameRecord through Span
 * and FillDates, with BreakDown turning Unix seconds into local calendar fields. A record with Err
 * set has no FileName, and callers must test for that.
 */
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/compressor/compressor.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/host.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "internal.h"

namespace LogRotate {

namespace {

const RE2& SiteAccessLog() {
  // The pattern is compiled on the first call and shared afterwards, as in the functions below.
  static const RE2 re(R"(access\.[0-9]+\.log)");
  return re;
}
// Its dots match any character, as the name rule always had it.
const RE2& SiteIdOfPath() {
  // The "$" ties the match to the end of the path: "access.12.log" gives 12, but a numbered copy
  // such as "access.12.log.1" does not match and gets the other form of name.
  static const RE2 re(R"(access.([0-9]+).log$)");
  return re;
}
// Native form of the Squid cache: Unix time, elapsed, client, code/status.
const RE2& ProxyNative() {
  static const RE2 re(R"((^[0-9\.]+)\s+[0-9]+\s+[0-9\.]+\s+[A-Z_]+\/[0-9]+\s+)");
  return re;
}
// The native form carried through syslog under the cache's tag.
const RE2& ProxySyslog() {
  static const RE2 re(
      R"(.+?\s+[0-9]+\s+[0-9:]+.*?squid\[[0-9]+\]:\s+([0-9\.]+)\s+[0-9]+\s+[0-9\.]+\s+)");
  return re;
}
// Any syslog line with a numeric time stamp after its tag.
const RE2& AnySyslogStamp() {
  static const RE2 re(R"(^.+?\s+[0-9]+\s+[0-9:]+\s+.*?:\s+([0-9.]+)\s+[0-9]+)");
  return re;
}
const RE2& SyslogDate() {
  static const RE2 re(R"(^([A-Za-z]{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2}))");
  return re;
}

// The base name with every ".log" removed: "access.12.log.1" gives "access.12.1".
std::string BareBaseName(const std::string& path) {
  std::string base = path.substr(path.rfind('/') + 1);
  // Each search starts again from the front, so a ".log" that an erase joins together is removed
  // too.
  for (std::size_t at; (at = base.find(".log")) != std::string::npos;) base.erase(at, 4);
  return base;
}

// The first lines of a plain file; reading stops at a line over 64 KiB.
std::vector<std::string> PlainHead(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // One byte more than the longest line read, for the terminating NUL; a
  // longer line fails the read without being held in memory.
  std::vector<char> buf(65536 + 1);
  while (lines.size() < count && in.getline(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    // gcount includes the newline that getline removed: "abc" plus newline counts 4 and gives 3. A
    // last line without a newline ends at eof and counts 3 already.
    const std::streamsize n = in.gcount() - (in.eof() ? 0 : 1);
    lines.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
  return lines;
}

std::vector<std::string> fileHead20(const std::string& path) {
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    return compressor::ReadFirstLinesGz(path, 20);
  }
  return PlainHead(path, 20);
}

// The date text of a proxy line (Unix seconds before any "."), empty when none.
std::string proxyFinDateInline(const std::string& line) {
  // The two proxy forms are tried before the loose syslog one, which would accept many other lines
  // with a number after the tag.
  for (const RE2* re : {&ProxyNative(), &ProxySyslog(), &AnySyslogStamp()}) {
    std::string capture;
    // A capture of fewer than three characters counts as no match, and the next pattern is tried.
    if (RE2::PartialMatch(line, *re, &capture) && capture.size() >= 3) {
      // "1700000000.123" gives "1700000000"; without a dot the whole capture is returned.
      return capture.substr(0, capture.find('.'));
    }
  }
  rplog::Debug("{} [{}] Not found", futils::GetCalleRuntime(), line);
  return "";
}

// The last line of the group that yields a date.
std::string LastDate(const std::vector<std::string>& lines) {
  std::string found;
  for (const std::string& line : lines) {
    if (std::string d = proxyFinDateInline(line); !d.empty()) found = std::move(d);
  }
  return found;
}

LocalTime timeStampDecompose(const std::string& text) {
  const std::string digits = text.substr(0, text.find('.'));
  // Empty or non-numeric text gives a LocalTime of all zeros instead of an error.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return {};
  return BreakDown(futils::StrToInt64(digits));
}

std::string Span(const LocalTime& a, const LocalTime& b) {
  // On host "proxy1", a log from 08:xx to 09:xx on 3 December 2026 gives
  // "proxy1.2026-12-3-8--2026-12-3-9". Nothing is padded, and minutes are dropped.
  return fmt::format("{}.{}-{}-{}-{}--{}-{}-{}-{}", futils::CurrentHostname(), a.year, a.month,
                     a.day, a.hour, b.year, b.month, b.day, b.hour);
}

void FillDates(NameRecord& r, const LocalTime& last) {
  // The dates are those of the end of the log, which decides the day directory it is filed in.
  r.Year = last.year;
  r.Month = last.month;
  r.Day = last.day;
  r.Hour = last.hour;
  r.RelDir = fmt::format("proxy/{}/{}/{}", last.year, last.month, last.day);
}

}  // namespace

// Only the pattern is tested, anywhere in the path, so numbered copies such as "access.12.log.1"
// pass too. Limiting the search to a directory is up to the caller.
bool IsSiteAccessLog(const std::string& path) { return RE2::PartialMatch(path, SiteAccessLog()); }

std::vector<std::string> RegularFilesBelow(const std::string& dir) {
  auto walked = futils::ScanDir(dir);
  std::vector<std::string> files;
  // A directory that cannot be scanned gives an empty list, the same as one without files.
  if (!walked) return files;
  for (std::string& path : *walked) {
    struct stat st {};
    // An entry that has vanished since the scan fails lstat and is left out.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(path));
  }
  return files;
}

LocalTime BreakDown(std::int64_t unix_seconds) {
  using namespace std::chrono;
  std::int64_t local = unix_seconds;
  // Without a known time zone the fields are in UTC.
  if (const date::time_zone* zone = futils::LocalTimeZone(); zone != nullptr) {
    local = zone->to_local(date::sys_seconds(seconds(unix_seconds))).time_since_epoch().count();
  }
  // The local seconds are treated as if they were UTC, so the floor lands on local midnight. For
  // 1700000000 in UTC the day starts at 1699920000, and the remaining 80000 seconds are 22:13:20
  // on 14 November 2023. Rounding down keeps the rest between 0 and 86399 even before 1970.
  const auto day = date::floor<date::days>(date::sys_seconds(seconds(local)));
  const date::year_month_day ymd(day);
  const std::int64_t rest = local - duration_cast<seconds>(day.time_since_epoch()).count();
  return LocalTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(rest / 3600),
                   static_cast<int>(rest % 3600 / 60),
                   static_cast<int>(rest % 60)};
}

std::string NameFromPath(const std::string& path, const LocalTime& at, std::int64_t now) {
  std::string id;
  // A site number of 0 is not accepted and falls through to the name with the Unix time.
  if (RE2::PartialMatch(path, SiteIdOfPath(), &id) && futils::StrToInt64(id) >= 1) {
    // Without padding, 3 December and 23 January 2026 both read "2026123"; the year, month and day
    // directories keep such archives apart.
    return fmt::format("ngix{}-{}{}{}-{}", futils::StrToInt64(id), at.year, at.month, at.day,
                       at.hour);
  }
  return fmt::format("{}.{}.log", BareBaseName(path), now);
}

bool LogIsAnAccessLog(const std::string& path) {
  for (const std::string& raw : fileHead20(path)) {
    // The native pattern is anchored at the start of the line, so leading blanks must go first.
    const std::string line(futils::Trim(raw));
    if (line.empty()) continue;
    // One matching line among the first twenty is enough. The loose syslog pattern is left out
    // here, or ordinary syslog files would be taken for proxy logs.
    if (RE2::PartialMatch(line, ProxyNative()) || RE2::PartialMatch(line, ProxySyslog())) {
      return true;
    }
  }
  return false;
}

NameRecord GetProxyLogFileName(const std::string& path) {
  NameRecord r;
  const std::string first = LastDate(futils::FileHead10(path));
  const std::string last = LastDate(futils::FileTail10(path));
  // Returning with FileName empty is what makes SystemLogRotate give up on the file and put it
  // back.
  if (first.size() < 3) {
    r.Err = fmt::format("time start [{}] is too short", first);
    return r;
  }
  const LocalTime a = timeStampDecompose(first);
  const LocalTime b = timeStampDecompose(last);
  r.BaseName = Span(a, b);
  r.FileName = r.BaseName + ".log";
  FillDates(r, b);
  return r;
}

std::int64_t parseLogToUnixTimestamp(const std::string& line, int year) {
  std::string stamp;
  if (!RE2::PartialMatch(line, SyslogDate(), &stamp)) return 0;
  // Syslog stamps carry no year, so it has to come from the caller or the clock.
  if (year == 0) year = BreakDown(futils::TimeStamp()).year;
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string mon = stamp.substr(0, 3);
  std::transform(mon.begin(), mon.end(), mon.begin(), ::tolower);
  const auto it = std::find(std::begin(kMonths), std::end(kMonths), mon);
  // 0 stands for "no usable date" throughout, so callers accept only values above it.
  if (it == std::end(kMonths)) return 0;
  unsigned day = 0, h = 0, m = 0, s = 0;
  // The regular expression has already fixed the layout, so skipping the three letters of the
  // month is sound; %u also skips the double blank in "Dec  3".
  if (std::sscanf(stamp.c_str() + 3, "%u %u:%u:%u", &day, &h, &m, &s) != 4) return 0;
  const date::year_month_day ymd{date::year(year),
                                 date::month(static_cast<unsigned>(it - std::begin(kMonths)) + 1),
                                 date::day(day)};
  // ok() rejects dates such as 30 February. Second 60 is let through for leap seconds.
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return 0;
  // "Dec 13 08:00:00" in 2026 is day 20800 since 1970: 20800 * 86400 + 8 * 3600 = 1797148800.
  return static_cast<std::int64_t>(date::sys_days(ymd).time_since_epoch().count()) * 86400 +
         h * 3600 + m * 60 + s;
}

NameRecord LogIsAnGenericSyslog(const std::string& path) {
  const int year = BreakDown(futils::TimeStamp()).year;
  const auto first_time = [&](const std::vector<std::string>& lines) -> std::int64_t {
    for (const std::string& line : lines) {
      if (const std::int64_t t = parseLogToUnixTimestamp(line, year); t > 0) return t;
    }
    return 0;
  };
  std::int64_t start = first_time(futils::FileHead10(path));
  std::int64_t end = first_time(futils::FileTail10(path));
  // Both ends are needed for a span, so one missing date discards the other and leads to the error
  // below.
  if (start == 0 || end == 0) start = end = 0;
  NameRecord r;
  if (start == 0) {
    r.Err = fmt::format("time start [{}] is 0, probably failed", start);
    return r;
  }
  const LocalTime a = BreakDown(start);
  const LocalTime b = BreakDown(end);
  r.BaseName = Span(a, b);
  // The file's own name is added, so two syslog files covering the same hours get different
  // archives: "daemon.log.1" adds "daemon.1".
  r.FileName = fmt::format("{}.{}.log", r.BaseName, BareBaseName(path));
  FillDates(r, b);
  return r;
}

}  // namespace LogRotate
