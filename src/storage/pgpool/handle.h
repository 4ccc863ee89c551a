// A handle on the PostgreSQL statistics database: a pool of connections
// shared by every thread, with the limits of the daemon's pools (open, idle,
// lifetime, idle time). Values always travel as bound parameters:
//   auto rows = handle->Query("SELECT id FROM useragents WHERE zmd5=$1", key);
//   if (rows && !rows->empty()) id = rows->Int64(0, 0);
// The process-wide table of handles is in pgpool.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"
#include "storage/dbpool/poolcore.h"

namespace pgpool {

// The answer of every use of a handle after Close.
inline constexpr std::string_view kClosedError = "sql: database is closed";
// Prefix of the error of a statement whose connection broke under it; the
// connection is dropped, and the caller may take a fresh handle and retry.
inline constexpr std::string_view kBadConnection = "driver: bad connection";
// A limited ping that found every connection in use until its limit.
inline constexpr std::string_view kNoConnection = "timed out waiting for a free connection";

using Limits = dbpool::Limits;

// A statement parameter as PostgreSQL receives it: its text form, or NULL.
using Value = std::optional<std::string>;

inline Value ToValue(std::string_view s) { return std::string(s); }
inline Value ToValue(const std::string& s) { return s; }
inline Value ToValue(const char* s) { return s == nullptr ? Value() : Value(s); }
inline Value ToValue(std::nullptr_t) { return std::nullopt; }
inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(bool b) { return std::string(b ? "true" : "false"); }
template <typename T>
requires std::is_integral_v<T> || std::is_floating_point_v<T> Value ToValue(T n) {
  return std::to_string(n);
}

// The rows of a query, every value in PostgreSQL's text form.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  bool IsNull(std::size_t row, std::size_t column) const;
  // "" for NULL or a cell out of range.
  std::string Text(std::size_t row, std::size_t column) const;
  // 0 for NULL, out of range or not an integer.
  std::int64_t Int64(std::size_t row, std::size_t column) const;
};

class Handle;

// Query and Exec over the QueryValues of `Self` (a Conn or a Handle).
template <typename Self>
class Queries {
 public:
  template <typename... A>
  [[nodiscard]] futils::Result<Rows> Query(const std::string& sql, const A&... args) {
    return static_cast<Self*>(this)->QueryValues(sql, {ToValue(args)...});
  }
  template <typename... A>
  [[nodiscard]] futils::Result<> Exec(const std::string& sql, const A&... args) {
    auto r = static_cast<Self*>(this)->QueryValues(sql, {ToValue(args)...});
    if (!r) return r.error();
    return {};
  }
};

namespace internal {
class Connection;
class Lease;
}  // namespace internal

// A connection leased from a handle: statements run one after the other on
// the same session (what BEGIN ... COMMIT and temporary tables need). Goes
// back to the handle when the last copy is gone; a session left inside a
// transaction is rolled back first.
class Conn : public Queries<Conn> {
 public:
  // Exactly one statement; $1, $2, ... take the values in order.
  [[nodiscard]] futils::Result<Rows> QueryValues(const std::string& sql,
                                                 const std::vector<Value>& params);

  // Streams `rows` into `table` with COPY FROM STDIN, one text per column
  // of `columns`, on this session: inside the caller's BEGIN ... COMMIT
  // when one is open. Names are the caller's own literals; texts must be
  // valid UTF-8.
  using CopyRow = std::array<std::string, 4>;
  [[nodiscard]] futils::Result<> CopyRows(const std::string& table, const CopyRow& columns,
                                          const std::vector<CopyRow>& rows);

 private:
  friend class Handle;
  explicit Conn(std::shared_ptr<internal::Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<internal::Lease> lease_;
};

// A pool of connections to one database, safe for use by any thread.
// Limits and statistics are those of dbpool::PoolCore.
class Handle : public std::enable_shared_from_this<Handle>,
               public dbpool::PoolCore,
               public Queries<Handle> {
 public:
  // Opens nothing yet: the first lease (or Ping) opens the first
  // connection, with the libpq connection string `conninfo`. `name` names
  // the pool in errors and logs.
  [[nodiscard]] static futils::Result<std::shared_ptr<Handle>> Open(std::string name,
                                                                    std::string conninfo);

  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // An idle connection, or a new one; waits while the open limit is reached.
  [[nodiscard]] futils::Result<Conn> Acquire();

  // Takes a connection (opening one when none is idle) and runs an empty
  // statement on it. With a limit, the wait for a free connection and for
  // the server's answer are bounded: a server that does not answer in time
  // fails the ping ("ping timed out after ...") and that connection is
  // dropped; a pool whose connections stay in use fails with kNoConnection.
  [[nodiscard]] futils::Result<> Ping(std::optional<std::chrono::milliseconds> limit = {});

  // One statement on a connection of its own.
  [[nodiscard]] futils::Result<Rows> QueryValues(const std::string& sql,
                                                 const std::vector<Value>& params);

  // Closes idle connections at once and leased ones when they come back;
  // every later use answers kClosedError.
  futils::Result<> Close();

  const std::string& name() const { return name_; }
  const std::string& conninfo() const { return conninfo_; }

 private:
  friend class dbpool::LeaseOf<Handle, internal::Connection>;
  Handle() : PoolCore(kClosedError) {}
  // Waits for a free slot until `deadline` when one is given.
  futils::Result<std::shared_ptr<internal::Lease>> Lease(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void Release(std::unique_ptr<internal::Connection> conn);

  std::string name_;
  std::string conninfo_;
};

using HandlePtr = std::shared_ptr<Handle>;

namespace internal {
// Ends the thread that enforces the handles' deadlines (pgpool::StopThreads).
void StopDeadlines();
}  // namespace internal

}  // namespace pgpool
