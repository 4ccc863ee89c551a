// The background job over every stored report and the periodic scan that
// picks up reports whose index line never reached the daemon.
#include "waf/modsecurity/ModSecurityParser/scan.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stop_token>

#include "core/futils/caller.h"
#include "core/futils/jobpool.h"
#include "core/futils/panic.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser {
namespace internal {
namespace {

using std::chrono::steady_clock;

double Seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The background job's fields. A start bumps the generation: a job that
// finds another generation than its own was stopped and has been replaced,
// so it leaves without touching the new job's fields.
struct Job {
  // Readers take the lock shared and writers take it unique. It is held only for short field
  // updates, never while a report is being parsed or a line is logged.
  std::shared_mutex mu;  // guards status and generation
  // Holds only the raw counters, times and texts. The remaining count, percentage, duration, rate
  // and batch figures are worked out by GetProcessingStatus on its own copy.
  ProcessingStatus status;
  std::uint64_t generation = 0;
};

// The periodic scan's fields; the scan lock.
struct Scan {
  std::shared_mutex mu;  // guards status and started
  PeriodicScanStatus status;
  std::int64_t started = 0;  // Unix seconds of the running scan, 0 when none
  // Only the scan that holds IsScanning writes these.
  std::atomic<std::int64_t> lastFifo{0};
  std::atomic<std::int64_t> lastHostLoad{0};
};

// The job, the scan, the source pass and the tag cache, in one object.
// Never destroyed: a stopped job may still finish its report, and a pass or
// a parser job may still run, while the process exits.
struct Passes {
  Job job;
  // Counts jobs that were posted and have not yet returned. It can pass 1, since a stopped job may
  // still be finishing its report when its replacement starts.
  std::atomic<int> running_jobs{0};
  Scan scan;
  SourcePass source;
  TagCache tags;
};
Passes& ThePasses() {
  // Initialisation of a function-local static is thread-safe, so the first callers may race here
  // and still share one object.
  static auto* p = new Passes();
  return *p;
}
Job& TheJob() { return ThePasses().job; }
Scan& TheScan() { return ThePasses().scan; }

// Closes the run that the given generation belongs to. An empty error leaves the Error field as it
// is, so a normal end does not wipe a recorded failure. A job that has been replaced changes
// nothing.
void EndJob(std::uint64_t generation, const std::string& error) {
  Job& job = TheJob();
  std::unique_lock lock(job.mu);
  if (job.generation != generation) return;
  if (!error.empty()) job.status.Error = error;
  job.status.IsProcessing = false;
  job.status.EndTime = UnixNow();
}

// Walks every listed report once on the pool's thread. Failures before the loop are stored through
// EndJob so that the status shows them. Inside the loop the lock is taken briefly per file, which
// lets status readers and a stop request in between reports.
void runBackgroundProcessing(std::uint64_t generation, const ReportStep& step,
                             std::stop_token stop) {
  const std::string tag = futils::GetCalleRuntime();
  Job& job = TheJob();
  rplog::Info("{} Starting background ModSecurity file processing", tag);
  InitBatchProcessor();
  const std::string dir = AuditDir();
  if (!isDirectory(dir)) {
    const std::string error = "directory not found: " + dir;
    EndJob(generation, error);
    rplog::Error("{} {}", tag, error);
    return;
  }
  auto db = apostgres::SQLConnect();
  if (!db) {
    const std::string error = "DB connect failed: " + db.error().text();
    EndJob(generation, error);
    rplog::Error("{} {}", tag, error);
    return;
  }
  rplog::Debug("{} Scanning {} for ModSecurity files...", tag, dir);
  // The list is taken once, so reports that arrive after this point are not part of the run and
  // FilesTotal stays fixed for the progress figures.
  const std::vector<std::string> files = directoryScanRecurse(dir);
  const auto total = static_cast<std::int64_t>(files.size());
  {
    std::unique_lock lock(job.mu);
    if (job.generation == generation) job.status.FilesTotal = total;
  }
  rplog::Info("{} Found {} ModSecurity files to process", tag, total);
  if (files.empty()) {
    EndJob(generation, "");
    return;
  }
  ModSecSyslogParser::HostTableGetCached();
  const auto start = steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    {
      std::shared_lock lock(job.mu);
      // There are three ways to leave: StopBackgroundProcessing cleared the flag, a newer start
      // took over, or the pool asked its tasks to stop. They are checked only between files, so a
      // report that has begun is finished first.
      if (!job.status.IsProcessing || job.generation != generation || stop.stop_requested()) {
        // Released before logging so that the lock is not held during log output.
        lock.unlock();
        rplog::Info("{} Processing stopped at file {}/{}", tag, i, total);
        break;
      }
    }
    const std::string& path = files[i];
    // Each report is contained on its own, so one that panics is counted and the run goes on with
    // the next file.
    if (auto panic = futils::CatchPanic([&] { CallReportStep(step, *db, path); })) {
      rplog::Error("{} Panic processing {}: {}", tag, path, panic->value);
      std::unique_lock lock(job.mu);
      if (job.generation == generation) ++job.status.FilesErrors;
    }
    std::int64_t n = 0;
    {
      std::unique_lock lock(job.mu);
      if (job.generation != generation) continue;  // replaced: the check above leaves
      // A report that panicked is counted here too, so FilesErrors is a subset of FilesProcessed
      // and the processed count can still reach FilesTotal.
      n = ++job.status.FilesProcessed;
      job.status.LastFile = path;
    }
    // With 200 of 1000 files done in 20 seconds, the rate is 10 per second and the ETA is 800 / 10
    // = 80 seconds, logged as "1m20s". The zero checks avoid dividing by zero when no time has
    // been measured.
    if (n % 100 == 0) {
      const double elapsed = Seconds(steady_clock::now() - start);
      const double rate = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
      const auto eta = rate > 0 ? std::chrono::seconds(static_cast<std::int64_t>(
                                      static_cast<double>(total - n) / rate))
                                : std::chrono::seconds(0);
      rplog::Info("{} Progress: {}/{} files ({:.1f}%) | Rate: {:.1f}/sec | ETA: {}", tag, n, total,
                  static_cast<double>(n) * 100 / static_cast<double>(total), rate,
                  DurationText(eta));
    }
  }
  std::int64_t processed = 0;
  std::int64_t errors = 0;
  {
    std::unique_lock lock(job.mu);
    // This also runs after a stop. StopBackgroundProcessing clears the flag but sets no end time,
    // so EndTime is filled in here once the loop has really ended.
    if (job.generation == generation) {
      job.status.IsProcessing = false;
      job.status.EndTime = UnixNow();
    }
    processed = job.status.FilesProcessed;
    errors = job.status.FilesErrors;
  }
  rplog::Info(
      "{} Background processing complete: {} files in {} (errors: {}, batch inserted: {}, "
      "dropped: {})",
      tag, processed, DurationText(steady_clock::now() - start), errors, BatchInserted(),
      BatchDropped());
}

// Gives up the claim that periodicScan took. Both fields change under one lock, so no reader sees
// a start time without the flag.
void ClearScanning() {
  Scan& scan = TheScan();
  std::unique_lock lock(scan.mu);
  scan.status.IsScanning = false;
  scan.started = 0;
}

}  // namespace

