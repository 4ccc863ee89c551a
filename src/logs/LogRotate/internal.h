// Internals of LogRotate shared by its files and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/futils/result.h"
#include "core/futils/uniquefd.h"

namespace LogRotate {

// The one archiver lock: a process-wide mutex plus an exclusive flock on
// Root("/run/reverse-proxy.logrotate.lock"), held for the life of the
// object. The flock is taken first, so a waiter shows in /proc/locks; when
// the lock file cannot be opened only the mutex serialises (logged).
class ArchiverLock {
 public:
  ArchiverLock();
  ArchiverLock(const ArchiverLock&) = delete;
  ArchiverLock& operator=(const ArchiverLock&) = delete;

 private:
  // Closing releases the flock; the mutex, declared after, goes first.
  futils::UniqueFd fd_;
  std::unique_lock<std::mutex> held_;
};

std::string LockFilePath();

// Whole megabytes of 1,048,576 bytes.
inline constexpr std::int64_t kMiB = 1048576;

// A path under "/var/log/nginx" that holds "access\.[0-9]+\.log" anywhere.
bool IsSiteAccessLog(const std::string& path);
// The regular files below dir (links and other entries are passed over).
std::vector<std::string> RegularFilesBelow(const std::string& dir);

// A local date-time broken down.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime BreakDown(std::int64_t unix_seconds);

// The archive name by the file's name (rules 1 and 2): "ngix12-2026123-8"
// for ".../access.12.log" at 2026-12-03 08:xx, else "access.12.1.<now>.log"
// for ".../access.12.log.1".
std::string NameFromPath(const std::string& path, const LocalTime& at, std::int64_t now);

// The name and dates of a proxy access log or a generic syslog file.
struct NameRecord {
  std::int64_t Month = 0;
  std::int64_t Day = 0;
  std::int64_t Year = 0;
  std::int64_t Hour = 0;
  std::string FileName;
  std::string BaseName;
  std::string RelDir;
  std::string Err;
};
bool LogIsAnAccessLog(const std::string& path);
NameRecord GetProxyLogFileName(const std::string& path);
NameRecord LogIsAnGenericSyslog(const std::string& path);
// Unix seconds of a line that starts "Dec 13 08:00:00", read as UTC in
// `year` (0: this year); 0 when it does not start so.
std::int64_t parseLogToUnixTimestamp(const std::string& line, int year);

// Copies a regular file (never through a link) into a new file of mode 0640,
// group adm (root's group where adm cannot be given), replacing the file at dest.
[[nodiscard]] futils::Result<> CopyAsLog(const std::string& source, const std::string& dest);
// Creates an empty file of mode 0640, group adm; fails when anything is there.
[[nodiscard]] futils::Result<> CreateAsLog(const std::string& path);
// Empties a regular file in place; a link is refused.
[[nodiscard]] futils::Result<> TruncateNoFollow(const std::string& path);

// Renames a regular file (never a link) to "<path>.rotating-<now>" in its
// own directory, a free name (".<n>" added when taken); the new name.
[[nodiscard]] futils::Result<std::string> MoveAside(const std::string& path, std::int64_t now);
// Puts a moved file back at `path` unless a writer has created a new one
// there meanwhile; true when it did.
bool PutBack(const std::string& moved, const std::string& path);
// Waits until no process (this one included) holds the file open, at most
// `limit`; the ids of those that still do (empty when none).
std::vector<int> WaitUntilClosed(const std::string& path, std::chrono::milliseconds limit);

}  // namespace LogRotate
