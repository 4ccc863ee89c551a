// The reporter's REST handlers: metrics, status and buffer as compact JSON.
// Each reply is built from copies taken under the read side of the metrics
// lock or under the buffer lock, never both at once. Maps are written with
// their keys in byte order, records with their fields in declared order.
#include <mutex>
#include <shared_mutex>

#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "threats/VerdictIP/internal.h"

namespace VerdictIP {
namespace {

using Counts = std::map<std::string, std::int64_t>;

// MetricsSnapshot loads the store first if nothing has yet, so a handler called before
// InitHandlers still gets a usable copy. The lock is released on return, so writing the JSON does
// not hold up RecordEvent.
MetricsStore Copy() { return MetricsSnapshot(); }

std::string Today() { return internal::LocalDate(futils::TimeStamp()); }

void WriteCounts(futils::JsonWriter& w, const Counts& counts) {
  w.BeginObject();
  for (const auto& [key, n] : counts) {
    w.Key(key);
    w.Int(n);
  }
  w.EndObject();
}

// Serves the hour and the day record alike, which share these four field names. It writes members
// into an object the caller has already begun and must end itself.
template <typename Record>
void WriteTotals(futils::JsonWriter& w, const Record& r) {
  w.Key("total_posted");
  w.Int(r.TotalPosted);
  w.Key("total_errors");
  w.Int(r.TotalErrors);
  w.Key("by_category");
  WriteCounts(w, r.ByCategory);
  w.Key("errors_by_category");
  WriteCounts(w, r.ErrorsByCategory);
}

void WriteHour(futils::JsonWriter& w, const HourlyMetrics& h) {
  w.BeginObject();
  w.Key("hour");
  w.String(h.Hour);
  WriteTotals(w, h);
  w.EndObject();
}

void WriteDay(futils::JsonWriter& w, const DailyMetrics& d) {
  w.BeginObject();
  w.Key("date");
  w.String(d.Date);
  WriteTotals(w, d);
  // A day without hour records leaves the member out instead of writing an empty object, so
  // readers must allow for its absence.
  if (!d.HourlyData.empty()) {
    w.Key("hourly_data");
    w.BeginObject();
    for (const auto& [hour, h] : d.HourlyData) {
      w.Key(hour);
      WriteHour(w, h);
    }
    w.EndObject();
  }
  w.EndObject();
}

// "success_rate" to "uptime_seconds", shared by the summary and the status.
void WriteRateAndTotals(futils::JsonWriter& w, const MetricsStore& s) {
  const std::int64_t all = s.TotalPosted + s.TotalErrors;
  w.Key("success_rate");
  // With no events the rate is 100, which also avoids a division by zero. The casts come before
  // the division because integers would truncate: 3 posted and 1 error give 3.0 / 4.0 * 100 = 75,
  // where 3 / 4 would give 0.
  w.Double(all == 0 ? 100.0 : static_cast<double>(s.TotalPosted) / static_cast<double>(all) * 100);
  w.Key("total_errors");
  w.Int(s.TotalErrors);
  w.Key("total_posted");
  w.Int(s.TotalPosted);
  w.Key("uptime_seconds");
  // StartTime comes back from the state file on load, so this counts from the making of the store
  // and runs on across restarts of the process.
  w.Int(futils::TimeStamp() - s.StartTime);
}

// The hour records of one date, by hour.
void WriteHours(futils::JsonWriter& w, const MetricsStore& s, const std::string& date) {
  w.BeginArray();
  // A date without data gives an empty array and not an error. Hourly therefore answers 200 for
  // such a date, where apiDailyMetricsByDate answers 404.
  if (const auto day = s.DailyData.find(date); day != s.DailyData.end()) {
    for (const auto& [hour, h] : day->second.HourlyData) WriteHour(w, h);
  }
  w.EndArray();
}

Reply Hourly(const std::string& date) {
  const MetricsStore s = Copy();
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("data");
  WriteHours(w, s, date);
  w.Key("date");
  w.String(date);
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

Reply Breakdown(std::int64_t days) {
  // A period outside 1 to kRetentionDays becomes the whole retention, not the nearest bound: 0 and
  // -3 both give kRetentionDays. The reply reports the period used, not the one asked for.
  const std::int64_t period = days >= 1 && days <= kRetentionDays ? days : kRetentionDays;
  // The first date counted, itself included. On 2024-05-10 a period of 1 gives "2024-05-09", so
  // that day and the current one are summed.
  const std::string first = internal::ShiftDate(Today(), -static_cast<int>(period));
  const MetricsStore s = Copy();
  Counts categories;
  Counts errors;
  // Category to date to posts. It is filled from the successes alone, so a category that has had
  // nothing but errors appears under "errors" and not here.
  std::map<std::string, Counts> daily;
  for (const auto& [date, d] : s.DailyData) {
    // Comparing texts is enough, because "YYYY-MM-DD" sorts in calendar order.
    if (date < first) continue;
    for (const auto& [cat, n] : d.ByCategory) {
      categories[cat] += n;
      // Plain assignment is right here: a date occurs once in DailyData and a category once in its
      // map, so no pair is met twice.
      daily[cat][date] = n;
    }
    for (const auto& [cat, n] : d.ErrorsByCategory) errors[cat] += n;
  }
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("categories");
  WriteCounts(w, categories);
  w.Key("daily_breakdown");
  w.BeginObject();
  for (const auto& [cat, dates] : daily) {
    w.Key(cat);
    WriteCounts(w, dates);
  }
  w.EndObject();
  w.Key("errors");
  WriteCounts(w, errors);
  w.Key("period_days");
  w.Int(period);
  w.EndObject();
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

}  // namespace

// May be called again: the version is replaced, while InitMetrics does its work a single time per
// process.
void InitHandlers(std::string_view version) {
  {
    // The scope ends before InitMetrics, so a status request does not wait for the version while
    // the state file is read.
    std::lock_guard lk(internal::Shared().version_mu);
    internal::Shared().version = version;
  }
  InitMetrics();
  rplog::Info("{} VerdictIP API handlers initialized", futils::GetCalleRuntime());
}

Reply apiMetricsSummary() {
  const MetricsStore s = Copy();
  Counts by_category;
  Counts errors_by_category;
  // The category sums are rebuilt from the days still kept, while total_posted and total_errors
  // are running counters. Once cleanupOldMetrics erases a day with 10 posts, by_category falls by
  // 10 and total_posted stays, so the two need not agree.
  for (const auto& [date, d] : s.DailyData) {
    for (const auto& [cat, n] : d.ByCategory) by_category[cat] += n;
    for (const auto& [cat, n] : d.ErrorsByCategory) errors_by_category[cat] += n;
  }
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("by_category");
  WriteCounts(w, by_category);
  w.Key("days_tracked");
  w.Int(static_cast<std::int64_t>(s.DailyData.size()));
  w.Key("errors_by_category");
  WriteCounts(w, errors_by_category);
  w.Key("last_updated");
  w.Int(s.LastUpdated);
  w.Key("retention_days");
  w.Int(kRetentionDays);
  w.Key("start_time");
  w.Int(s.StartTime);
  // This must come after "start_time": its first key, "success_rate", sorts right behind it.
  WriteRateAndTotals(w, s);
  w.EndObject();
  return {200, w.Take()};
}

Reply apiDailyMetrics() {
  const MetricsStore s = Copy();
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("data");
  // An empty store is reported as null, not as an empty array, and clients see that difference.
  if (s.DailyData.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& [date, d] : s.DailyData) WriteDay(w, d);
    w.EndArray();
  }
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

Reply apiDailyMetricsByDate(std::string_view date) {
  const MetricsStore s = Copy();
  futils::JsonWriter w;
  w.BeginObject();
  const auto day = s.DailyData.find(std::string(date));
  // The date has to match a stored key exactly. The failure reply has "error" in place of "data"
  // and a false status besides the 404.
  if (day == s.DailyData.end()) {
    w.Key("error");
    w.String(fmt::format("No data for date: {}", date));
    w.Key("status");
    w.Bool(false);
    w.EndObject();
    return {404, w.Take()};
  }
  w.Key("data");
  WriteDay(w, day->second);
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

Reply apiHourlyMetrics() { return Hourly(Today()); }

Reply apiHourlyMetricsByDate(std::string_view date) { return Hourly(std::string(date)); }

Reply apiCategoryBreakdown() { return Breakdown(kRetentionDays); }

// The parsed number needs no range check here, since Breakdown replaces one that does not fit.
Reply apiCategoryBreakdownDays(std::string_view days) { return Breakdown(futils::StrToInt(days)); }

Reply apiStatus() {
  const MetricsStore s = Copy();
  // Read once and written under two names, so "buffer_size" and "pending_events" cannot differ
  // within a reply.
  const std::int64_t count = BufferCount();
  std::string version;
  {
    std::lock_guard lk(internal::Shared().version_mu);
    version = internal::Shared().version;
  }
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("buffer_size");
  w.Int(count);
  w.Key("enabled");
  w.Bool(sockets::GET_INFO_INT("VerdictIPCheck") == 1);
  w.Key("pending_events");
  w.Int(count);
  w.Key("retention_days");
  w.Int(kRetentionDays);
  w.Key("status");
  w.Bool(true);
  // The shared keys belong between "status" and "version" to keep the byte order.
  WriteRateAndTotals(w, s);
  w.Key("version");
  w.String(version);
  w.EndObject();
  return {200, w.Take()};
}

Reply apiBufferStatus() {
  const Buffer buffer = BufferSnapshot();
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("count");
  w.Int(static_cast<std::int64_t>(buffer.size()));
  w.Key("items");
  w.BeginArray();
  for (const auto& [ip, d] : buffer) {
    w.BeginObject();
    w.Key("age_minutes");
    // Worked out when the reply is made, with the same measure EmptyBuffer holds against its age
    // limit.
    w.Int(futils::DiffMins(d.Timestamp));
    w.Key("category");
    w.String(d.Category);
    w.Key("failed_attempts");
    w.Int(d.FailedAttempts);
    w.Key("ip");
    w.String(ip);
    w.Key("timestamp");
    w.Int(d.Timestamp);
    w.Key("user_agent");
    w.String(d.UserAgent);
    w.EndObject();
  }
  w.EndArray();
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

Reply apiBufferCount() {
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("count");
  w.Int(BufferCount());
  w.Key("status");
  w.Bool(true);
  w.EndObject();
  return {200, w.Take()};
}

}  // namespace VerdictIP
