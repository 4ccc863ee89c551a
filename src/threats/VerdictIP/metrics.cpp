// The reporter's metrics: outcomes per local day and hour for the retention,
// totals since the store was first made, saved every 5 minutes and at stop.
#include <condition_variable>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "threats/VerdictIP/internal.h"

namespace VerdictIP {
namespace {

// The content is CBOR whatever the suffix says: saveMetricsStore writes it with to_cbor and
// loadMetricsStore reads it with from_cbor.
constexpr std::string_view kMetricsFile = "/var/db/zelmar-core/verdictip-metrics.gob";
constexpr auto kSavePeriod = std::chrono::minutes(5);
constexpr int kSavesPerCleanup = 12;  // one clean-up an hour

using Counts = std::map<std::string, std::int64_t>;

// The StartTime set here stays with the store through saves and loads, and the reported uptime is
// counted from it.
MetricsStore newMetricsStore() {
  MetricsStore s;
  s.StartTime = s.LastUpdated = futils::TimeStamp();
  return s;
}

template <typename Record>
nlohmann::json EncodeCounts(const Record& r) {
  // nlohmann turns a list of pairs that begin with a text into an object. These names are the file
  // format: one changed here but not in DecodeCounts would read back as zero or empty.
  return {{"TotalPosted", r.TotalPosted},
          {"TotalErrors", r.TotalErrors},
          {"ByCategory", r.ByCategory},
          {"ErrorsByCategory", r.ErrorsByCategory}};
}

// A missing member reads as zero or as an empty map. One of the wrong type makes value() throw,
// which loadMetricsStore turns into a decode error for the whole file.
template <typename Record>
void DecodeCounts(const nlohmann::json& j, Record& r) {
  // The default is typed because value() returns the type of its default; a plain 0 would read the
  // counter as an int.
  r.TotalPosted = j.value("TotalPosted", std::int64_t{0});
  r.TotalErrors = j.value("TotalErrors", std::int64_t{0});
  r.ByCategory = j.value("ByCategory", Counts{});
  r.ErrorsByCategory = j.value("ErrorsByCategory", Counts{});
}

nlohmann::json EncodeStore(const MetricsStore& s) {
  nlohmann::json days = nlohmann::json::object();
  for (const auto& [date, d] : s.DailyData) {
    nlohmann::json day = EncodeCounts(d);
    day["Date"] = d.Date;
    nlohmann::json hours = nlohmann::json::object();
    for (const auto& [hour, h] : d.HourlyData) {
      hours[hour] = EncodeCounts(h);
      // Has to follow the assignment above, which replaces the whole object and would wipe the
      // member out.
      hours[hour]["Hour"] = h.Hour;
    }
    day["HourlyData"] = std::move(hours);
    days[date] = std::move(day);
  }
  return {{"DailyData", std::move(days)},
          {"TotalPosted", s.TotalPosted},
          {"TotalErrors", s.TotalErrors},
          {"LastUpdated", s.LastUpdated},
          {"StartTime", s.StartTime}};
}

MetricsStore DecodeStore(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("not a metrics store");
  MetricsStore s;
  s.TotalPosted = j.value("TotalPosted", std::int64_t{0});
  s.TotalErrors = j.value("TotalErrors", std::int64_t{0});
  s.LastUpdated = j.value("LastUpdated", std::int64_t{0});
  s.StartTime = j.value("StartTime", std::int64_t{0});
  if (const auto days = j.find("DailyData"); days != j.end() && days->is_object()) {
    for (const auto& [date, dj] : days->items()) {
      // The map key decides where a day is filed; the "Date" member is just a field and falls back
      // to that key when absent. The hours below work the same way.
      DailyMetrics& d = s.DailyData[date];
      DecodeCounts(dj, d);
      d.Date = dj.value("Date", date);
      if (const auto hours = dj.find("HourlyData"); hours != dj.end() && hours->is_object()) {
        for (const auto& [hour, hj] : hours->items()) {
          HourlyMetrics& h = d.HourlyData[hour];
          DecodeCounts(hj, h);
          h.Hour = hj.value("Hour", hour);
        }
      }
    }
  }
  return s;
}

// The caller holds the metrics lock for writing.
futils::Result<> saveMetricsStore(const MetricsStore& s) {
  std::string bytes;
  try {
    const std::vector<std::uint8_t> cbor = nlohmann::json::to_cbor(EncodeStore(s));
    bytes.assign(cbor.begin(), cbor.end());
  } catch (const std::exception& e) {
    return futils::Fail(std::string("encode: ") + e.what());
  }
  // The last value leaves sync_dir off, so the directory is not flushed after the rename. A failed
  // write leaves the previous file in place.
  return internal::WriteStateFile({futils::Root("/var/db/zelmar-core"), futils::Root(kMetricsFile),
                                   ".metrics-", "sync", "close", false},
                                  bytes);
}

// The hour text of a moment: "2024-05-01-13".
std::string LocalHour(std::int64_t unix_seconds) {
  // Takes the date from characters 0 to 9 and the hour from 11 and 12, skipping the separator at
  // 10: "2024-05-01 13:45:00" gives "2024-05-01" and "13".
  const std::string t = futils::TimeStampToDateStr(unix_seconds);
  return t.substr(0, 10) + "-" + t.substr(11, 2);
}

}  // namespace

// Waits before it saves, so the first save comes one period after the start. A stop ends the loop
// without a last save; what was counted since the previous one needs a separate SaveMetrics call.
void metricsCleanupLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (int saves = 1; !stop.stop_requested(); ++saves) {
    {
      std::unique_lock lk(mu);
      // Nothing notifies cv, and the predicate stays false so that a spurious wake-up goes back to
      // waiting. The call therefore returns false on timeout and on stop alike, and stop_requested
      // tells them apart.
      if (cv.wait_for(lk, stop, kSavePeriod, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    if (auto saved = SaveMetrics(); !saved) {
      rplog::Error("{} Failed to save metrics: {}", futils::GetCalleRuntime(),
                   saved.error().text());
    }
    // The 12th save falls 60 minutes after the start. The clean-up runs after the save, so the
    // file loses the old days with the next save.
    if (saves % kSavesPerCleanup == 0) (void)cleanupOldMetrics();
  }
}

futils::Result<MetricsStore> loadMetricsStore() {
  auto bytes = internal::ReadStateFile(futils::Root(kMetricsFile));
  if (!bytes) return bytes.error();
  // A missing file and one of zero length both arrive as empty bytes, and both mean a first start.
  if (bytes->empty()) return newMetricsStore();
  try {
    return DecodeStore(nlohmann::json::from_cbor(*bytes));
  } catch (const std::exception& e) {
    return futils::Fail(std::string("decode: ") + e.what());
  }
}

namespace internal {

std::shared_mutex& MetricsMutex() { return Shared().metrics_mu; }

MetricsStore*& Store() { return Shared().store; }

}  // namespace internal

void InitMetrics() {
  // Concurrent callers wait here until the first one is done, so once InitMetrics has returned the
  // store exists.
  std::call_once(internal::Shared().metrics_once, [] {
    const std::string tag = futils::GetCalleRuntime();
    auto loaded = loadMetricsStore();
    if (!loaded) rplog::Error("{} Failed to load metrics: {}", tag, loaded.error().text());
    {
      std::unique_lock lk(internal::MetricsMutex());
      // A failed load is logged and a fresh store takes its place, which lets RecordEvent and
      // MetricsSnapshot dereference Store() without a check.
      internal::Store() = new MetricsStore(loaded ? std::move(*loaded) : newMetricsStore());
    }
    rplog::Info("{} VerdictIP metrics initialized (retention: {} days)", tag, kRetentionDays);
  });
}

void RecordEvent(std::string_view category, bool success) {
  InitMetrics();
  std::unique_lock lk(internal::MetricsMutex());
  MetricsStore& s = *internal::Store();
  // One reading of the clock serves the date, the hour and LastUpdated, so an event at midnight
  // cannot land in one day with an hour of another.
  const std::int64_t now = futils::TimeStamp();
  const std::string date = internal::LocalDate(now);
  const std::string hour = LocalHour(now);
  // The first event of a day or hour creates its record. One at 13:05 on 2024-05-01 counts under
  // "2024-05-01" and there under "2024-05-01-13", besides the store's totals.
  DailyMetrics& day = s.DailyData[date];
  day.Date = date;
  HourlyMetrics& h = day.HourlyData[hour];
  h.Hour = hour;
  const std::string key(category);
  if (success) {
    ++s.TotalPosted;
    ++day.TotalPosted;
    ++h.TotalPosted;
    ++day.ByCategory[key];
    ++h.ByCategory[key];
  } else {
    ++s.TotalErrors;
    ++day.TotalErrors;
    ++h.TotalErrors;
    ++day.ErrorsByCategory[key];
    ++h.ErrorsByCategory[key];
  }
  s.LastUpdated = now;
}

futils::Result<> SaveMetrics() {
  std::unique_lock lk(internal::MetricsMutex());
  // Before InitMetrics there is nothing to save; this counts as success and leaves the file
  // untouched.
  if (internal::Store() == nullptr) return {};
  return saveMetricsStore(*internal::Store());
}

int cleanupOldMetrics() {
  std::unique_lock lk(internal::MetricsMutex());
  if (internal::Store() == nullptr) return 0;
  const std::string cutoff =
      internal::ShiftDate(internal::LocalDate(futils::TimeStamp()), -kRetentionDays);
  auto& days = internal::Store()->DailyData;
  int deleted = 0;
  // The map is in date order, so expired days stand at the front and the loop ends at the first
  // one kept. With the cutoff "2024-04-01", "2024-03-31" goes and "2024-04-01" stays.
  for (auto it = days.begin(); it != days.end() && it->first < cutoff;) {
    it = days.erase(it);
    ++deleted;
  }
  if (deleted > 0) {
    rplog::Info("{} Cleaned up {} days of old metrics (retention: {} days)",
                futils::GetCalleRuntime(), deleted, kRetentionDays);
  }
  return deleted;
}

MetricsStore MetricsSnapshot() {
  InitMetrics();
  std::shared_lock lk(internal::MetricsMutex());
  // The copy is made before lk is released, so the caller gets a consistent store and may read it
  // without the lock.
  return *internal::Store();
}

}  // namespace VerdictIP
