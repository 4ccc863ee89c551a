// Safety copies of the configuration: daily snapshots of the live nginx
// tree with the site database and its SQL dump (listed, restored whole or
// database only), and the instant copy of the site database taken every
// five minutes, from which a database that fails its integrity check is
// rebuilt. Everything works on fixed paths under the root prefix; no lock
// of its own (the scheduler and the routes run one at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/result.h"

namespace NginxBackup {

inline constexpr const char* kSnapshotDir = "/home/zelmar/nginx/backups/snapshots";
inline constexpr const char* kInstantDir = "/home/zelmar/nginx/InstantBackup";
inline constexpr const char* kInstantFile = "/home/zelmar/nginx/InstantBackup/nginx.sqlite";
inline constexpr const char* kRestoreDumps = "/home/zelmar/nginx/restore/dumps";
inline constexpr const char* kRestoreProgress = "nginx.backup.restore.progress";
inline constexpr const char* kRestoreProgressLog = "nginx.backup.restore.progress.log";

struct BackupRecords {
  std::string Filename;
  std::int64_t Filetime = 0;
  std::int64_t FileSize = 0;
};

struct BackupList {
  bool Status = true;
  bool Error = false;
  std::vector<BackupRecords> List;  // newest first
};

// The daily snapshot: <unix seconds>.tgz in the snapshot directory, unless
// nginx is off, the newest snapshot is under 10 minutes old or the
// directory cannot be brought under its cap.
void BackupWholeConf();
// The database part of a snapshot under `root`.
[[nodiscard]] futils::Result<> BackupDatabase(const std::string& root);
// Removes the oldest files until the directory is at most `cap_mb` minus
// 100 MB; only a failed walk is an error.
[[nodiscard]] futils::Result<> dirSizeClean(const std::string& dir, std::int64_t cap_mb);
BackupList BackupConfList();

// Whole restore of the snapshot `name` (tree, database, dump); progress in
// kRestoreProgress. An archive holding anything else is refused.
void Restore(const std::string& name);
// The database of the snapshot `name` alone.
void RestoreDB(const std::string& name);

// Every five minutes: a new instant copy when the database changed, a
// rebuild from the copy when the database fails its integrity check.
void InstantBackup();
void InstantDBBackup();
[[nodiscard]] futils::Result<> InstantDBRestore();
[[nodiscard]] futils::Result<> checkSourceDB();
[[nodiscard]] futils::Result<> RestoreSQLiteDB(const std::string& dump);
[[nodiscard]] futils::Result<> dumpSQLiteDB(const std::string& database, const std::string& out);
// Modification time in Unix nanoseconds; 0 when the file cannot be examined.
std::int64_t getModifyTime(const std::string& path);

// Whether a member name of a snapshot archive may be restored: the tree
// "etc/nginx/", the database and its dump, and the directories above them.
bool AllowedMember(std::string_view name);

}  // namespace NginxBackup