SourcePass& SourcePassState() { return ThePasses().source; }
TagCache& TagCacheState() { return ThePasses().tags; }

// Shared by both passes. An empty step means the real parser; a non-empty one replaces it. Either
// way the header passed is a default one, because a report found on disk comes without an index
// line.
void CallReportStep(const ReportStep& step, HandlePtr db, const std::string& path) {
  if (step) {
    step(std::move(db), path, MoSecHeader{});
  } else {
    ParseModSecurityReport(std::move(db), path, MoSecHeader{});
  }
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
}

// Tells whether job code is still running, which the status flag cannot: after a stop the flag is
// already false while the last report may still be in progress.
int RunningJobs() { return ThePasses().running_jobs.load(); }

// Picks the unit by size and drops trailing zeros. 1500 ns gives "1.5µs", 90 seconds give "1m30s"
// and one hour gives "1h0m0s", because minutes are printed whenever hours are. A negative value is
// formatted as its positive counterpart behind a minus sign.
std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns < 0) return "-" + DurationText(-d);
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.9f}", v);
    // The fixed format always contains a point, so stripping zeros cannot eat into the whole part:
    // "30.000000000" becomes "30." and the next line makes it "30".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns == 0) return "0s";
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return trimmed(static_cast<double>(ns) / 1e3, "µs");
  if (ns < 1'000'000'000) return trimmed(static_cast<double>(ns) / 1e6, "ms");
  const std::int64_t hours = ns / 3'600'000'000'000;
  const std::int64_t minutes = ns / 60'000'000'000 % 60;
  const double seconds = static_cast<double>(ns % 60'000'000'000) / 1e9;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  return out + trimmed(seconds, "s");
}

// Trims the tree to keepFiles once it holds more than maxFiles. The gap between the two keeps the
// next few arrivals from triggering another deletion. It returns the number of files actually
// removed, and 0 when the listing failed or the limit was not passed.
std::int64_t fifoCleanupIfNeeded(const std::string& root, std::size_t maxFiles,
                                 std::size_t keepFiles, milliseconds timeout) {
  const std::string tag = futils::GetCalleRuntime();
  FilesWithTimes listed = getFilesWithModTime(root, timeout);
  if (!listed.error.empty()) {
    rplog::Error("{} fifoCleanupIfNeeded: Error scanning files: {}", tag, listed.error);
    return 0;
  }
  std::vector<fileWithTime>& files = listed.files;
  if (files.size() <= maxFiles) return 0;
  // With a limit of 100, 80 to keep and 105 files found, 25 are deleted. keepFiles must not be
  // larger than maxFiles, since this subtraction is unsigned.
  const std::size_t excess = files.size() - keepFiles;
  // Only the split matters, not the order: afterwards the first excess entries are the oldest
  // ones, in no particular sequence. This is cheaper than sorting the whole list.
  std::nth_element(
      files.begin(), files.begin() + static_cast<std::ptrdiff_t>(excess), files.end(),
      [](const fileWithTime& a, const fileWithTime& b) { return a.ModTime < b.ModTime; });
  rplog::Warn(
      "{} fifoCleanupIfNeeded: File count {} exceeds limit {}, deleting {} oldest files "
      "(FIFO)",
      tag, files.size(), maxFiles, excess);
  std::int64_t deleted = 0;
  for (std::size_t i = 0; i < excess; ++i) {
    // A file that could not be removed is not counted and does not stop the others.
    if (unlinkBeneath(root, files[i].Path)) ++deleted;
  }
  rplog::Info("{} fifoCleanupIfNeeded: Deleted {} oldest files", tag, deleted);
  return deleted;
}

// One bounded pass over pending reports. It yields to a running background job, claims the
// IsScanning flag, does its work inside CatchPanic and then releases the flag. The early returns
// inside the lambda leave only the lambda, so ClearScanning still runs after them. The result is
// the number of reports handed to the step, or 0 when the pass was skipped or panicked.
std::int64_t periodicScan(const ScanLimits& limits) {
  const std::string tag = futils::GetCalleRuntime();
  {
    // Both passes walk the same audit directory, so a scan beside a running job would go over the
    // same reports.
    std::shared_lock lock(TheJob().mu);
    if (TheJob().status.IsProcessing) {
      lock.unlock();
      rplog::Warn("{} PeriodicScan: Skipping, background processing active", tag);
      return 0;
    }
  }
  Scan& scan = TheScan();
  {
    std::unique_lock lock(scan.mu);
    // Test and claim happen under one unique lock, so two callers cannot both become the running
    // scan.
    if (scan.status.IsScanning) {
      const std::int64_t running = scan.started > 0 ? UnixNow() - scan.started : 0;
      lock.unlock();
      const std::string since = DurationText(std::chrono::seconds(running));
      // The age only selects the message: 120 seconds still counts as scanning, 121 as stuck. The
      // flag is left alone in both cases, because clearing it would let a second scan run beside
      // one that has not returned.
      if (running <= 120) {
        rplog::Warn("{} PeriodicScan: Skipping, already scanning for {}", tag, since);
      } else {
        rplog::Warn(
            "{} PeriodicScan: Skipping, previous scan stuck for {} (kernel I/O wait — will not "
            "force-reset)",
            tag, since);
      }
      return 0;
    }
    scan.status.IsScanning = true;
    scan.started = UnixNow();
  }
  std::int64_t processed = 0;
  auto panic = futils::CatchPanic([&] {
    const std::string dir = AuditDir();
    if (!isDirectory(dir)) return;
    const std::int64_t now = UnixNow();
    // lastFifo starts at 0, so the first scan after a start always tries the cleanup. After that,
    // more than ten minutes must pass. The cleanup comes before the listing, so deleted files are
    // not handed to the parser.
    if (const std::int64_t last = scan.lastFifo.load(); now - last > 600) {
      rplog::Info("{} PeriodicScan: Running FIFO cleanup (last run: {} ago)", tag,
                  DurationText(std::chrono::seconds(now - last)));
      fifoCleanupIfNeeded(dir, limits.fifoMaxFiles, limits.fifoKeepFiles);
      // Set even when the cleanup returned 0 because listing failed, so a failing tree is tried
      // again only after the same interval.
      scan.lastFifo = UnixNow();
    }
    rplog::Debug("{} PeriodicScan: Scanning directory...", tag);
    const std::vector<std::string> files =
        directoryScanLimited(dir, limits.listLimit, limits.listTimeout);
    // Below the threshold the pass ends before any database connection is opened, and the scan
    // totals stay unchanged.
    if (files.size() < limits.threshold) {
      rplog::Debug("{} PeriodicScan: Only {} files pending (threshold: {}), skipping", tag,
                   files.size(), limits.threshold);
      return;
    }
    rplog::Debug("{} PeriodicScan: Starting scan of {} pending files (max: {})", tag, files.size(),
                 limits.maxFiles);
    InitBatchProcessor();
    rplog::Debug("{} PeriodicScan: [STEP1] Connecting to DB...", tag);
    const auto connectStart = steady_clock::now();
    // The driver bounds the connection (connect_timeout) and the ping.
    futils::Result<HandlePtr> connected = apostgres::SQLConnectWithin(limits.connectTimeout);
    if (!connected) {
      // Both outcomes are failures that end the pass. The elapsed time only decides whether the
      // log calls it a timeout.
      if (steady_clock::now() - connectStart >= limits.connectTimeout) {
        rplog::Error("{} PeriodicScan: DB connect timeout after {}", tag,
                     DurationText(limits.connectTimeout));
      } else {
        rplog::Error("{} PeriodicScan: DB connect failed: {}", tag, connected.error().text());
      }
      return;
    }
    const HandlePtr db = *connected;
    rplog::Debug("{} PeriodicScan: [STEP2] DB connected in {}", tag,
                 DurationText(steady_clock::now() - connectStart));
    // The table is loaded at most about once in five minutes. Failure does not end the scan.
    if (UnixNow() - scan.lastHostLoad.load() > 300) {
      rplog::Debug("{} PeriodicScan: [STEP3] Loading HostToID cache...", tag);
      const auto hostStart = steady_clock::now();
      // A file or SQLite read, bounded by SQLite's busy time-out.
      bool loaded = true;
      try {
        ModSecSyslogParser::HostTableGetCached();
      } catch (const std::exception&) {
        loaded = false;  // its own failure was logged where it happened
      }
      // The load is not interrupted; its time is judged afterwards. One that took too long leaves
      // lastHostLoad unchanged, so the next scan that gets this far loads again.
      loaded = loaded && steady_clock::now() - hostStart < limits.hostTableTimeout;
      if (loaded) {
        scan.lastHostLoad = UnixNow();
        rplog::Debug("{} PeriodicScan: [STEP4] HostToID loaded in {}", tag,
                     DurationText(steady_clock::now() - hostStart));
      } else {
        rplog::Warn("{} PeriodicScan: HostToID timeout after {}, continuing without refresh", tag,
                    DurationText(limits.hostTableTimeout));
      }
    }
    const std::size_t limit = std::min(files.size(), limits.maxFiles);
    const auto start = steady_clock::now();
    const auto deadline = start + limits.duration;
    rplog::Debug("{} PeriodicScan: [STEP5] Starting file processing loop (max {} files)...", tag,
                 limit);
    for (const std::string& path : files) {
      if (static_cast<std::size_t>(processed) >= limit) {
        rplog::Debug("{} PeriodicScan: Reached max files limit ({})", tag, limit);
        break;
      }
      // Checked between files only, so the pass can overrun the duration by the time of its last
      // report.
      if (steady_clock::now() > deadline) {
        rplog::Warn("{} PeriodicScan: Reached max duration ({}), stopping at {} files", tag,
                    DurationText(limits.duration), processed);
        break;
      }
      const auto fileStart = steady_clock::now();
      if (auto failed = futils::CatchPanic([&] { CallReportStep(limits.step, db, path); })) {
        rplog::Error("{} PeriodicScan: Panic processing {}: {}", tag, path, failed->value);
      }
      if (const auto took = steady_clock::now() - fileStart; took > std::chrono::seconds(5)) {
        rplog::Warn("{} PeriodicScan: Slow file {} took {}", tag, path, DurationText(took));
      }
      // Reports that panicked count as well, so repeated failures still use up the file limit and
      // cannot prolong the pass.
      ++processed;
      if (processed % 500 == 0) {
        const double elapsed = Seconds(steady_clock::now() - start);
        rplog::Debug("{} PeriodicScan: Progress {}/{} files ({:.1f}/sec)", tag, processed, limit,
                     elapsed > 0 ? static_cast<double>(processed) / elapsed : 0.0);
      }
    }
    const auto took = steady_clock::now() - start;
    {
      // Reached only by passes that entered the file loop. Scans that were skipped, found too few
      // files or had no database do not raise TotalScans or replace the last results.
      std::unique_lock lock(scan.mu);
      scan.status.LastScanTime = UnixNow();
      scan.status.LastScanFiles = processed;
      scan.status.LastScanDuration =
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      ++scan.status.TotalScans;
      scan.status.TotalFilesScanned += processed;
    }
    rplog::Info(
        "{} PeriodicScan: Processed {} files in {} (remaining: {}, batch inserted: {}, dropped: "
        "{})",
        tag, processed, DurationText(took), static_cast<std::int64_t>(files.size()) - processed,
        BatchInserted(), BatchDropped());
  });
  // Must stay outside the lambda and after it, so that the claim is released on a panic as well.
  // Otherwise every later scan would be skipped.
  ClearScanning();
  if (panic) {
    rplog::Error("{} PeriodicScan: panic: {}", tag, panic->value);
    return 0;
  }
  return processed;
}

}  // namespace internal

