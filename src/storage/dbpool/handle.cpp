/*
 * Implements pooled SQLite access on top of the generic pool base. Handle::Open only parses a
 * connection string; Acquire takes an idle connection or opens one and wraps it in a shared lease.
 * Conn, Statement and Tx keep that lease alive, so a connection stays out as long as one of them
 * uses it, and goes back through Handle::Release, which ends a transaction left open. Each
 * connection has its own cache of prepared statements, which a Statement borrows and marks busy.
 * Lease holders use a connection from one thread at a time, since it is opened without SQLite's
 * mutex.
 */
#include "storage/dbpool/handle.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/futils/root.h"

namespace dbpool {

namespace internal {

struct CachedStatement {
  // Owned by the cache entry: Connection::Close finalizes it, while a Statement that borrows it
  // only resets it.
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // a Statement holds it
};

class Connection : public PooledConnection {
 public:
  struct TextHash {
    using is_transparent = void;
    // Together with std::equal_to<> this lets the cache be searched by string_view without
    // building a std::string.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // SQL text -> its statement. The map's nodes stay where they are, so a
  // Statement keeps a pointer to its entry; entries go only with the
  // connection, when no Statement is left on it.
  using Cache = std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>>;

  Connection(sqlite3* db, std::chrono::system_clock::time_point now)
      : PooledConnection(now), db_(db) {}
  ~Connection() override { (void)Close(); }

  // close_v2 defers the real close while a statement still uses it.
  futils::Result<> Close() {
    // Makes a second call harmless, as when the destructor runs after Handle::Close.
    if (db_ == nullptr) return {};
    // Cached statements go first, or close_v2 would keep the connection alive for them.
    for (auto& [sql, cached] : cache) sqlite3_finalize(cached.stmt);
    cache.clear();
    const int rc = sqlite3_close_v2(db_);
    // Cleared even when closing failed, so the pointer is never closed twice; the message then
    // comes from the code, not from the connection.
    db_ = nullptr;
    if (rc != SQLITE_OK) return futils::Fail(sqlite3_errstr(rc));
    return {};
  }
  sqlite3* db() const { return db_; }

  // Used only by the holder of the connection's lease, one thread at a time.
  Cache cache;

