// Operations the owners of the SQLite databases run on pooled handles:
// column tests and additions for schema upgrades, handle limits, counts,
// the integrity check, table lists, the table-by-table rescue copy, VACUUM
// and REINDEX, the text dump, the file backup and the restore into a
// database in use. Also the only door to the pool (GetPooled, ...). None of
// them closes a pooled handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/dbpool/dbpool.h"
#include "storage/pgpool/handle.h"

namespace csqlite {

// ---- the pool
[[nodiscard]] futils::Result<dbpool::HandlePtr> GetPooled(std::string_view path);
[[nodiscard]] futils::Result<dbpool::HandlePtr> GetPooledReadOnly(std::string_view path);
futils::Result<> ClosePool(std::string_view key);
void CloseAllPools();
int RefreshAllReadOnly();
// Drops both handles of one file at once (before it is deleted or replaced).
int ClosePathPools(std::string_view path);

// ---- names put into SQL text
// True for names matching ^[A-Za-z_][A-Za-z0-9_]*$, the only table and
// column names pasted into statements.
bool IsIdentifier(std::string_view name);
// For names read from a database itself (a rescue must not lose a table
// for its name): QuoteIdentifier("a\"b") returns "\"a\"\"b\"".
std::string QuoteIdentifier(std::string_view name);

// ---- columns (schema upgrades)
// Whether `table` has `column` (case-insensitive); an error counts as not found.
[[nodiscard]] futils::Result<bool> FieldExists(dbpool::Handle& db, std::string_view table,
                                               std::string_view column);
bool FieldExist(dbpool::Handle& db, std::string_view table, std::string_view column);
// Add the column when missing (INTEGER NOT NULL DEFAULT 0 / DEFAULT 1 /
// TEXT NOT NULL DEFAULT ''); failures are logged.
void FieldExistCreateINT(dbpool::Handle& db, std::string_view table, std::string_view column);
void FieldExistCreateINTDef1(dbpool::Handle& db, std::string_view table, std::string_view column);
void FieldExistCreateTEXT(dbpool::Handle& db, std::string_view table, std::string_view column);

// ---- handle settings
// "sqlite" for a handle of this pool, "postgresql" for one of pgpool.
std::string GetDriverName(const dbpool::Handle& db);
std::string GetDriverName(const pgpool::Handle& db);
bool IsWalMode(dbpool::Handle& db);
// 25 open, 25 idle, 300 s lifetime for every user of the shared handle, and
// WAL with a 5 s busy timeout when the file is not in WAL mode yet.
void ConfigureDBPool(dbpool::Handle& db);
// The same limits on a shared PostgreSQL pool (the read-write pool of the
// statistics database); its idle time stays as it is.
void ConfigureDBPool(pgpool::Handle& db);

// ---- reading
std::int64_t CountRows(dbpool::Handle& db, std::string_view table);
[[nodiscard]] futils::Result<> CheckDatabaseIntegrity(dbpool::Handle& db);
// Tables in sqlite_master order, without sqlite_sequence; empty on any error.
std::vector<std::string> ListTables(dbpool::Handle& db);
[[nodiscard]] futils::Result<std::string> getTableSchema(dbpool::Handle& db,
                                                         std::string_view table);

// ---- files
// Table-by-table copy of `source` into a new file `destination` (the rescue
// of a damaged database); the first failing table ends it.
[[nodiscard]] futils::Result<> BackupDatabaseSQL(const std::string& source,
                                                 const std::string& destination);
[[nodiscard]] futils::Result<> copyTableData(const std::string& source,
                                             const std::string& destination,
                                             std::string_view table);
// VACUUM then REINDEX on the writer handle of `path`.
[[nodiscard]] futils::Result<> CheckAnRepairDB(const std::string& path);
// A text dump: "-- Schema", the CREATE statements, "-- Data", one INSERT a row.
[[nodiscard]] futils::Result<> DumpSQLITEDatabase(const std::string& source,
                                                  const std::string& dump_file);
// A consistent copy of a live (WAL) database through SQLite's backup API,
// written to a temporary file beside `destination` and renamed over it.
// `destination` is a copy no client uses: a database that clients may hold
// open is restored with RestoreDatabaseFile.
[[nodiscard]] futils::Result<> BackupDatabaseFile(const std::string& source,
                                                  const std::string& destination);
// Puts the content of the closed database file `source` into the database
// `target` that clients may hold open (ours and other processes'), through
// SQLite's backup API in one transaction: the file stays, every connection
// keeps its locks and reads the new content. Only a target too damaged for
// SQLite to write into ("file is not a database") is replaced whole, with
// its -wal and -shm removed, and only when no connection of this process is
// left open on it. A missing target is created (CreateDatabaseFile).
// Errors: "restore of <target> failed: <reason>".
[[nodiscard]] futils::Result<> RestoreDatabaseFile(const std::string& source,
                                                   const std::string& target);

}  // namespace csqlite