using internal::TheJob;

// Zero times, duration and rate and empty texts are left out of the object, so clients must treat
// those keys as optional. The counters are always present, even at 0.
void to_json(nlohmann::ordered_json& j, const ProcessingStatus& s) {
  j = nlohmann::ordered_json::object();
  j["is_processing"] = s.IsProcessing;
  if (s.StartTime != 0) j["start_time"] = s.StartTime;
  if (s.EndTime != 0) j["end_time"] = s.EndTime;
  if (s.DurationSeconds != 0) j["duration_seconds"] = s.DurationSeconds;
  j["files_total"] = s.FilesTotal;
  j["files_processed"] = s.FilesProcessed;
  j["files_errors"] = s.FilesErrors;
  j["files_remaining"] = s.FilesRemaining;
  j["progress_percent"] = s.ProgressPercent;
  if (!s.LastFile.empty()) j["last_file"] = s.LastFile;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["batch_dropped"] = s.BatchDropped;
  j["batch_inserted"] = s.BatchInserted;
  j["batch_queue_len"] = s.BatchQueueLen;
  j["batch_queue_cap"] = s.BatchQueueCap;
  if (s.FilesPerSecond != 0) j["files_per_second"] = s.FilesPerSecond;
}

void to_json(nlohmann::ordered_json& j, const PeriodicScanStatus& s) {
  j = {{"last_scan_time", s.LastScanTime},
       {"last_scan_files", s.LastScanFiles},
       {"last_scan_duration_ms", s.LastScanDuration},
       {"total_scans", s.TotalScans},
       {"total_files_scanned", s.TotalFilesScanned},
       {"is_scanning", s.IsScanning}};
}

