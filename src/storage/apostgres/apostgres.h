// The door to the statistics database for the rest of the daemon: the
// pooled handles (SQLConnect, SQLConnectRO), the tests and additions that
// the owners of its tables run at start (tables, columns, indexes), row
// counts, the cached table list, the server's process id and the id store
// of user-agent texts. Callers never close a handle.
// Table, column and index names must match ^[A-Za-z_][A-Za-z0-9_]*$; other
// names are refused (logged, false or 0) and never reach a statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/pgpool/pgpool.h"

namespace apostgres {

using pgpool::HandlePtr;

// pgpool::Get with the read-write limits (25 open, 10 idle, 900 s lifetime)
// and a ping; a failed ping answers "Error pinging database: <error>".
[[nodiscard]] futils::Result<HandlePtr> SQLConnect();
// SQLConnect whose ping waits at most `limit` for the server's answer (a
// new connection is bounded by the driver's connect_timeout): for callers
// that must not hang on a server that accepts and never answers.
[[nodiscard]] futils::Result<HandlePtr> SQLConnectWithin(std::chrono::milliseconds limit);
// The same over pgpool::GetRO.
[[nodiscard]] futils::Result<HandlePtr> SQLConnectRO();

// True when the handle is gone or closed; any other ping failure is logged
// ("... Ping failed, but not necessarily closed") and answers false.
bool IsDBClosed(const HandlePtr& db);

// Whether a table of that name (trimmed, any case) exists outside the
// system schemas; asked on the read-only pool; false on any failure.
bool TableExists(std::string_view name);

// Whether `table` has `column`; an error only when the query fails.
[[nodiscard]] futils::Result<bool> FieldExists(const HandlePtr& db, std::string_view table,
                                               std::string_view column);

// SELECT COUNT(*); 0 on any failure.
std::int64_t CountOfRows(const HandlePtr& db, std::string_view table);

// Add the column when FieldExists answers not found without error; the
// statement's own failure is ignored.
void CreateFieldInt(const HandlePtr& db, std::string_view table, std::string_view column);
void CreateFieldBigInt(const HandlePtr& db, std::string_view table, std::string_view column);
void CreateFieldUnixTime(const HandlePtr& db, std::string_view table, std::string_view column);
void CreateFieldVarChar(const HandlePtr& db, std::string_view table, std::string_view column,
                        int width);
void CreateFieldVarCharUnique(const HandlePtr& db, std::string_view table, std::string_view column,
                              int width);

// Runs one statement of the caller's own fixed text.
[[nodiscard]] futils::Result<> SQLExecSingle(const HandlePtr& db, const std::string& statement);

// Creates the index <table>_<suffix> on the columns when it is missing:
// CreateIndex(db, "modsecurity_events", "icreated", {"created"}) makes
// modsecurity_events_icreated. A column may carry " ASC" or " DESC".
// True when the index exists afterwards; failures are logged.
bool CreateIndex(HandlePtr db, std::string_view table, std::string_view suffix,
                 const std::vector<std::string>& columns);
bool isIndexExists(const HandlePtr& db, std::string_view table, std::string_view index);

// The base tables of the public schema, kept one hour in the temp cache
// under "PostgresTables"; empty when the query fails.
using TableSet = std::set<std::string>;
TableSet ListTablesMem(const HandlePtr& db);

// The pid of the statistics server: the one of its pid file when it runs,
// else the first process running its program; 0 when none.
int GetPID();

// The id of a user-agent text in "useragents", inserting it when new; the
// answer is cached 48 hours in the key/value server. 0 on failure and for
// texts shorter than 2 bytes. Texts longer than 254 bytes are cut there,
// never inside a UTF-8 character. A null handle takes the read-write pool.
std::int64_t InsertUserAgent(HandlePtr db, std::string_view text);

// The text InsertUserAgent stores: at most 254 bytes, never ending inside a
// UTF-8 character.
std::string CutUserAgent(std::string_view text);

}  // namespace apostgres
