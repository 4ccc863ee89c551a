// A handle on one SQLite database file: a small pool of connections shared
// by every thread, and the RAII pieces used on it (a leased connection, a
// prepared statement, a transaction). Values always travel as bound
// parameters, never as SQL text:
//   auto st = handle->Prepare("SELECT name FROM sites WHERE id=?");
//   if (st && st->Bind(1, id) && *st->Step()) name = st->Text(0);
// The process-wide table of handles is in dbpool.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/futils/result.h"
#include "storage/dbpool/poolcore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dbpool {

// "database is closed": the answer of every use of a handle after Close.
inline constexpr std::string_view kClosedError = "database is closed";

// Statements a connection keeps prepared for PrepareCached.
inline constexpr std::size_t kCachedStatements = 64;

// Bytes bound as a BLOB (a std::string_view binds as TEXT).
struct Blob {
  std::string_view bytes;
};

class Handle;

namespace internal {
class Connection;
// One connection taken from a handle. Shared by a Conn and the statements
// made on it; the connection goes back to the handle when the last of them
// is gone, and is closed then if the handle was closed meanwhile.
class Lease;
// A statement kept prepared on its connection, free while no Statement
// holds it.
struct CachedStatement;
}  // namespace internal

// A prepared statement. Parameters count from 1, columns from 0, as in
// SQLite. The statement keeps its connection leased until it is destroyed.
// One from PrepareCached goes back to its connection's cache, reset and
// with its bindings cleared, instead of being finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] futils::Result<> Bind(int index, std::int64_t value);
  [[nodiscard]] futils::Result<> Bind(int index, int value) {
    return Bind(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] futils::Result<> Bind(int index, double value);
  [[nodiscard]] futils::Result<> Bind(int index, std::string_view value);
  [[nodiscard]] futils::Result<> Bind(int index, const std::string& value) {
    return Bind(index, std::string_view(value));
  }
  [[nodiscard]] futils::Result<> Bind(int index, const char* value) {
    return Bind(index, std::string_view(value));
  }
  [[nodiscard]] futils::Result<> Bind(int index, std::nullptr_t);
  [[nodiscard]] futils::Result<> Bind(int index, Blob value);
  template <typename T>
  [[nodiscard]] futils::Result<> Bind(int index, const std::optional<T>& value) {
    if (!value) return Bind(index, nullptr);
    return Bind(index, *value);
  }

  // Binds a named parameter, written with its prefix (":id", "@id", "$id").
  template <typename T>
  [[nodiscard]] futils::Result<> BindNamed(std::string_view name, const T& value) {
    auto index = ParameterIndex(name);
    if (!index) return index.error();
    return Bind(*index, value);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... A>
  [[nodiscard]] futils::Result<> BindAll(const A&... args) {
    futils::Result<> r;
    int index = 0;
    ((r = r ? Bind(++index, args) : r), ...);
    return r;
  }

  // True when a row is ready to read, false when the statement is done.
  [[nodiscard]] futils::Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] futils::Result<> Run();
  // Ready to run again with new values: resets and clears the bindings.
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int ColumnType(int column) const;
  bool IsNull(int column) const;
  std::int64_t Int64(int column) const;
  // An integer column read strictly, as the web console's own reader does:
  // NULL and text that is not a whole number fail the row ("converting NULL
  // to int64 is unsupported", "converting \"x\" to int64: invalid syntax").
  [[nodiscard]] futils::Result<std::int64_t> StrictInt64(int column) const;
  double Double(int column) const;
  // TEXT as stored; other types in SQLite's text form; "" for NULL.
  std::string Text(int column) const;
  std::string Bytes(int column) const;

 private:
  friend class Conn;
  Statement(std::shared_ptr<internal::Lease> lease, sqlite3_stmt* stmt,
            internal::CachedStatement* cached = nullptr);
  futils::Result<int> ParameterIndex(std::string_view name) const;
  futils::Result<> Check(int rc) const;
  // Finalizes the statement, or hands a cached one back to its connection.
  void Release();

  std::shared_ptr<internal::Lease> lease_;
  sqlite3_stmt* stmt_ = nullptr;
  internal::CachedStatement* cached_ = nullptr;
};