// Claims the job under the lock, resets the fields of the previous run and posts the work to the
// background pool. It returns false when a job is already active or the pool refuses the task;
// true means only that the job was queued.
bool internal::startBackgroundProcessing(ReportStep step) {
  std::uint64_t generation = 0;
  {
    internal::Job& job = TheJob();
    std::unique_lock lock(job.mu);
    if (job.status.IsProcessing) {
      lock.unlock();
      rplog::Warn("{} StartBackgroundProcessing: Already processing", futils::GetCalleRuntime());
      return false;
    }
    // The new number makes a stopped job that is still finishing its report recognise that these
    // fields are no longer its own.
    generation = ++job.generation;
    job.status.IsProcessing = true;
    job.status.StartTime = internal::UnixNow();
    job.status.EndTime = 0;
    job.status.FilesTotal = 0;
    job.status.FilesProcessed = 0;
    job.status.FilesErrors = 0;
    job.status.LastFile.clear();
    job.status.Error.clear();
  }
  // Raised before posting, because the job may run and lower the count before Post returns.
  ++internal::ThePasses().running_jobs;
  const bool posted =
      futils::Background().Post("ModSecurityParser.BackgroundProcessing",
                                [generation, step = std::move(step)](std::stop_token stop) {
                                  if (auto panic = futils::CatchPanic([&] {
                                        internal::runBackgroundProcessing(generation, step, stop);
                                      })) {
                                    internal::EndJob(generation, "panic: " + panic->value);
                                    rplog::Error("{} runBackgroundProcessing panic: {}",
                                                 futils::GetCalleRuntime(), panic->value);
                                  }
                                  --internal::ThePasses().running_jobs;
                                });
  if (!posted) {
    // Undoes the claim made above. Without it IsProcessing would stay true and block every later
    // start.
    internal::EndJob(generation, "not started: the background pool refused it");
    --internal::ThePasses().running_jobs;
    return false;
  }
  return true;
}

