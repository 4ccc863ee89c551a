// The schema of the site database "/home/zelmar/SQLITE/nginx.db" and its
// health: the start-up pass runs FixTables, the scheduler BackupDatabase
// every 15 minutes. Neither takes a lock; both work through the shared
// SQLite pool while other tasks use the file, and drop its pooled handles
// whenever they replace the file.
#pragma once

#include <string>

namespace nginxsites {

inline constexpr const char* kNginxDatabase = "/home/zelmar/SQLITE/nginx.db";
inline constexpr const char* kNginxBackup = "/home/zelmar/SQLITE/nginx.db.BAK";

// Backs the database up (or restores it), switches it to WAL and creates
// every missing table, index and column; never drops or changes what is
// there, so it runs against any older database. Outcomes are logged.
void FixTables();

// A healthy database whose content changed is copied (SQLite backup API,
// temporary file, fsync, rename) to kNginxBackup. A damaged one is
// restored from that copy, else repaired with REINDEX and VACUUM, else
// rebuilt table by table. Outcomes are logged.
void BackupDatabase();

namespace internal {
// Exposed for tests: the repair steps of BackupDatabase on any file.
void repairCorruptDatabase(const std::string& database, const std::string& backup);
void recoverDatabaseTables(const std::string& database);
}  // namespace internal

}  // namespace nginxsites
