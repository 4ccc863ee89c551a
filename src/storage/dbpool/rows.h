// The loop over the rows of a query, with the daemon's one report of a row
// it cannot read:
//   auto st = dbpool::Query(*db, "SELECT name, port FROM t WHERE serviceid=?", id);
//   if (!st) { ...the query's own error...; }
//   (void)dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) -> futils::Result<> {
//     auto port = row.StrictInt64(1);
//     if (!port) return port.error();  // "<tag>: Error while scanning row <error>"
//     ports[row.Text(0)] = *port;
//     return {};
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/futils/result.h"
#include "storage/dbpool/handle.h"

namespace dbpool {

// `st` with `args` bound to its parameters 1, 2, ... in order.
template <typename... A>
[[nodiscard]] futils::Result<Statement> Bound(futils::Result<Statement> st, const A&... args) {
  if (!st) return st;
  if (auto bound = st->BindAll(args...); !bound) return bound.error();
  return st;
}

// `sql` prepared on `db` (a Handle or a Conn) with `args` bound.
template <typename Db, typename... A>
[[nodiscard]] futils::Result<Statement> Query(Db& db, std::string_view sql, const A&... args) {
  return Bound(db.Prepare(sql), args...);
}

// The same through the connection's statement cache, for fixed SQL texts
// run again and again. A cached statement reports a table dropped since it
// was made when it runs, not here.
template <typename Db, typename... A>
[[nodiscard]] futils::Result<Statement> CachedQuery(Db& db, std::string_view sql,
                                                    const A&... args) {
  return Bound(db.PrepareCached(sql), args...);
}

// Logs "<prefix> Error while scanning row <error>", the report of a row
// that cannot be read. `prefix` is the caller's tag as it writes it,
// usually followed by ":".
void LogScanError(std::string_view prefix, std::string_view error);

// A TEXT column that must not be NULL: "converting NULL to string is
// unsupported" when it is.
[[nodiscard]] futils::Result<std::string> StrictText(const Statement& st, int column);
// An integer column that must not be NULL ("converting NULL to int64 is
// unsupported"); other values in SQLite's integer form, unlike StrictInt64.
[[nodiscard]] futils::Result<std::int64_t> NotNullInt64(const Statement& st, int column);

// Which failing steps are the query's own error rather than a row's.
// SQLite may report a bad query only when it first runs.
enum class QueryErrors { kNone, kFirstStep, kEveryStep };

// How a loop reports a failure: a row that cannot be read, or its query.
using Report = std::function<void(const futils::Error&)>;

// Steps `st` through its rows and calls `row(st)` on each. `row` answers
// void (go on), bool (false: stop here, no error) or futils::Result<> (an
// error: the row cannot be read). A failing step or row ends the loop and
// is answered: a row's goes to `row_failed`, and so does a step's unless
// `query` gives it to `query_failed`. The statement is reset at the end, so
// no read transaction stays open.
template <typename Fn>
futils::Result<> ForEachRow(Statement& st, const Report& row_failed, Fn&& row,
                            QueryErrors query = QueryErrors::kNone,
                            const Report& query_failed = {}) {
  futils::Result<> result;
  for (bool first = true;; first = false) {
    auto more = st.Step();
    if (!more) {
      const bool of_query =
          query == QueryErrors::kEveryStep || (query == QueryErrors::kFirstStep && first);
      (of_query && query_failed ? query_failed : row_failed)(more.error());
      result = more.error();
      break;
    }
    if (!*more) break;
    using Answer = std::invoke_result_t<Fn&, Statement&>;
    if constexpr (std::is_void_v<Answer>) {
      row(st);
    } else if constexpr (std::is_same_v<Answer, bool>) {
      if (!row(st)) break;
    } else {
      static_assert(std::is_same_v<Answer, futils::Result<>>,
                    "a row callback answers void, bool or futils::Result<>");
      if (auto r = row(st); !r) {
        row_failed(r.error());
        result = r.error();
        break;
      }
    }
  }
  st.Reset();
  return result;
}

// The same with the daemon's usual report of a row that cannot be read:
// LogScanError(prefix, error).
template <typename Fn>
futils::Result<> ForEachRow(Statement& st, std::string_view prefix, Fn&& row,
                            QueryErrors query = QueryErrors::kNone,
                            const Report& query_failed = {}) {
  return ForEachRow(
      st, [prefix](const futils::Error& e) { LogScanError(prefix, e.text()); },
      std::forward<Fn>(row), query, query_failed);
}

}  // namespace dbpool
