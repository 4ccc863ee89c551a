// Internals of the background job, the periodic scan and the audit storage
// clean-up: the directory walkers and the passes with their limits as
// parameters, so that tests can run them with small numbers. The audit tree
// belongs to www-data while these run as root: nothing here follows a
// symbolic link below the directory it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace ModSecurityParser::internal {

using Deadline = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// ---- walkers ----
// Every walker lists the entries that are not directories (links included,
// as entries) with full paths, depth first, each directory in name order.
// The directory given may be a link; links below it are never followed.

// Whether `dir` is a directory (or a link to one); never throws.
bool isDirectory(const std::string& dir);

// Appends to `list` until it holds `limit` paths or `deadline` has passed;
// an unreadable directory adds nothing. True when the deadline cut the walk.
bool directoryScanWithContext(Deadline deadline, const std::string& dir, std::size_t limit,
                              std::vector<std::string>& list);

inline constexpr std::size_t kRecurseLimit = 10'000'000;
inline constexpr milliseconds kRecurseTimeout = std::chrono::minutes(5);
std::vector<std::string> directoryScanRecurse(const std::string& dir,
                                              milliseconds timeout = kRecurseTimeout);
// Empty when `dir` is not a directory.
std::vector<std::string> findAllfilesRecursively(const std::string& dir,
                                                 milliseconds timeout = kRecurseTimeout);
std::vector<std::string> directoryScanLimited(const std::string& dir, std::size_t limit,
                                              milliseconds timeout = std::chrono::seconds(60));

struct fileWithTime {
  std::string Path;
  std::int64_t ModTime = 0;  // nanoseconds since the epoch
};
// Every file with its modification time; entries whose details cannot be
// read are left out. On time-out `error` is set and `files` holds what was
// collected.
struct FilesWithTimes {
  std::vector<fileWithTime> files;
  std::string error;
};
FilesWithTimes getFilesWithModTime(const std::string& dir,
                                   milliseconds timeout = std::chrono::seconds(120));

// Names of the sub-directories (links excluded), in name order; empty when
// `dir` is not a directory or cannot be read (logged).
std::vector<std::string> directoryDirs(const std::string& dir);

// Number of entries that are not directories below `dir`, within the
// limits of directoryScanRecurse; 0 when it is not a directory.
std::int64_t countFiles(const std::string& dir, milliseconds timeout = kRecurseTimeout);

// Operations beneath a root: every component below `root` is opened with
// O_NOFOLLOW, so that a directory swapped for a link is never entered.
// `relative` names an entry below `root` ("20261214/20261214-2106"); an
// empty `relative` is the root itself where that makes sense.

// Removes the entry with everything below it (a link is removed as an
// entry). The error text names the entry that resisted.
[[nodiscard]] futils::Result<> removeTree(const std::string& root, const std::string& relative);
// Unlinks the file at `path`, which lies below `root`; false when it failed.
bool unlinkBeneath(const std::string& root, const std::string& path);

struct DirEntryInfo {
  std::string name;
  bool dir = false;
  std::int64_t ModTime = 0;  // Unix seconds; 0 when it cannot be read
};
// The entries of a directory below `root`, in name order.
[[nodiscard]] futils::Result<std::vector<DirEntryInfo>> listBeneath(const std::string& root,
                                                                    const std::string& relative);

// The step every pass calls on each report; an empty function is the real
// one (ParseModSecurityReport). Tests pass a recorder or a blocking step.
using ReportStep = std::function<void(HandlePtr, const std::string&, const MoSecHeader&)>;
void CallReportStep(const ReportStep& step, HandlePtr db, const std::string& path);

// ---- periodic scan ----
inline constexpr std::size_t kFifoMaxFiles = 950'000;
inline constexpr std::size_t kFifoKeepFiles = 855'000;
// Deletes the oldest files once more than `maxFiles` are stored, down to
// `keepFiles`; the number deleted.
std::int64_t fifoCleanupIfNeeded(const std::string& root, std::size_t maxFiles = kFifoMaxFiles,
                                 std::size_t keepFiles = kFifoKeepFiles,
                                 milliseconds timeout = std::chrono::seconds(120));

struct ScanLimits {
  std::size_t threshold = 5;     // fewer listed reports: nothing to do
  std::size_t maxFiles = 4500;   // reports handled by one scan
  std::size_t listLimit = 9000;  // reports listed by one scan
  milliseconds duration = std::chrono::seconds(30);
  milliseconds listTimeout = std::chrono::seconds(60);
  milliseconds connectTimeout = std::chrono::seconds(10);
  milliseconds hostTableTimeout = std::chrono::seconds(10);
  std::size_t fifoMaxFiles = kFifoMaxFiles;
  std::size_t fifoKeepFiles = kFifoKeepFiles;
  ReportStep step;
};
std::int64_t periodicScan(const ScanLimits& limits);

// StartBackgroundProcessing with the step its job calls.
bool startBackgroundProcessing(ReportStep step);

// Background jobs whose task has not ended yet (a stopped job finishing its
// report counts until it leaves).
int RunningJobs();

// ---- clean-up and command-line passes ----
// Today's dated directory under the audit storage root (local date).
std::string TodayDirName();

// Removes the empty directories below `dir` depth first, and `dir` itself
// when it is left empty unless `keepDir`; the count removed. `dir` may be a
// link; nothing below it is followed.
[[nodiscard]] futils::Result<std::int64_t> removeEmptyDirectoriesRecursive(const std::string& dir,
                                                                           bool keepDir = false);
std::int64_t cleanupAllEmptyDirectories(const std::string& root);

struct SourceLimits {
  std::size_t maxFiles = 1000;
  milliseconds duration = std::chrono::seconds(60);
  ReportStep step;
};
void parseModSecuritySourcePath(const SourceLimits& limits);
// ModSecurityBackgroundTojson with the step it calls.
void backgroundTojson(const ReportStep& step);

}  // namespace ModSecurityParser::internal

namespace ModSecurityParser::internal {

// futils::Now() in Unix seconds.
std::int64_t UnixNow();

// A duration as the log lines print it: DurationText(1500ms) == "1.5s",
// DurationText(90s) == "1m30s", DurationText(2500us) == "2.5ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace ModSecurityParser::internal