bool StartBackgroundProcessing() { return internal::startBackgroundProcessing({}); }

// Only signals; it does not wait for the job. The job sees the cleared flag before its next file,
// and a new start is accepted at once. Returns false when nothing was running.
bool StopBackgroundProcessing() {
  internal::Job& job = TheJob();
  std::unique_lock lock(job.mu);
  if (!job.status.IsProcessing) return false;
  job.status.IsProcessing = false;
  lock.unlock();
  rplog::Info("{} Signaled background processing to stop", futils::GetCalleRuntime());
  return true;
}

// Copies the stored fields under a shared lock and derives the rest on the copy, so the arithmetic
// and the batch counters do not extend the time the lock is held.
ProcessingStatus GetProcessingStatus() {
  ProcessingStatus s;
  {
    internal::Job& job = TheJob();
    std::shared_lock lock(job.mu);
    s = job.status;
  }
  s.FilesRemaining = s.FilesTotal - s.FilesProcessed;
  s.BatchDropped = BatchDropped();
  s.BatchInserted = BatchInserted();
  s.BatchQueueLen = BatchQueueLen();
  s.BatchQueueCap = kBatchQueueCap;
  // Without files the percentage is left as copied, which avoids a division by zero.
  if (s.FilesTotal > 0) {
    s.ProgressPercent =
        static_cast<double>(s.FilesProcessed) * 100 / static_cast<double>(s.FilesTotal);
  }
  s.DurationSeconds = 0;
  s.FilesPerSecond = 0;
  // A running job is measured up to now, a finished one up to its end. Between a stop and the
  // job's actual exit EndTime is still 0, so duration and rate read 0. As an example, 300 files in
  // 60 seconds give 5 per second.
  if (s.IsProcessing && s.StartTime > 0) {
    s.DurationSeconds = internal::UnixNow() - s.StartTime;
  } else if (s.EndTime > 0 && s.StartTime > 0) {
    s.DurationSeconds = s.EndTime - s.StartTime;
  }
  if (s.DurationSeconds > 0) {
    s.FilesPerSecond =
        static_cast<double>(s.FilesProcessed) / static_cast<double>(s.DurationSeconds);
  }
  return s;
}

// A missing directory counts as nothing pending rather than as an error.
std::int64_t GetPendingFileCount() {
  const std::string dir = AuditDir();
  if (!internal::isDirectory(dir)) return 0;
  return internal::countFiles(dir);
}

// Runs with the default limits, including whatever step they carry.
std::int64_t PeriodicScan() { return internal::periodicScan(internal::ScanLimits{}); }

PeriodicScanStatus GetPeriodicScanStatus() {
  internal::Scan& scan = internal::TheScan();
  std::shared_lock lock(scan.mu);
  return scan.status;
}

}  // namespace ModSecurityParser
