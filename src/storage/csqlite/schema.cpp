/*
 * Opens and closes pooled database handles by passing calls on to dbpool, and gives the rest of
 * the program its checks and small changes on table structure. Names that go into statement text
 * are either matched against a strict pattern or quoted, because SQL cannot bind an identifier as
 * a parameter. Adding a column starts with a lookup in the table's column list and runs ALTER
 * TABLE when the lookup does not find it. Some functions hand errors back as a Result, while
 * others log them or reduce them to a plain false, zero or empty list.
 */
#include <fmt/format.h>
#include <re2/re2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/csqlite/csqlite.h"

namespace csqlite {

namespace {

futils::Error InvalidName(std::string_view what, std::string_view name) {
  return futils::Fail(fmt::format("invalid {} name: {}", what, name));
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// ALTER TABLE `t` ADD c <definition>, after both names were checked.
futils::Result<> AddColumn(dbpool::Handle& db, std::string_view table, std::string_view column,
                           std::string_view definition) {
  // Both names are pasted into the statement, so they must pass the pattern first. The definition
  // is not checked here: callers pass fixed text, and it needs a non-null default, since SQLite
  // refuses to add a NOT NULL column without one.
  if (!IsIdentifier(table)) return InvalidName("table", table);
  if (!IsIdentifier(column)) return InvalidName("column", column);
  return db.Exec(fmt::format("{} `{}` ADD {} {}", "ALTER TABLE", table, column, definition));
}

}  // namespace

futils::Result<dbpool::HandlePtr> GetPooled(std::string_view path) { return dbpool::Get(path); }
futils::Result<dbpool::HandlePtr> GetPooledReadOnly(std::string_view path) {
  return dbpool::GetReadOnly(path);
}
futils::Result<> ClosePool(std::string_view key) { return dbpool::Close(key); }
void CloseAllPools() { dbpool::CloseAll(); }
int RefreshAllReadOnly() { return dbpool::CloseAllReadOnly(); }
int ClosePathPools(std::string_view path) { return dbpool::ClosePath(path); }

// Accepts ASCII letters, digits and underscores, with no digit in front: "user_2" passes, while
// "2user", "my-table" and the empty string fail. The pattern is compiled once, on the first call.
bool IsIdentifier(std::string_view name) {
  static const RE2 kIdentifier("^[A-Za-z_][A-Za-z0-9_]*$");
  return RE2::FullMatch(name, kIdentifier);
}

// Takes names the strict pattern would refuse, such as those read from a database file. An inner
// double quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A table that does not exist gives no rows from table_info, so the answer is false and not an
// error.
futils::Result<bool> FieldExists(dbpool::Handle& db, std::string_view table,
                                 std::string_view column) {
  if (!IsIdentifier(table)) return InvalidName("table", table);
  auto st = db.Prepare(fmt::format("PRAGMA table_info(`{}`)", table));
  if (!st) return st.error();
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return false;
    // Column 1 of table_info holds the column name. Case is ignored, as SQLite does for column
    // names, and the lengths are compared first so that a mere prefix does not match.
    const std::string name = st->Text(1);
    if (name.size() == column.size() &&
        ::strncasecmp(name.data(), column.data(), column.size()) == 0) {
      return true;
    }
  }
}

// A failed lookup also counts as "not there", so the callers below go on to ALTER TABLE and log
// its error.
bool FieldExist(dbpool::Handle& db, std::string_view table, std::string_view column) {
  auto found = FieldExists(db, table, column);
  return found && *found;
}

void FieldExistCreateINT(dbpool::Handle& db, std::string_view table, std::string_view column) {
  if (FieldExist(db, table, column)) return;
  auto r = AddColumn(db, table, column, "INTEGER NOT NULL DEFAULT 0");
  // Another connection may add the column between the lookup and the ALTER; the column is then in
  // place, so that error is not logged.
  if (!r && !Contains(r.error().text(), "duplicate column name")) {
    rplog::Error("{}: Error adding column {} to table {}: {}", futils::GetCalleRuntime(), column,
                 table, r.error().text());
  }
}

void FieldExistCreateINTDef1(dbpool::Handle& db, std::string_view table, std::string_view column) {
  if (FieldExist(db, table, column)) return;
  if (auto r = AddColumn(db, table, column, "INTEGER NOT NULL DEFAULT 1"); !r) {
    rplog::Error("{} Error adding column {} to table {}: {}", futils::GetCalleRuntime(), column,
                 table, r.error().text());
  }
}

void FieldExistCreateTEXT(dbpool::Handle& db, std::string_view table, std::string_view column) {
  if (FieldExist(db, table, column)) return;
  if (auto r = AddColumn(db, table, column, "TEXT NOT NULL DEFAULT ''"); !r) {
    rplog::Error("{}: Error adding column {} to table: {}", futils::GetCalleRuntime(), column,
                 r.error().text());
  }
}

std::string GetDriverName(const dbpool::Handle&) { return "sqlite"; }

std::string GetDriverName(const pgpool::Handle&) { return "postgresql"; }

bool IsWalMode(dbpool::Handle& db) {
  auto mode = [&]() -> futils::Result<std::string> {
    auto st = db.Prepare("PRAGMA journal_mode;");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return futils::Fail("no rows in result set");
    return st->Text(0);
  }();
  if (!mode) {
    rplog::Error("{}  {}", futils::GetCalleRuntime(), mode.error().text());
    return false;
  }
  return ::strcasecmp(mode->c_str(), "wal") == 0;
}

void ConfigureDBPool(dbpool::Handle& db) {
  db.SetMaxOpenConns(25);
  db.SetMaxIdleConns(25);
  db.SetConnMaxLifetime(std::chrono::seconds(300));
  // WAL mode is stored in the database file and outlives the connection, so a database already
  // using it is left as it is.
  if (GetDriverName(db) != "sqlite" || IsWalMode(db)) return;
  auto r = [&]() -> futils::Result<> {
    auto conn = db.Acquire();
    if (!conn) return conn.error();
    return conn->ExecScript("PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;");
  }();
  // A database opened for reading only cannot switch its journal mode; that refusal is expected
  // and stays out of the log.
  if (!r && !Contains(r.error().text(), "a readonly database")) {
    rplog::Error("{} Error setting journal_mode to WAL: {}", futils::GetCalleRuntime(),
                 r.error().text());
  }
}

void ConfigureDBPool(pgpool::Handle& db) {
  db.SetMaxOpenConns(25);
  db.SetMaxIdleConns(25);
  db.SetConnMaxLifetime(std::chrono::seconds(300));
}

// Zero means either an empty table or a failed count; only the log tells them apart.
std::int64_t CountRows(dbpool::Handle& db, std::string_view table) {
  auto count = [&]() -> futils::Result<std::int64_t> {
    if (!IsIdentifier(table)) return InvalidName("table", table);
    auto st = db.Prepare(fmt::format("SELECT COUNT(*) FROM `{}`", table));
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return futils::Fail("no rows in result set");
    return st->Int64(0);
  }();
  if (!count) {
    rplog::Error("{}: Error Count rows {} to table: {}", futils::GetCalleRuntime(), table,
                 count.error().text());
    return 0;
  }
  return *count;
}

futils::Result<> CheckDatabaseIntegrity(dbpool::Handle& db) {
  auto st = db.Prepare("PRAGMA integrity_check;");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return futils::Fail("no rows in result set");
  // A sound database gives the single row "ok". Otherwise each row describes a problem, and the
  // first one goes into the error.
  const std::string result = st->Text(0);
  if (result == "ok") return {};
  return futils::Fail("database integrity check failed: " + result);
}

// Leaves out sqlite_sequence, which SQLite creates itself for AUTOINCREMENT tables and does not
// let a CREATE TABLE make. An error midway drops the names read so far, so callers get a full list
// or an empty one.
std::vector<std::string> ListTables(dbpool::Handle& db) {
  std::vector<std::string> tables;
  auto st =
      db.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name!='sqlite_sequence'");
  if (!st) return {};
  for (;;) {
    auto row = st->Step();
    if (!row) return {};
    if (!*row) return tables;
    tables.push_back(st->Text(0));
  }
}

// The name is bound as a value here, so it needs neither check nor quoting, but it must match the
// stored name in case too.
futils::Result<std::string> getTableSchema(dbpool::Handle& db, std::string_view table) {
  auto sql = [&]() -> futils::Result<std::string> {
    auto st = db.Prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
    if (!st) return st.error();
    if (auto b = st->Bind(1, table); !b) return b.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return futils::Fail("no rows in result set");
    return st->Text(0);
  }();
  if (!sql) {
    return futils::Wrap(
        fmt::format("failed to get schema for table {}: {}", table, sql.error().text()),
        sql.error());
  }
  return sql;
}

}  // namespace csqlite
