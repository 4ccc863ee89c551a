/*
 * Wraps the PostgreSQL pool with helpers for connecting, extending the schema, listing tables and
 * giving user-agent strings a numeric id. Connect sets the limits of a pgpool handle and pings it
 * before a caller gets it. The CreateField functions go through AddColumn, which asks FieldExists
 * before altering a table, and CreateIndex checks isIndexExists in the same way. PostgreSQL cannot
 * bind table or column names as parameters, so they are checked as plain names before being
 * formatted into a statement. The table list and the user-agent ids are kept in the caches of
 * sockets, which are asked before the database.
 */
#include "storage/apostgres/apostgres.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <charconv>
#include <optional>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/tempcache.h"
#include "storage/csqlite/csqlite.h"

namespace apostgres {

namespace {

// Connect applies these three limits to a pool handle before its ping: a connection lifetime of 15
// minutes, 25 open connections and 10 idle ones.
constexpr std::chrono::seconds kLifetime{900};
constexpr int kMaxOpen = 25;
constexpr int kMaxIdle = 10;
constexpr std::string_view kTablesKey = "PostgresTables";
// Counted in bytes. The md5 key is taken after the cut, so with another limit longer agents would
// no longer match their stored rows.
constexpr std::size_t kUserAgentMax = 254;

const char kFieldQuery[] =
    "\n\t\tSELECT column_name \n\t\tFROM information_schema.columns \n\t\tWHERE table_name=$1 "
    "AND column_name=$2\n\t";
// A repeated agent is no error here, but the statement returns no id either way, so the select by
// zmd5 has to follow.
const char kInsertUserAgent[] =
    "INSERT INTO useragents (useragent,zmd5) VALUES ($1,$2)  ON CONFLICT DO NOTHING";
const char kSelectUserAgent[] = "SELECT id FROM useragents WHERE zmd5=$1";

using csqlite::IsIdentifier;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An index column: a name, optionally with its order.
bool IsIndexColumn(std::string_view column) {
  // Compiled once, on the first call. "zdate desc" passes, while "lower(zdate)", "a, b" and a name
  // followed by two blanks and DESC do not.
  static const RE2 kColumn("^[A-Za-z_][A-Za-z0-9_]*( (?i:ASC|DESC))?$");
  return RE2::FullMatch(column, kColumn);
}

futils::Result<HandlePtr> Connect(futils::Result<HandlePtr> pooled,
                                  std::optional<std::chrono::milliseconds> limit = {}) {
  if (!pooled) return pooled;
  HandlePtr db = *pooled;
  db->SetConnMaxLifetime(kLifetime);
  db->SetMaxOpenConns(kMaxOpen);
  db->SetMaxIdleConns(kMaxIdle);
  // The ping makes an unreachable server show up here as an error, not at the caller's first
  // statement.
  if (auto ping = db->Ping(limit); !ping) {
    return futils::Wrap("Error pinging database: " + ping.error().text(), ping.error());
  }
  return db;
}

// Adds a column when the table lacks it; `definition` follows the name.
void AddColumn(const HandlePtr& db, std::string_view table, std::string_view column,
               std::string_view definition) {
  if (!IsIdentifier(table) || !IsIdentifier(column)) {
    rplog::Error("{} refusing column {} of table {}: not a plain name", futils::GetCalleRuntime(),
                 column, table);
    return;
  }
  auto found = FieldExists(db, table, column);
  // A failed check counts like a column that is present: the table is altered only when the column
  // is known to be missing.
  if (!found || *found) return;
  (void)db->Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

}  // namespace

futils::Result<HandlePtr> SQLConnect() { return Connect(pgpool::Get()); }

// The limit is handed to the ping only; pgpool::Get does not receive it.
futils::Result<HandlePtr> SQLConnectWithin(std::chrono::milliseconds limit) {
  return Connect(pgpool::Get(), limit);
}

futils::Result<HandlePtr> SQLConnectRO() { return Connect(pgpool::GetRO()); }

// A null handle counts as closed. A ping that fails for another reason than a closed database is
// logged and counts as open, so CreateIndex keeps that handle.
bool IsDBClosed(const HandlePtr& db) {
  if (!db || db->closed()) return true;
  auto ping = db->Ping();
  if (ping) return false;
  if (Contains(ping.error().text(), "database is closed")) return true;
  rplog::Error("{} Ping failed, but not necessarily closed", futils::GetCalleRuntime());
  return false;
}

// Compares without regard to case or outer blanks, so " Users " finds users, in any schema but the
// two system ones. False also stands for a failed connection or query and does not prove that the
// table is missing.
bool TableExists(std::string_view name) {
  auto db = pgpool::GetRO();
  if (!db) return false;
  auto rows = (*db)->Query(
      "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname != 'pg_catalog' AND "
      "schemaname != 'information_schema';");
  if (!rows) return false;
  const std::string wanted = Lower(TrimBlanks(name));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (Lower(rows->Text(i, 0)) == wanted) return true;
  }
  return false;
}

// An error means the answer is unknown, which callers must keep apart from false. The names
// compare exactly, and PostgreSQL folds unquoted names to lower case, so pass them in lower case.
futils::Result<bool> FieldExists(const HandlePtr& db, std::string_view table,
                                 std::string_view column) {
  if (!db) return futils::Fail(std::string(pgpool::kClosedError));
  auto rows = db->Query(kFieldQuery, table, column);
  if (!rows) return rows.error();
  return !rows->empty();
}

// Zero means an empty table, but also a null handle, a name that is not plain or a failed query.
std::int64_t CountOfRows(const HandlePtr& db, std::string_view table) {
  if (!db || !IsIdentifier(table)) return 0;
  auto rows = db->Query(fmt::format("SELECT COUNT(*) as tcount FROM {}", table));
  if (!rows || rows->empty()) return 0;
  return rows->Int64(0, 0);
}

void CreateFieldInt(const HandlePtr& db, std::string_view table, std::string_view column) {
  AddColumn(db, table, column, "smallint NOT NULL DEFAULT 0");
}

void CreateFieldBigInt(const HandlePtr& db, std::string_view table, std::string_view column) {
  AddColumn(db, table, column, "BIGINT NOT NULL DEFAULT 0");
}

// The server evaluates the default: rows already present get the time of the ALTER, later ones the
// start time of the transaction that inserts them.
void CreateFieldUnixTime(const HandlePtr& db, std::string_view table, std::string_view column) {
  AddColumn(db, table, column, "BIGINT NOT NULL DEFAULT EXTRACT(EPOCH FROM NOW())");
}

void CreateFieldVarChar(const HandlePtr& db, std::string_view table, std::string_view column,
                        int width) {
  AddColumn(db, table, column, fmt::format("VARCHAR({}) NOT NULL DEFAULT ''", width));
}

void CreateFieldVarCharUnique(const HandlePtr& db, std::string_view table, std::string_view column,
                              int width) {
  AddColumn(db, table, column, fmt::format("VARCHAR({}) NOT NULL DEFAULT '' UNIQUE", width));
}

futils::Result<> SQLExecSingle(const HandlePtr& db, const std::string& statement) {
  if (!db) return futils::Fail(std::string(pgpool::kClosedError));
  return db->Exec(statement);
}

bool isIndexExists(const HandlePtr& db, std::string_view table, std::string_view index) {
  if (!db) return false;
  auto rows =
      db->Query("SELECT 1 FROM pg_indexes WHERE tablename = $1 AND indexname = $2;", table, index);
  return rows && !rows->empty() && rows->Int64(0, 0) == 1;
}

// The handle is taken by value so that a closed one can be replaced here without changing the
// caller's.
bool CreateIndex(HandlePtr db, std::string_view table, std::string_view suffix,
                 const std::vector<std::string>& columns) {
  if (IsDBClosed(db)) {
    auto fresh = SQLConnect();
    if (!fresh) return false;
    db = *fresh;
  }
  // Table "events" with suffix "zdate" gives events_zdate. The joined name is checked below, which
  // covers the suffix too.
  const std::string index = fmt::format("{}_{}", table, suffix);
  const bool names_ok = IsIdentifier(table) && IsIdentifier(index) && !columns.empty() &&
                        std::all_of(columns.begin(), columns.end(),
                                    [](const std::string& c) { return IsIndexColumn(c); });
  if (!names_ok) {
    rplog::Error("{} Failed to create index: {} on {}, {}", futils::GetCalleRuntime(), suffix,
                 table, "invalid table, index or column name");
    return false;
  }
  // Only the name is compared, so an index of this name over other columns also counts as done.
  if (isIndexExists(db, table, index)) return true;
  auto r = db->Exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({});", index, table,
                                fmt::join(columns, ", ")));
  // Another session may create the index after the check above, so "already exists" counts as
  // success.
  if (!r && !Contains(r.error().text(), "already exists")) {
    rplog::Error("{} Failed to create index: {} on {}, {}", futils::GetCalleRuntime(), suffix,
                 table, r.error().text());
    return false;
  }
  return true;
}