 private:
  sqlite3* db_;
};

class Lease : public LeaseOf<Handle, Connection> {
 public:
  using LeaseOf::LeaseOf;
  sqlite3* db() const { return conn().db(); }
};

}  // namespace internal

namespace {

// SQLite keeps only the latest error of a connection, so call this before anything else is run on
// it.
futils::Error SqliteError(sqlite3* db) { return futils::Fail(sqlite3_errmsg(db)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Nothing but blanks and semicolons left after a statement.
bool OnlySeparators(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    // A comment is not a separator: "; \n" passes, but "; -- done" counts as more text.
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  }
  return true;
}

// Opens one connection with the handle's settings.
futils::Result<sqlite3*> OpenConnection(const std::string& file, const std::string& journal_mode,
                                        int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a connection that holds the message and must be closed;
    // it is null only when memory ran out, and closing null does nothing.
    futils::Error e = db != nullptr ? SqliteError(db) : futils::Fail(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  if (!journal_mode.empty()) {
    // The mode was checked against SQLite's list when the handle was made.
    const std::string pragma = "PRAGMA journal_mode = " + journal_mode;
    if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      futils::Error e = SqliteError(db);
      sqlite3_close_v2(db);
      return e;
    }
  }
  return db;
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(std::shared_ptr<internal::Lease> lease, sqlite3_stmt* stmt,
                     internal::CachedStatement* cached)
    : lease_(std::move(lease)), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : lease_(std::move(other.lease_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is let go while its own lease is still held; replacing lease_ first could
    // give the connection back with the statement still active.
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

// Before the lease goes, so the connection comes back clean: a reset
// statement holds no read transaction open.
Statement::~Statement() { Release(); }

void Statement::Release() {
  // A borrowed statement returns to the cache, others are finalized. A moved-from Statement has
  // both pointers null and lands in the second branch, where finalizing null does nothing.
  if (cached_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->busy = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

futils::Result<> Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return SqliteError(lease_->db());
}

futils::Result<> Statement::Bind(int index, std::int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

futils::Result<> Statement::Bind(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}

futils::Result<> Statement::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go at once. A view
  // with a null data pointer binds NULL, not an empty text; the blob overload does the same.
  return Check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

futils::Result<> Statement::Bind(int index, std::nullptr_t) {
  return Check(sqlite3_bind_null(stmt_, index));
}

futils::Result<> Statement::Bind(int index, Blob value) {
  return Check(
      sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
}

futils::Result<int> Statement::ParameterIndex(std::string_view name) const {
  // The name includes its prefix, as in ":id", and is copied because a string_view need not end in
  // a zero byte. Indexes start at 1, so 0 means not found.
  const int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) return futils::Fail(fmt::format("no parameter named {}", name));
  return index;
}

futils::Result<bool> Statement::Step() {
  // True means a row is ready to read, false that the statement has finished.
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(lease_->db());
}

futils::Result<> Statement::Run() {
  for (;;) {
    // Rows are stepped over and dropped until the statement is done or fails.
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings; without this a parameter left unbound next time would
  // silently reuse its old value.
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string() : std::string(name);
}

// Ask before Text or Bytes: the type is undefined once SQLite has converted the value.
int Statement::ColumnType(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::IsNull(int column) const { return ColumnType(column) == SQLITE_NULL; }

// Converts leniently: NULL reads as 0 and the text "12abc" as 12. StrictInt64 refuses both.
std::int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

futils::Result<std::int64_t> Statement::StrictInt64(int column) const {
  switch (ColumnType(column)) {
    case SQLITE_INTEGER:
      return Int64(column);
    case SQLITE_NULL:
      return futils::Fail("converting NULL to int64 is unsupported");
    default: {
      const std::string text = Text(column);
      std::int64_t v = 0;
      // The whole text must be one number in range: "42" gives 42, while "42x", "1.5", an empty
      // text and an overflowing number all fail with the same error.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return futils::Fail(fmt::format("converting \"{}\" to int64: invalid syntax", text));
      }
      return v;
    }
  }
}

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // NULL becomes an empty string; only IsNull tells the two apart.
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::Bytes(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  if (blob == nullptr) return {};
  return std::string(static_cast<const char*>(blob),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// --------------------------------------------------------------------- Conn

sqlite3* Conn::raw() const { return lease_->db(); }

futils::Result<Statement> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteError(raw());
  }
  // SQLite reports success without a statement when the text holds only blanks or comments.
  if (stmt == nullptr) return futils::Fail("empty statement");
  // Refusing a second statement keeps a text that was pasted together by
  // mistake from running more than the caller meant.
  const char* end = sql.data() + sql.size();
  // The tail is copied because OnlySeparators needs a closing zero byte, which the view does not
  // promise.
  if (tail != nullptr && tail < end && !OnlySeparators(std::string(tail, end).c_str())) {
    sqlite3_finalize(stmt);
    return futils::Fail("more than one statement in one call");
  }
  // The statement shares the lease, so the connection stays out until the statement is gone, even
  // if this Conn goes first.
  return Statement(lease_, stmt);
}

futils::Result<Statement> Conn::PrepareCached(std::string_view sql) {
  internal::Connection::Cache& cache = lease_->conn().cache;
  if (auto it = cache.find(sql); it != cache.end()) {
    // The same text is already running on this connection; sharing its statement would reset the
    // other user's rows, so this caller gets one of its own.
    if (it->second.busy) return Prepare(sql);
    it->second.busy = true;
    return Statement(lease_, it->second.stmt, &it->second);
  }
  auto st = Prepare(sql);
  // Nothing is evicted: once the cache is full, new texts are prepared each time and finalized
  // after use.
  if (!st || cache.size() >= kCachedStatements) return st;
  auto it = cache.emplace(std::string(sql), internal::CachedStatement{st->stmt_, true}).first;
  // From here the cache owns the statement, and st's Release resets it and frees the entry instead
  // of finalizing.
  st->cached_ = &it->second;
  return st;
}

futils::Result<> Conn::ExecScript(const char* sql) {
  // Runs all statements in the text and stops at the first error; those before it keep their
  // effect unless a transaction encloses them.
  if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteError(raw());
  }
  return {};
}

futils::Result<Tx> Conn::Begin() {
  // A plain BEGIN takes no lock yet; the first read or write does, so a busy database shows up
  // only there.
  if (auto r = Exec("BEGIN"); !r) return r.error();
  return Tx(*this);
}

// ----------------------------------------------------------------------- Tx

Tx::Tx(Tx&& other) noexcept : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // Must come before conn_ is replaced, or the ROLLBACK would go to the other connection.
    if (open_) (void)Rollback();
    conn_ = other.conn_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Tx::~Tx() {
  if (open_) (void)Rollback();
}

futils::Result<> Tx::Commit() {
  if (!open_) return futils::Fail("transaction has already been committed or rolled back");
  auto r = conn_.Exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; the destructor
  // then rolls it back.
  if (r) open_ = false;
  return r;
}

futils::Result<> Tx::Rollback() {
  if (!open_) return futils::Fail("transaction has already been committed or rolled back");
  // Cleared first, so that the destructor does not repeat a failed ROLLBACK; Handle::Release still
  // ends a transaction that is left open.
  open_ = false;
  return conn_.Exec("ROLLBACK");
}

// ------------------------------------------------------------------- Handle

futils::Result<std::shared_ptr<Handle>> Handle::Open(std::string_view connection_string) {
  // Acquire calls shared_from_this, so a Handle has to be owned by a shared_ptr.
  std::shared_ptr<Handle> h(new Handle());
  const auto q = connection_string.find('?');
  h->file_ = std::string(connection_string.substr(0, q));
  if (h->file_.empty()) return futils::Fail("empty database path");
  if (q == std::string_view::npos) return h;
  std::string_view params = connection_string.substr(q + 1);
  // "/a.db?mode=ro&_journal_mode=WAL&_busy_timeout=5000" gives file "/a.db", mode "wal" and 5000
  // ms. Unknown keys such as "mode" are skipped, so a reader handle opens read-write as well.
  while (!params.empty()) {
    const auto amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = param.substr(0, eq);
    const std::string_view value = param.substr(eq + 1);
    if (key == "_journal_mode" || key == "_journal") {
      static constexpr std::string_view kModes[] = {"delete", "truncate", "persist",
                                                    "memory", "wal",      "off"};
      const std::string mode = Lower(value);
      if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
        return futils::Fail(fmt::format("invalid _journal_mode: {}", value));
      }
      h->journal_mode_ = mode;
    } else if (key == "_busy_timeout" || key == "_timeout") {
      int ms = 0;
      for (const char c : value) {
        // Checked before multiplying: at most 100000000 * 10 + 9 = 1000000009, which fits an int.
        // An empty value gives 0, which means no waiting.
        if (c < '0' || c > '9' || ms > 100000000) {
          return futils::Fail(fmt::format("invalid _busy_timeout: {}", value));
        }
        ms = ms * 10 + (c - '0');
      }
      h->busy_timeout_ms_ = ms;
    }
  }
  return h;
}

Handle::~Handle() = default;

futils::Result<Conn> Handle::Acquire() {
  auto taken = Take();
  if (!taken) return taken.error();
  std::unique_ptr<internal::Connection> conn(static_cast<internal::Connection*>(taken->release()));
  // Null means there was no idle connection to reuse, so one is opened here; if that fails,
  // Abandon tells the pool that none will come.
  if (!conn) {
    auto db = OpenConnection(file_, journal_mode_, busy_timeout_ms_);
    if (!db) {
      Abandon();
      return db.error();
    }
    conn = std::make_unique<internal::Connection>(*db, futils::Now());
  }
  // The lease also holds the handle, which therefore outlives its connections in use.
  return Conn(std::make_shared<internal::Lease>(shared_from_this(), std::move(conn)));
}

void Handle::Release(std::unique_ptr<internal::Connection> conn) {
  // A connection must not go back with a transaction still open on it.
  if (sqlite3_get_autocommit(conn->db()) == 0) {
    sqlite3_exec(conn->db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Give(std::move(conn), true);
}

futils::Result<> Handle::Ping() {
  // Acquiring is the whole test: a closed handle fails here, and a new connection has to open and
  // set its journal mode. No query is run on an idle one.
  auto conn = Acquire();
  if (!conn) return conn.error();
  return {};
}

futils::Result<Statement> Handle::Prepare(std::string_view sql) {
  auto conn = Acquire();
  if (!conn) return conn.error();
  return conn->Prepare(sql);
}

futils::Result<Statement> Handle::PrepareCached(std::string_view sql) {
  auto conn = Acquire();
  if (!conn) return conn.error();
  // The cache belongs to the connection, so the same text may be prepared once on each connection
  // of the handle.
  return conn->PrepareCached(sql);
}

futils::Result<Tx> Handle::Begin() {
  auto conn = Acquire();
  if (!conn) return conn.error();
  return conn->Begin();
}

futils::Result<> Handle::Close() {
  futils::Result<> result;
  for (auto& c : CloseIdle()) {
    // Keeps the first error but still closes the rest.
    if (auto r = static_cast<internal::Connection&>(*c).Close(); !r && result) result = r;
  }
  return result;
}

}  // namespace dbpool
