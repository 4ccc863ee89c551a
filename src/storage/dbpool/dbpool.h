// The process-wide pool of SQLite handles, keyed by database path: the
// writer handle under the path, the reader handle under the path followed by
// "?mode=ro". Handles are shared and reference-counted: callers never close
// one, and a handle removed from the pool is closed 30 seconds later, its
// busy connections only when their last user gives them back.
// The rest of the daemon reaches it through csqlite and SqliteConns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "storage/dbpool/handle.h"

namespace dbpool {

using HandlePtr = std::shared_ptr<Handle>;

inline constexpr std::string_view kReadOnlySuffix = "?mode=ro";
// Grace before a removed handle is closed, for statements still running.
inline constexpr std::chrono::seconds kCloseDelay{30};

// The writer handle of `key` (any key, also a reader key), made at first
// use and pinged on every request; a handle that fails its ping is replaced.
// Errors: "dbpool: failed to open <key>: ..." / "dbpool: failed to ping <key>: ...".
[[nodiscard]] futils::Result<HandlePtr> Get(std::string_view key);

// The reader handle of `path`; falls back to the writer handle with a
// warning when it cannot be made.
[[nodiscard]] futils::Result<HandlePtr> GetReadOnly(std::string_view path);

// Removes the handle of `key` and closes it after kCloseDelay. Never fails;
// an unknown key changes nothing.
futils::Result<> Close(std::string_view key);

// Closes every handle at once (orderly stop) and empties the pool.
void CloseAll();

// The orderly stop, last of all: ends the thread that closes removed
// handles after their grace. Those still in their grace, and those removed
// later, then close with the process.
void StopCloser();

// Removes every reader handle (closed after kCloseDelay); answers how many.
int CloseAllReadOnly();

// Removes both handles of the file `path` and closes them at once, for a
// caller about to delete or replace the file, together with the removed
// handles of that file still in their grace; connections in use close when
// they are given back. Answers how many handles were removed from the pool.
int ClosePath(std::string_view path);

// The string connections of `key` open from:
// ConnectionString("/a.db") == "/a.db?_journal_mode=WAL&_busy_timeout=5000".
std::string ConnectionString(std::string_view key);

// Database files hold keys and passwords (certificates.db): mode 0660,
// owner and group www-data. CreateDatabaseFile makes a missing file that
// way before SQLite first opens it (nothing when it exists);
// SetDatabaseFileOwner fixes an existing file and its -wal/-shm files.
// Neither ever opens an existing file: closing any descriptor of a file
// drops every POSIX lock the process holds on it, those of its SQLite
// connections too, and other clients then take themselves for the only
// one. A symbolic link is refused and left as it is.
futils::Result<> CreateDatabaseFile(const std::string& path);
futils::Result<> SetDatabaseFileOwner(const std::string& path);
// The same fix by path with another mode (owner www-data).
futils::Result<> SetFileOwnerAndMode(const std::string& path, mode_t mode);

// Whether any descriptor of this process is open on the file at `path`
// (any SQLite connection to it, pooled or not); also true when
// /proc/self/fd cannot be read. The file itself is not opened.
bool OpenInProcess(const std::string& path);

}  // namespace dbpool