TableSet ListTablesMem(const HandlePtr& db) {
  if (auto cached = sockets::TempGet(kTablesKey)) {
    // The pointer form of any_cast gives null for a value of another type instead of throwing, and
    // the list is then loaded again. Because the cache comes first, a null db still gets a cached
    // list.
    if (const auto* set = std::any_cast<TableSet>(&*cached)) return *set;
  }
  rplog::Debug("{} Loading tables...", futils::GetCalleRuntime());
  if (!db) return {};
  auto rows = db->Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
      "table_type= 'BASE TABLE'");
  // An empty set also stands for a failed query. It is not cached, so the next call asks again.
  if (!rows) return {};
  TableSet tables;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (rows->IsNull(i, 0)) return tables;  // unreadable row: what was read, uncached
    tables.insert(rows->Text(i, 0));
  }
  sockets::SetTemp(kTablesKey, tables);
  return tables;
}

int GetPID() {
  // postmaster.pid holds the pid on its first line and more lines after it
  // (data directory, start time, port, ...), so the whole file is no number.
  const std::string text =
      futils::FileGetContents(futils::Root("/home/ZelmarStatsDB/postmaster.pid"));
  // Without a newline find gives npos and substr takes the whole text. An empty file leaves
  // nothing to parse, which ends in pid 0 below.
  const std::string_view first = TrimBlanks(std::string_view(text).substr(0, text.find('\n')));
  int pid = 0;
  // The whole line must be a number: for "12ab" from_chars stores 12 but stops at the "a", and the
  // end test resets pid to 0.
  if (auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
      ec != std::errc() || end != first.data() + first.size()) {
    pid = 0;
  }
  if (futils::ProcessExists(pid)) return pid;
  // Reached when the recorded process does not exist, for example after a stale pid file; the
  // search then goes by program path.
  return futils::PIDOFPattern("/usr/local/ZelmarStats/bin/postgres");
}

