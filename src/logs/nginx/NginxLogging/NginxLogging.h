// The one writer of every nginx log file the daemon itself writes: per-site
// realtime, access and response-time files and the fixed files under
// "/var/log/nginx". Producers (syslog workers, access fan-out, error-line
// dispatch and converters, WAF alert parser) only enqueue; one writer thread
// appends through buffered handles that stay open. The log rotation calls
// CloseAllWriters before it moves files; the orderly stop calls
// StopLogWriter; the syslog diagnostics embed GetDiagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace NginxLogging {

// The kind of an entry; it selects the file. Any value outside 0..11 is
// written like kRealtime.
using logType = std::int64_t;

inline constexpr logType kRealtime = 0;     // realtime/<id>.log
inline constexpr logType kLegacy = 1;       // access.<id>.log
inline constexpr logType kCrowdSec = 2;     // crowdsec.log
inline constexpr logType kPagespeed = 3;    // pagespeed.log
inline constexpr logType kService = 4;      // service.log
inline constexpr logType kLua = 5;          // lua.log
inline constexpr logType kError = 6;        // error.log
inline constexpr logType kDebug = 7;        // debug.log
inline constexpr logType kAccessError = 8;  // access-error.log
inline constexpr logType kModSecError = 9;  // modSecError.log
inline constexpr logType kLatency = 10;     // response_times/<id>.log
inline constexpr logType kFilebeat = 11;    // realtime/filebeat.log

// Capacity of the queue between producers and the writer thread.
inline constexpr std::int64_t kQueueSize = 100000;

// One element of the queue.
struct logEntry {
  std::string Message;         // appended as it is
  std::int64_t ServiceID = 0;  // site id; ignored by the fixed-file kinds
  logType Type = kRealtime;
};

struct LogWriterDiagnostics {
  std::int64_t ChannelSize = kQueueSize;
  std::int64_t ChannelLen = 0;
  std::int64_t ChannelCap = 0;
  std::int64_t ChannelUsagePct = 0;
  std::int64_t DroppedLogs = 0;
  std::int64_t RealtimeWriters = 0;
  std::int64_t LegacyWriters = 0;
  std::int64_t LatencyWriters = 0;
  std::int64_t SingleFileWriters = 0;
  bool Initialized = false;

  // {"channel_size":100000,"channel_len":0,...,"initialized":false}
  std::string ToJson() const;
};

// Starts the queue, the writer thread and the cleanup thread once per
// process (again after StopLogWriter); later and concurrent calls wait for
// the first and do nothing.
void InitLogWriter();

// The enqueue operations. None waits, logs or fails: an entry that finds the
// queue full is dropped and counted. Each starts the writer when needed.
// A text always stays one line: a control byte in it is written as "\x0A"
// (its two hex digits), as nginx does in its own logs; in the access
// records of kinds 0, 1 and 10, which are JSON, it becomes a blank.
// The writer adds "\n" to kinds 0, 1 and 10.
void LogToTemp(std::string text, std::int64_t site_id);
void LogToLegacy(std::string text, std::int64_t site_id);
void LogToLatency(std::string text, std::int64_t site_id);
// Queued as it comes: the text ends with its own "\n".
void LogToCrowdSec(std::string text);
// These append "\n" themselves.
void LogToPagespeed(std::string text);
void LogToService(std::string text);
void LogToLua(std::string text);
void LogToError(std::string text);
void LogToDebug(std::string text);
void LogToAccessError(std::string text);
void LogToModSecError(std::string text);
void LogToFilebeat(std::string text);

// While one exists in a thread, that thread's entries are queued together,
// each run of them with one claim of the queue, when enough gathered and
// when the last one ends. An entry that finds no room is dropped and
// counted, unless a batch of the thread waits for room: then the thread
// waits until the writer has taken enough (while the writer runs). Without
// one, each entry is queued at once.
class EntryBatch {
 public:
  enum Mode { kDropWhenFull, kWaitForRoom };
  // The syslog workers wait: a record they took is written, and their wait
  // holds the datagrams back in the socket instead.
  explicit EntryBatch(Mode mode = kDropWhenFull);
  ~EntryBatch();
  EntryBatch(const EntryBatch&) = delete;
  EntryBatch& operator=(const EntryBatch&) = delete;

 private:
  bool waits_;
};

// An empty text, with room for an access record when the writer has one it
// is done with: producers fill it rather than allocate a text per record.
std::string SpareText();

// True while the writer is behind: some twelve thousand entries wait.
// The syslog workers then hold back, and the job queue before them fills,
// before any work is spent on what cannot be written yet. Holding back this
// early bounds the texts waiting here (one to two
// kilobytes each) to fewer than the writer keeps as spares, so that under a
// steady overload the texts go round instead of being allocated anew.
bool Behind();
// Waits while the writer runs and is behind; the syslog workers call it
// before each batch, so that the texts waiting here stay bounded.
void WaitWhileBehind();

// Entries dropped because the queue was full since the process started.
std::int64_t GetDroppedLogs();

// Flushes and closes every open file; entries that come later reopen them.
// The log rotation calls it before it moves or truncates a log file.
void CloseAllWriters();
// Flushes and closes the files open under `path` only: the rotation calls it
// once it has moved that file aside, so that the next entry creates it anew.
void CloseWritersOf(const std::string& path);

// For the orderly stop: waits (at most `limit`) until the writer thread has
// written every entry queued before the call, then flushes every open file.
// Returns false when the limit passed first (what was written is flushed).
bool FlushLogWriter(std::chrono::milliseconds limit = std::chrono::seconds(5));

// For the end of the process: what FlushLogWriter does, then ends and joins
// the writer's threads and closes every file. Entries queued later wait in
// the queue, unwritten, until InitLogWriter starts the threads again.
// Returns false when the limit passed before the writer had written all
// that was queued.
bool StopLogWriter(std::chrono::milliseconds limit = std::chrono::seconds(5));

LogWriterDiagnostics GetDiagnostics();

}  // namespace NginxLogging
