// Time helpers: the fixed date-time texts of logs, notifications and status
// files, and the 10-minute slots of the statistics. All read futils::Now(),
// so tests fix the clock. Local time is the zone of the TZ variable when set
// (empty or unknown: UTC), otherwise the host's /etc/localtime. Stateless;
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}  // namespace date

namespace futils {

// The zone of the local time helpers: TZ when set (empty or unknown: UTC,
// answered as nullptr), else the host's. Cached per thread.
const date::time_zone* LocalTimeZone();

// Now in Unix seconds.
std::int64_t TimeStamp();

// Now in Unix seconds as decimal text: "1700000000".
std::string TimeStampToString();

// A moment as local date-time text: "2023-11-14 23:13:20".
std::string TimeStampToDateStr(std::int64_t unix_seconds);

// Now as local date-time text.
std::string CurrentTimeStr();

// Now rounded to the nearest minute (half a minute rounds up) as local
// date-time text: 12:30:30 gives "... 12:31:00", 12:30:29 "... 12:30:00".
std::string DateToPostGreSQLMinute();

// A text with "T" is read by timestrZToInt, any other as local
// "YYYY-MM-DD HH:MM:SS"; 0 when the text cannot be read.
std::int64_t DateStrToTimeStamp(std::string_view text);

// An RFC 3339 date-time with seconds and a zone ("Z" or "+02:00"; a fraction
// of a second is accepted) in Unix seconds; 0 when it cannot be read.
// timestrZToInt("2023-11-14T22:13:20Z") == 1700000000.
std::int64_t timestrZToInt(std::string_view text);

// The 10-minute slot key of a moment: the last digit m of its local minute
// is taken off, and 10 minutes added when m >= 5, then the result is cut to a
// multiple of 600 s. 12:14:59 gives 12:10:00, 12:15:00 gives 12:20:00.
std::int64_t RoundToNearest10Minutes(std::int64_t unix_seconds);

// Whole minutes from the moment to now, cut toward zero (90 s ago gives 1).
std::int64_t TimeMin(std::int64_t unix_seconds);

// Minutes from the moment to now, half a minute away from zero (90 s ago gives 2).
std::int64_t DiffMins(std::int64_t unix_seconds);

// English wording of a span: "less than 5 seconds (3s)" (with seconds),
// "about 1 hour", "about 2 hours", "over 2 years".
std::string DistanceOfTimeInWords(std::chrono::system_clock::time_point start,
                                  std::chrono::system_clock::time_point end, bool with_seconds);

// True from 06:00:00 to 21:59:59 local time.
bool IsProductionTime();

}  // namespace futils
