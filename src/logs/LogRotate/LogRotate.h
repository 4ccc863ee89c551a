// Log rotation: the rotation settings and, on them, the hourly pass that keeps
// the proxy's logs within bounds, the archiver that turns one log into a
// dated gzip archive, and the copy of the archives to a network share. The
// scheduler calls ScanPeriod hourly and CleanNginxLogsSchedule daily; the
// command line "-rotate" runs ScanPeriod once.
#pragma once

#include <cstdint>
#include <string>

#include "core/futils/result.h"

namespace LogRotate {

// Every setting of rotation and archiving, with its defaults applied.
struct BackupSettings {
  std::int64_t SquidRotateOnlySchedule = 0;
  std::string LogRotatePath;
  std::string BackupMaxDaysDir;
  std::int64_t LogsRotateDefaultSizeRotation = 0;
  std::int64_t BackupMaxDays = 0;
  std::string LogRotateH;
  std::string LogRotateM;
  std::int64_t BackupSquidLogsUseNas = 0;
  std::string BackupSquidLogsNASFolder2;
  std::string NasMountPoint;
  std::int64_t SquidLogRotateFreq = 0;
  std::int64_t BackupSquidLogsNASRetry = 0;
  std::int64_t LegalLogZelmarClient = 0;
  std::int64_t UseAutomount = 0;
  std::string SquidRotateAutomountRes;
  std::string SquidRotateAutomountFolder;
  std::int64_t Enablehacluster = 0;
  std::int64_t HaClusterRemoveLogsEnabled = 0;
  std::int64_t SQUIDEnable = 0;
};

// Reads the settings of the moment; nothing is cached. Writes back the
// defaults of the work directory, the archive root and SquidLogsExceptions
// when they are short or empty.
BackupSettings LoadSettings();

// Moves path to path.1 once it reaches limit_mb whole megabytes, after
// shifting the older copies up and dropping copy number keep. True when the
// file was moved. A symbolic link is never moved.
bool RotateFileNumbered(const std::string& path, std::int64_t limit_mb, std::int64_t keep);

// --- the pass ------------------------------------------------------------------
// ScanPeriod and CleanNginxLogsSchedule are entries: each takes the archiver
// lock (in-process and the lock file Root("/run/reverse-proxy.logrotate.lock"),
// so a command-line rotation waits for the daemon's and the reverse) for its
// whole run. The functions they call take no lock. Symbolic links under
// "/var/log/nginx" are never moved, archived or truncated.

// The hourly pass: own log, numbered copies, fixed logs, empty per-site
// directories, size rotation of access logs, then the clean-ups.
void ScanPeriod();
// The daily job: archives every per-site access log whatever its size.
void CleanNginxLogsSchedule();
// Archives per-site access logs above NginxMaxLogFileSize MB (300 when unset).
void CleanLogsEmergency();
// Empties "/var/log/reverse-proxy.log" above the size limit.
void RotateMe();
// Deletes realtime and response-time logs above 50 MB.
void CleanNginxRealtime();
// Deletes uploads older than 2 hours and PageSpeed logs older than a day.
void CleanUploads();

// --- archiving -----------------------------------------------------------------

// Copies `path` to a working copy, compresses it into the date directory of
// the archive root, empties `path` and removes the working copy. Outcomes go
// to the log, syslog ("logrotate"), notifications and "squid.legal.progress".
void SystemLogRotate(const std::string& path);
// The archive root of this run: the automount folder, the mounted share
// folder or BackupMaxDaysDir.
[[nodiscard]] futils::Result<std::string> GetBackupMaxDaysDir(const BackupSettings& settings);
[[nodiscard]] futils::Result<std::string> getAutomountPath(const BackupSettings& settings);
// Whether a line of /proc/mounts holds the path text.
bool ifDirMounted(const std::string& path);
// Releases the share mount after an archive was written on it.
void CleanBackupMaxDaysDir(const BackupSettings& settings);

// --- network share ------------------------------------------------------------

// Mounts the share on the mount point and checks that it can be written; the
// share stays mounted on success.
[[nodiscard]] futils::Result<> MountTONas();
// "<mount point>/<fqdn>/snapshots", or with BackupZelmarBackNASFolder2 between.
std::string sharedStorageDir();
// Moves the local archive tree onto the share, file by file.
void MoveToNas();

}  // namespace LogRotate
