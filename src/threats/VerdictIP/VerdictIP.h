// The reputation reporter: addresses that earned a bad verdict (a 403 or 444
// answer, a WAF rule), offered without waiting by the log workers and the
// WAF parsers, kept in one buffer (one entry per address) and reported to the
// reputation service's webhook in bounded runs from the scheduler. Every
// outcome is counted per day and hour in the metrics store, which the REST
// handlers below serve. The daemon calls Start, Load, the runs, the saves at
// stop, and registers the handlers on its router.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/growingqueue.h"
#include "core/futils/lifecycle.h"
#include "core/futils/result.h"

namespace VerdictIP {

// One verdict waiting for the buffer.
struct bufferAdd {
  std::string IP;
  std::string Category;  // "NGINX-403", "NGINX-444" or "WAF-<rule id>"
  std::string UserAgent;
  std::int64_t Report = 0;  // 1 from the WAF audit loader, else 0
};

inline constexpr std::size_t kBufferQueueSize = 50000;

// Offers one verdict without waiting (the queue is created on first use); a
// full queue drops it and counts the drop. The drain task (Start) applies
// the verdicts to the buffer in arrival order.
void AddBuffer(std::string_view ip, std::string_view category, std::string_view user_agent,
               std::int64_t report);

// Verdicts dropped because the queue was full, since the process started.
std::uint64_t GetDroppedBuffer();
// Counts one add as dropped without offering it: the log road gives the
// buffer nothing while the log writer is behind.
void CountDropped();

// The queue, for the buffer, the diagnostics and tests.
futils::GrowingQueue<bufferAdd>& BufferQueue();

// --- the buffer -------------------------------------------------------------

// One buffered decision; the field names are those of the buffer file.
struct IPDesc {
  std::string Category;
  std::int64_t Timestamp = 0;  // Unix seconds of creation or last replacement
  std::int64_t FailedAttempts = 0;
  std::string UserAgent;
  std::int64_t Report = 0;  // sent as "wr"
};

using Buffer = std::map<std::string, IPDesc>;

// Gives `owner` the package's two threads and starts them: the drain task,
// which takes the queue's verdicts under the buffer lock, and the metrics'
// save and clean-up task (metricsCleanupLoop). The owner stops and joins
// them; a stop leaves what is queued for DrainQueue.
void Start(futils::Lifecycle& owner);

// Applies every verdict waiting in the queue now, in arrival order, under
// the buffer lock: what the drain task does, for tests and the stop.
void DrainQueue();

// Number of buffered addresses (under the buffer lock).
std::int64_t BufferCount();

// A copy of the buffer taken under the buffer lock.
Buffer BufferSnapshot();

// Reads the saved buffer and merges it in: an address in both keeps the
// live entry when its user agent has 2 characters or more, else takes the
// saved one; every other address of both is kept. Then InitMetrics.
void Load();

// The saved buffer: empty without error when the file is missing.
[[nodiscard]] futils::Result<Buffer> loadIPMemoryGob();

// Writes the buffer (after the queue's waiting verdicts) to
// Root("/etc/zelmar-core/verdictIP.gob"), mode 0600, replacing it whole.
[[nodiscard]] futils::Result<> SaveIPMemoryGob();

// One run of the reporter: reports up to 1000 entries for at most 45
// seconds, drops the entries older than 240 minutes or failing a 51st time.
// Returns the entries handled. With the setting VerdictIPCheck 0 or no
// VerdictIPWebhookHost it empties the buffer unsent and returns 0. The
// batch is copied out under the buffer lock and reported without it, so no
// reader or save waits on the network; the entries stay buffered until
// their outcome is applied, and an entry that a new verdict replaced
// meanwhile is kept as it is. Runs take turns.
std::int64_t EmptyBuffer();

// The orderly stop: a run in progress begins no further report (it ends
// within the one under way), and later runs report nothing.
void StopRuns();

// One report: GET https://<VerdictIPWebhookHost>/webhook/vip-add-event?<query>
// through the appliance's proxy settings; success is an HTTP 200.
[[nodiscard]] futils::Result<> sendEvent(std::string_view ip, std::string_view category,
                                         std::string_view user_agent, std::int64_t report);

// The report's query, keys in byte order, form-encoded:
// EventQuery("1.2.3.4", "NGINX-403", "a b/c", 0) ==
// "IP=1.2.3.4&Reason=NGINX-403&ua=a+b%2Fc&wr=0".
std::string EventQuery(std::string_view ip, std::string_view category, std::string_view user_agent,
                       std::int64_t report);

// Appends "<local date time> <message>\n" to Root("/var/log/verdictip-post.log")
// (created 0640). Control characters of the message become blanks, so that
// no line is forged; a line that cannot be written is dropped.
void writeEvents(std::string_view message);

// --- the metrics store --------------------------------------------------------

inline constexpr std::int64_t kRetentionDays = 7;

struct HourlyMetrics {
  std::string Hour;  // YYYY-MM-DD-hh, local time
  std::int64_t TotalPosted = 0;
  std::int64_t TotalErrors = 0;
  std::map<std::string, std::int64_t> ByCategory;
  std::map<std::string, std::int64_t> ErrorsByCategory;
};

struct DailyMetrics {
  std::string Date;  // YYYY-MM-DD, local time
  std::int64_t TotalPosted = 0;
  std::int64_t TotalErrors = 0;
  std::map<std::string, std::int64_t> ByCategory;
  std::map<std::string, std::int64_t> ErrorsByCategory;
  std::map<std::string, HourlyMetrics> HourlyData;
};

struct MetricsStore {
  std::map<std::string, DailyMetrics> DailyData;
  std::int64_t TotalPosted = 0;
  std::int64_t TotalErrors = 0;
  std::int64_t LastUpdated = 0;
  std::int64_t StartTime = 0;
};

// Loads the store (or starts a new one), once per process. Its save and
// clean-up task runs on a thread of the owner that Start was given.
void InitMetrics();

// Saves the store every 5 minutes and deletes old days every hour, until
// `stop`.
void metricsCleanupLoop(std::stop_token stop);

// Counts one outcome of a report under the local date and hour of now.
void RecordEvent(std::string_view category, bool success);

// Writes the store to Root("/var/db/zelmar-core/verdictip-metrics.gob"),
// mode 0600; nothing before the first InitMetrics.
[[nodiscard]] futils::Result<> SaveMetrics();

// The saved store: a new one without error when the file is missing.
[[nodiscard]] futils::Result<MetricsStore> loadMetricsStore();

// Deletes the days older than the retention; returns how many went.
int cleanupOldMetrics();

// A copy of the store, for tests.
MetricsStore MetricsSnapshot();

// --- REST handlers --------------------------------------------------------------

// The answer of one handler: status code and compact JSON body.
struct Reply {
  int status = 200;
  std::string body;
};

// Keeps the version text for the status route and initialises the metrics.
void InitHandlers(std::string_view version);

Reply apiMetricsSummary();
Reply apiDailyMetrics();
Reply apiDailyMetricsByDate(std::string_view date);
Reply apiHourlyMetrics();
Reply apiHourlyMetricsByDate(std::string_view date);
Reply apiCategoryBreakdown();
// `days` is the path argument as sent.
Reply apiCategoryBreakdownDays(std::string_view days);
Reply apiStatus();
Reply apiBufferStatus();
Reply apiBufferCount();

}  // namespace VerdictIP