class Tx;

// A connection leased from a handle: statements run on it one after the
// other on the same SQLite connection (what ATTACH, temporary tables and
// transactions need). Goes back to the handle when the last copy and the
// last statement made on it are gone.
class Conn {
 public:
  // Exactly one statement; a second one in the text is refused.
  [[nodiscard]] futils::Result<Statement> Prepare(std::string_view sql);
  // Prepare, but the statement is compiled once per connection and reused
  // by the next call with the same text (kCachedStatements texts at most per
  // connection; beyond them, and while the cached one is in use, a
  // statement of its own). For fixed SQL texts run again and again.
  [[nodiscard]] futils::Result<Statement> PrepareCached(std::string_view sql);

  // Prepares, binds the arguments to 1, 2, ... and runs to the end.
  template <typename... A>
  [[nodiscard]] futils::Result<> Exec(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st.error();
    if (auto r = st->BindAll(args...); !r) return r;
    return st->Run();
  }

  // Runs a fixed text of several statements. Only for literal SQL of our
  // own: nothing from outside may reach it.
  [[nodiscard]] futils::Result<> ExecScript(const char* sql);

  // BEGIN on this connection; the transaction rolls back unless committed.
  [[nodiscard]] futils::Result<Tx> Begin();

  sqlite3* raw() const;

 private:
  friend class Handle;
  explicit Conn(std::shared_ptr<internal::Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<internal::Lease> lease_;
};

// A transaction pinned to one connection. Rolls back when destroyed
// uncommitted.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Conn& conn() { return conn_; }
  [[nodiscard]] futils::Result<> Commit();
  [[nodiscard]] futils::Result<> Rollback();

 private:
  friend class Conn;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Conn conn_;
  bool open_ = true;
};

// A pool of connections to one database file, safe for use by any thread.
// Connections open with the file's path, read-write, creating the file,
// with the handle's journal mode and busy timeout. Limits and statistics
// are those of PoolCore.
class Handle : public std::enable_shared_from_this<Handle>, public PoolCore {
 public:
  // Parses "<file>[?_journal_mode=WAL&_busy_timeout=5000...]" and opens
  // nothing yet: the first lease (or Ping) opens the first connection.
  // Other parameters (such as "mode=ro") are ignored.
  [[nodiscard]] static futils::Result<std::shared_ptr<Handle>> Open(
      std::string_view connection_string);

  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // An idle connection, or a new one; waits while the open limit is reached.
  [[nodiscard]] futils::Result<Conn> Acquire();
  // Takes a connection (opening one when none is idle) and gives it back.
  [[nodiscard]] futils::Result<> Ping();
  // A statement on a connection of its own, leased until it is destroyed.
  [[nodiscard]] futils::Result<Statement> Prepare(std::string_view sql);
  // The same through the connection's statement cache (Conn::PrepareCached).
  [[nodiscard]] futils::Result<Statement> PrepareCached(std::string_view sql);
  template <typename... A>
  [[nodiscard]] futils::Result<> Exec(std::string_view sql, const A&... args) {
    auto conn = Acquire();
    if (!conn) return conn.error();
    return conn->Exec(sql, args...);
  }
  [[nodiscard]] futils::Result<Tx> Begin();

  // Closes idle connections at once and leased ones when they come back;
  // every later use answers kClosedError.
  futils::Result<> Close();

  const std::string& file() const { return file_; }

 private:
  friend class LeaseOf<Handle, internal::Connection>;
  Handle() : PoolCore(kClosedError) {}
  void Release(std::unique_ptr<internal::Connection> conn);

  std::string file_;
  std::string journal_mode_;  // empty: SQLite's default
  int busy_timeout_ms_ = 5000;
};

}  // namespace dbpool
