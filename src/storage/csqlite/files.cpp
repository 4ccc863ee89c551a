#include "core/futils/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/dbpool.h"

namespace csqlite {

namespace {

std::string SysError(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// The file and the -wal/-shm files SQLite keeps beside it. A stale -wal
// left next to a new file would be replayed into it.
void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((path + suffix).c_str());
  }
}

// `name` of the dump's INSERT lines: the text as it stands between
// backticks, a backtick inside doubled.
std::string Backticked(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string SqlQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string DumpValue(const dbpool::Statement& st, int column) {
  switch (st.ColumnType(column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return SqlQuoted(std::to_string(st.Int64(column)));
    case SQLITE_FLOAT:
      return SqlQuoted(fmt::format("{}", st.Double(column)));
    case SQLITE_BLOB: {
      std::string out = "X'";
      for (const unsigned char c : st.Bytes(column)) out += fmt::format("{:02x}", c);
      out.push_back('\'');
      return out;
    }
    default:
      return SqlQuoted(st.Text(column));
  }
}

class DumpFile {
 public:
  explicit DumpFile(std::FILE* f) : f_(f) {}
  ~DumpFile() { std::fclose(f_); }
  futils::Result<> Line(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() ||
        std::fputc('\n', f_) == EOF) {
      return futils::Fail(std::strerror(errno));
    }
    return {};
  }

 private:
  std::FILE* f_;
};

futils::Result<> WriteDump(dbpool::Conn& conn, DumpFile& out) {
  if (auto r = out.Line("-- Schema"); !r) return r;
  {
    auto st = conn.Prepare("SELECT sql FROM sqlite_master WHERE type='table'");
    if (!st)
      return futils::Wrap("error querying database schema: " + st.error().text(), st.error());
    for (;;) {
      auto row = st->Step();
      if (!row)
        return futils::Wrap("error scanning schema row: " + row.error().text(), row.error());
      if (!*row) break;
      if (auto r = out.Line(st->Text(0) + ";"); !r) return r;
    }
  }
  if (auto r = out.Line(""); !r) return r;
  if (auto r = out.Line("-- Data"); !r) return r;

  std::vector<std::string> tables;
  {
    auto st = conn.Prepare("SELECT name FROM sqlite_master WHERE type='table'");
    if (!st) return futils::Wrap("error querying table names: " + st.error().text(), st.error());
    for (;;) {
      auto row = st->Step();
      if (!row)
        return futils::Wrap("error scanning table name: " + row.error().text(), row.error());
      if (!*row) break;
      tables.push_back(st->Text(0));
    }
  }
  for (const auto& table : tables) {
    // Names come from the file itself: quoted, so a damaged or odd name
    // cannot change the statement and no table is left out.
    auto st = conn.Prepare("SELECT * FROM " + QuoteIdentifier(table));
    if (!st) {
      return futils::Wrap(fmt::format("error querying table {}: {}", table, st.error().text()),
                          st.error());
    }
    const int columns = st->ColumnCount();
    const std::string head = "INSERT INTO " + Backticked(table) + " VALUES(";
    for (;;) {
      auto row = st->Step();
      if (!row) {
        return futils::Wrap(
            fmt::format("error scanning row for table {}: {}", table, row.error().text()),
            row.error());
      }
      if (!*row) break;
      std::string line = head;
      for (int c = 0; c < columns; ++c) {
        if (c > 0) line += ", ";
        line += DumpValue(*st, c);
      }
      line += ");";
      if (auto r = out.Line(line); !r) return r;
    }
  }
  return {};
}

// The end of a copy with SQLite's backup API: SQLITE_DONE, or the code
// that stopped it and its text.
struct Copied {
  int rc = SQLITE_OK;
  std::string error;
};

// Every page of `from` into `to` ("main" into "main"), `pages` at a time
// (-1: all at once); busy and locked steps are tried again.
Copied CopyPages(sqlite3* to, sqlite3* from, int pages) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return {sqlite3_errcode(to), sqlite3_errmsg(to)};
  int rc;
  while ((rc = sqlite3_backup_step(backup, pages)) == SQLITE_OK || rc == SQLITE_BUSY ||
         rc == SQLITE_LOCKED) {
    if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sqlite3_backup_finish(backup);
  return {rc, sqlite3_errstr(rc)};
}

// A consistent copy of the database open on `from` at `destination`,
// through a temporary file beside it and a rename; `source` names it in
// errors and gives the copy its mode and owner. Whatever was at
// `destination` goes with its -wal and -shm, so nothing of it is replayed
// into the copy.
futils::Result<> WriteCopy(sqlite3* from, const std::string& source,
                           const std::string& destination) {
  std::string tmp = destination + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return futils::Fail(SysError("create", tmp));
  struct stat st {};
  const mode_t mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 0660) : 0600;
  ::fchmod(fd, mode);
  if (::geteuid() == 0 && st.st_uid != 0) (void)::fchown(fd, st.st_uid, st.st_gid);
  ::close(fd);

  sqlite3* out = nullptr;
  auto fail = [&](const std::string& text) -> futils::Result<> {
    sqlite3_close_v2(out);
    RemoveDatabaseFiles(tmp);
    return futils::Fail(text);
  };
  if (sqlite3_open_v2(tmp.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail(fmt::format("backup of {} failed: {}", source, sqlite3_errmsg(out)));
  }
  const Copied copied = CopyPages(out, from, 256);
  if (copied.rc != SQLITE_DONE) {
    return fail(fmt::format("backup of {} failed: {}", source, copied.error));
  }
  // The copy keeps the WAL flag of its header; its own pages are all in the
  // file once this connection closes.
  if (sqlite3_close(out) != SQLITE_OK) {
    return fail(fmt::format("backup of {} failed: {}", source, sqlite3_errmsg(out)));
  }
  out = nullptr;
  // No connection is open on the new file: syncing it through a descriptor
  // of our own drops no lock.
  const int sync = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (sync >= 0) {
    ::fsync(sync);
    ::close(sync);
  }
  (void)ClosePathPools(destination);
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((destination + suffix).c_str());
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    const std::string text = SysError("rename", tmp);
    RemoveDatabaseFiles(tmp);
    return futils::Fail(text);
  }
  return {};
}

// `source` opened for reading only. Without a write-ahead log beside it the
// file is opened immutable, and SQLite takes no lock on it at all: a plain
// read of the same file elsewhere (a checksum of the backup copy) cannot
// drop one.
sqlite3* OpenSource(const std::string& source, std::string& error) {
  struct stat wal {};
  const bool has_wal = ::stat((source + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  std::string name = source;
  int flags = SQLITE_OPEN_READONLY;
  if (!has_wal) {
    name = "file:";
    for (const char c : source) {
      if (c == '%' || c == '?' || c == '#') {
        name += fmt::format("%{:02x}", static_cast<unsigned char>(c));
      } else {
        name.push_back(c);
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  // Read once here, so that a source that is no database fails as the
  // source and is never taken for damage of the target.
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace

futils::Result<> BackupDatabaseSQL(const std::string& source, const std::string& destination) {
  // Handles still pooled for an earlier destination would keep writing into
  // the deleted file: they go first.
  (void)ClosePathPools(destination);
  if (futils::FileExists(destination)) RemoveDatabaseFiles(destination);

  auto src = GetPooledReadOnly(source);
  if (!src) {
    return futils::Wrap(fmt::format("{} Error opening source database:{}",
                                    futils::GetCalleRuntime(), src.error().text()),
                        src.error());
  }
  const std::vector<std::string> tables = ListTables(**src);

  (void)dbpool::CreateDatabaseFile(destination);
  auto dst = GetPooled(destination);
  if (!dst) {
    return futils::Wrap(fmt::format("{} Error opening destination database: {}",
                                    futils::GetCalleRuntime(), dst.error().text()),
                        dst.error());
  }
  (void)dbpool::SetDatabaseFileOwner(destination);

  futils::Result<> result;
  for (const auto& table : tables) {
    auto schema = getTableSchema(**src, table);
    if (!schema) {
      result = futils::Wrap(
          fmt::format("error retrieving schema for table {}: {}", table, schema.error().text()),
          schema.error());
      break;
    }
    // The creating statement is SQLite's own text from sqlite_master, run
    // as one statement only.
    if (auto r = (*dst)->Exec(*schema); !r) {
      result = futils::Wrap(
          fmt::format("error creating table {} in destination: {}", table, r.error().text()),
          r.error());
      break;
    }
    if (auto r = copyTableData(source, destination, table); !r) {
      result = futils::Wrap(fmt::format("{} error copying data for table {}: {}",
                                        futils::GetCalleRuntime(), table, r.error().text()),
                            r.error());
      break;
    }
  }
  // Closing the destination's connections folds its -wal into the file, so
  // the rescued file is whole on its own when the caller moves it.
  (void)ClosePathPools(destination);
  return result;
}

futils::Result<> copyTableData(const std::string& source, const std::string& destination,
                               std::string_view table) {
  auto src = GetPooledReadOnly(source);
  if (!src) {
    return futils::Wrap(fmt::format("{} error opening source database: {}",
                                    futils::GetCalleRuntime(), src.error().text()),
                        src.error());
  }
  auto dst = GetPooled(destination);
  if (!dst) {
    return futils::Wrap(fmt::format("{} error opening destination database: {}",
                                    futils::GetCalleRuntime(), dst.error().text()),
                        dst.error());
  }
  // ATTACH belongs to one connection: the three statements share it.
  auto conn = (*src)->Acquire();
  if (!conn) {
    return futils::Wrap(fmt::format("{} error opening source database: {}",
                                    futils::GetCalleRuntime(), conn.error().text()),
                        conn.error());
  }
  if (auto r = conn->Exec("ATTACH DATABASE ? AS backup", destination); !r) {
    return futils::Wrap(fmt::format("{} error attaching destination database: {}",
                                    futils::GetCalleRuntime(), r.error().text()),
                        r.error());
  }
  const std::string name = QuoteIdentifier(table);
  futils::Result<> result = conn->Exec("INSERT INTO backup." + name + " SELECT * FROM " + name);
  if (!result) {
    result = futils::Wrap(fmt::format("{} error copying data for table {}: {}",
                                      futils::GetCalleRuntime(), table, result.error().text()),
                          result.error());
  }
  if (auto r = conn->Exec("DETACH DATABASE backup"); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
  return result;
}

futils::Result<> CheckAnRepairDB(const std::string& path) {
  auto db = GetPooled(path);
  if (!db) {
    return futils::Wrap(
        fmt::format("{} failed to open database: {}", futils::GetCalleRuntime(), db.error().text()),
        db.error());
  }
  if (auto r = (*db)->Exec("VACUUM"); !r) {
    return futils::Wrap(
        fmt::format("{} VACUUM failed: {}", futils::GetCalleRuntime(), r.error().text()),
        r.error());
  }
  if (auto r = (*db)->Exec("REINDEX"); !r) {
    return futils::Wrap(
        fmt::format("{} REINDEX failed: {}", futils::GetCalleRuntime(), r.error().text()),
        r.error());
  }
  return {};
}

futils::Result<> DumpSQLITEDatabase(const std::string& source, const std::string& dump_file) {
  auto db = GetPooledReadOnly(source);
  if (!db) return futils::Wrap("error opening database: " + db.error().text(), db.error());
  // The dump holds what the database holds: the same 0660 as the file.
  const int fd = ::open(dump_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return futils::Fail("error creating dump file: " + SysError("open", dump_file));
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return futils::Fail("error creating dump file: " + SysError("open", dump_file));
  }
  DumpFile out(f);
  // One connection: every query sees the same file.
  auto conn = (*db)->Acquire();
  if (!conn) return futils::Wrap("error opening database: " + conn.error().text(), conn.error());
  return WriteDump(*conn, out);
}

futils::Result<> BackupDatabaseFile(const std::string& source, const std::string& destination) {
  auto db = GetPooledReadOnly(source);
  if (!db) return futils::Wrap("error opening database: " + db.error().text(), db.error());
  auto conn = (*db)->Acquire();
  if (!conn) return futils::Wrap("error opening database: " + conn.error().text(), conn.error());
  return WriteCopy(conn->raw(), source, destination);
}

futils::Result<> RestoreDatabaseFile(const std::string& source, const std::string& target) {
  std::string error;
  sqlite3* from = OpenSource(source, error);
  if (from == nullptr) return futils::Fail(fmt::format("restore of {} failed: {}", target, error));
  (void)dbpool::CreateDatabaseFile(target);
  sqlite3* to = nullptr;
  Copied copied;
  copied.rc = sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
  if (copied.rc == SQLITE_OK) {
    sqlite3_busy_timeout(to, 5000);
    // All pages in one step: one write transaction, so the other clients
    // see the old content or the new one, never a mix.
    copied = CopyPages(to, from, -1);
  } else {
    copied.error = to != nullptr ? sqlite3_errmsg(to) : sqlite3_errstr(copied.rc);
  }
  sqlite3_close_v2(to);

  futils::Result<> result;
  if (copied.rc == SQLITE_NOTADB || copied.rc == SQLITE_CORRUPT) {
    // Too damaged for SQLite to write into: the file is replaced whole,
    // its -wal and -shm removed. Sound only while no connection of ours is
    // open on it; the pooled ones are closed first.
    (void)ClosePathPools(target);
    if (dbpool::OpenInProcess(target)) {
      result = futils::Fail(
          fmt::format("restore of {} failed: {}; the file is still open", target, copied.error));
    } else {
      result = WriteCopy(from, source, target);
    }
  } else if (copied.rc != SQLITE_DONE) {
    result = futils::Fail(fmt::format("restore of {} failed: {}", target, copied.error));
  }
  sqlite3_close_v2(from);
  return result;
}

}  // namespace csqlite