std::string CutUserAgent(std::string_view text) {
  if (text.size() <= kUserAgentMax) return std::string(text);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back, so no character is split: with a three-byte character at offsets 253 to 255, the cut
  // goes from 254 to 253 and drops it whole.
  std::size_t cut = kUserAgentMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Returns the id of the agent's row, adding the row if needed, or 0 for a text under two bytes and
// on failure. The order is cache, insert, select, so a known agent costs no database access.
std::int64_t InsertUserAgent(HandlePtr db, std::string_view text) {
  if (text.size() < 2) return 0;
  const std::string agent = CutUserAgent(text);
  // Hashing the cut text makes agents that differ only after the cut share one row and one cache
  // entry.
  const std::string key = futils::Md5String(agent);
  const std::string cache_key = fmt::format("UserAgent:{}", key);
  if (auto cached = sockets::GetCache(cache_key)) {
    if (const std::int64_t id = futils::StrToInt(*cached); id > 0) return id;
  }
  // Connecting waits until the cache has missed, so callers may pass a null handle.
  if (!db) {
    auto fresh = SQLConnect();
    if (!fresh) {
      rplog::Error("{}: Error connecting to database {}", futils::GetCalleRuntime(),
                   fresh.error().text());
      return 0;
    }
    db = *fresh;
  }
  if (auto r = db->Exec(kInsertUserAgent, agent, key); !r) {
    const std::string err = r.error().text();
    // Only a lost connection is worth a second try, made once on a fresh handle. Any other error
    // ends the call with 0.
    if (!Contains(err, "database is closed") && !Contains(err, "bad connection")) {
      rplog::Error("{}: Error {} {}", futils::GetCalleRuntime(), kInsertUserAgent, err);
      return 0;
    }
    auto fresh = SQLConnect();
    if (!fresh) {
      rplog::Error("{}: Error reconnecting {}", futils::GetCalleRuntime(), fresh.error().text());
      return 0;
    }
    db = *fresh;
    if (auto again = db->Exec(kInsertUserAgent, agent, key); !again) {
      rplog::Error("{}: Error after reconnect {} {}", futils::GetCalleRuntime(), kInsertUserAgent,
                   again.error().text());
      return 0;
    }
  }
  // Finds the row whether this call inserted it or it was there before, using the fresh handle if
  // there was a reconnect.
  auto rows = db->Query(kSelectUserAgent, key);
  if (!rows) {
    rplog::Error("{}: Error {} {}", futils::GetCalleRuntime(), kSelectUserAgent,
                 rows.error().text());
    return 0;
  }
  const std::int64_t id = rows->empty() ? 0 : rows->Int64(0, 0);
  // An id that is not positive is never cached, matching the check on cached values above.
  if (id <= 0) return 0;
  (void)sockets::SetCache(cache_key, std::to_string(id));
  return id;
}

}  // namespace apostgres
