#include "storage/pgpool/handle.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <pqxx/pqxx>
#include <stop_token>
#include <thread>

#include "core/futils/root.h"

namespace pgpool {

namespace internal {

// Notices (such as "relation ... already exists, skipping" of every
// CREATE ... IF NOT EXISTS) are expected; pqxx would print them to stderr.
class SilentNotices : public pqxx::errorhandler {
 public:
  explicit SilentNotices(pqxx::connection_base& c) : pqxx::errorhandler(c) {}
  bool operator()(const char*) noexcept override { return false; }
};

class Connection : public dbpool::PooledConnection {
 public:
  Connection(std::unique_ptr<pqxx::connection> pq, std::chrono::system_clock::time_point now)
      : PooledConnection(now), pq_(std::move(pq)), silent_(*pq_) {}

  pqxx::connection& pq() { return *pq_; }

  // An idle session has nothing to read: a readable socket means the server
  // ended it (its goodbye message or EOF), so it is not handed out again.
  bool StillUsable() override {
    const int fd = pq_->sock();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  bool broken = false;        // dropped instead of going back to the pool
  bool may_be_in_tx = false;  // a BEGIN ran on it; rolled back before reuse

 private:
  std::unique_ptr<pqxx::connection> pq_;
  SilentNotices silent_;  // after pq_: unregisters before the connection goes
};

class Lease : public dbpool::LeaseOf<Handle, Connection> {
 public:
  using LeaseOf::LeaseOf;
};

}  // namespace internal

namespace {

std::string TrimMessage(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool StartsTransaction(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) {
    sql.remove_prefix(1);
  }
  auto starts = [&](std::string_view word) {
    if (sql.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
    }
    return true;
  };
  return starts("BEGIN") || starts("START");
}

// Runs one statement; a connection that broke under it is marked broken.
futils::Result<Rows> RunOn(internal::Connection& c, const std::string& sql,
                           const std::vector<Value>& params) {
  if (StartsTransaction(sql)) c.may_be_in_tx = true;
  try {
    std::vector<const char*> raw;
    raw.reserve(params.size());
    for (const Value& v : params) raw.push_back(v ? v->c_str() : nullptr);
    pqxx::nontransaction tx(c.pq());
    const pqxx::result r = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(raw));
    Rows out;
    const auto columns = r.columns();
    out.columns.reserve(columns);
    for (pqxx::row::size_type i = 0; i < columns; ++i) out.columns.emplace_back(r.column_name(i));
    out.rows.reserve(r.size());
    for (const auto& row : r) {
      std::vector<Value> values;
      values.reserve(columns);
      for (const auto& field : row) {
        if (field.is_null()) {
          values.emplace_back();
        } else {
          values.emplace_back(std::string(field.c_str(), field.size()));
        }
      }
      out.rows.push_back(std::move(values));
    }
    return out;
  } catch (const pqxx::broken_connection& e) {
    c.broken = true;
    return futils::Fail(std::string(kBadConnection) + ": " + TrimMessage(e.what()));
  } catch (const pqxx::in_doubt_error& e) {
    c.broken = true;
    return futils::Fail(std::string(kBadConnection) + ": " + TrimMessage(e.what()));
  } catch (const std::exception& e) {
    return futils::Fail(TrimMessage(e.what()));
  }
}

// Bounds the wait for a server that accepted the connection but does not
// answer: when a deadline passes, the socket is shut down, which makes the
// blocked libpq call fail at once. One thread serves every armed deadline.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  int Arm(int fd, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    const int id = ++next_id_;
    armed_.emplace(id, Entry{fd, deadline, false});
    if (!thread_.joinable() && !stopped_) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_one();
    return id;
  }

  // The orderly stop, last of all: ends and joins the thread; a deadline
  // armed later is no longer enforced.
  void Stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    // Asked to stop and joined as it goes.
  }

  // True when the deadline passed and the socket was shut down. After this
  // call the watchdog no longer touches the socket.
  bool Disarm(int id) {
    std::lock_guard lock(mu_);
    auto it = armed_.find(id);
    if (it == armed_.end()) return false;
    const bool fired = it->second.fired;
    armed_.erase(it);
    return fired;
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
    bool fired;
  };

  void Run(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "pg-deadlines");
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& [id, e] : armed_) {
        if (e.fired) continue;
        if (e.deadline <= now) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.fired = true;
        } else {
          next = std::min(next, e.deadline);
        }
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lock, stop, [&] {
          return std::any_of(armed_.begin(), armed_.end(),
                             [](const auto& kv) { return !kv.second.fired; });
        });
      } else {
        cv_.wait_until(lock, stop, next, [] { return false; });
      }
    }
  }

  std::mutex mu_;  // guards armed_, next_id_ and the start of thread_
  std::condition_variable_any cv_;
  std::map<int, Entry> armed_;
  int next_id_ = 0;
  bool stopped_ = false;  // under mu_: Stop ran, no thread starts again
  std::jthread thread_;   // last: stopped and joined before the rest goes
};

Watchdog& Deadlines() {
  static Watchdog* w = new Watchdog();  // never destroyed: pings may run at exit
  return *w;
}

}  // namespace

void internal::StopDeadlines() { Deadlines().Stop(); }

// ---------------------------------------------------------------- Rows

bool Rows::IsNull(std::size_t row, std::size_t column) const {
  return row >= rows.size() || column >= rows[row].size() || !rows[row][column];
}

std::string Rows::Text(std::size_t row, std::size_t column) const {
  if (IsNull(row, column)) return {};
  return *rows[row][column];
}

std::int64_t Rows::Int64(std::size_t row, std::size_t column) const {
  if (IsNull(row, column)) return 0;
  const std::string& s = *rows[row][column];
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return n;
}

// ---------------------------------------------------------------- Conn

futils::Result<Rows> Conn::QueryValues(const std::string& sql, const std::vector<Value>& params) {
  return RunOn(lease_->conn(), sql, params);
}

futils::Result<> Conn::CopyRows(const std::string& table, const CopyRow& columns,
                                const std::vector<CopyRow>& rows) {
  internal::Connection& c = lease_->conn();
  try {
    pqxx::nontransaction tx(c.pq());
    pqxx::stream_to copy(tx, table, columns);
    for (const auto& row : rows) copy << row;
    copy.complete();
    return {};
  } catch (const pqxx::broken_connection& e) {
    c.broken = true;
    return futils::Fail(std::string(kBadConnection) + ": " + TrimMessage(e.what()));
  } catch (const std::exception& e) {
    return futils::Fail(TrimMessage(e.what()));
  }
}

// ---------------------------------------------------------------- Handle

futils::Result<std::shared_ptr<Handle>> Handle::Open(std::string name, std::string conninfo) {
  if (name.empty() || conninfo.empty()) return futils::Fail("no connection parameters");
  std::shared_ptr<Handle> h(new Handle());
  h->name_ = std::move(name);
  h->conninfo_ = std::move(conninfo);
  return h;
}

Handle::~Handle() { (void)Close(); }

futils::Result<std::shared_ptr<internal::Lease>> Handle::Lease(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto taken = Take(deadline, kNoConnection);
  if (!taken) return taken.error();
  std::unique_ptr<internal::Connection> conn(static_cast<internal::Connection*>(taken->release()));
  if (!conn) {
    std::unique_ptr<pqxx::connection> pq;
    try {
      pq = std::make_unique<pqxx::connection>(conninfo_);
    } catch (const std::exception& e) {
      Abandon();
      return futils::Fail(TrimMessage(e.what()));
    }
    conn = std::make_unique<internal::Connection>(std::move(pq), futils::Now());
  }
  return std::make_shared<internal::Lease>(shared_from_this(), std::move(conn));
}

futils::Result<Conn> Handle::Acquire() {
  auto lease = Lease({});
  if (!lease) return lease.error();
  return Conn(std::move(*lease));
}

void Handle::Release(std::unique_ptr<internal::Connection> conn) {
  if (!conn->broken && conn->may_be_in_tx) {
    // A session must not go back inside a transaction.
    (void)RunOn(*conn, "ROLLBACK", {});
    conn->may_be_in_tx = false;
  }
  const bool reusable = !conn->broken;
  Give(std::move(conn), reusable);
}

futils::Result<> Handle::Ping(std::optional<std::chrono::milliseconds> limit) {
  std::optional<Watchdog::Clock::time_point> deadline;
  if (limit) deadline = Watchdog::Clock::now() + *limit;
  auto lease = Lease(deadline);
  if (!lease) return lease.error();
  internal::Connection& c = (*lease)->conn();
  int armed = 0;
  if (deadline) armed = Deadlines().Arm(c.pq().sock(), *deadline);
  auto r = RunOn(c, "SELECT 1", {});
  if (limit && Deadlines().Disarm(armed)) {
    c.broken = true;
    return futils::Fail(fmt::format("ping timed out after {}ms", limit->count()));
  }
  if (!r) return r.error();
  return {};
}

futils::Result<Rows> Handle::QueryValues(const std::string& sql, const std::vector<Value>& params) {
  auto lease = Lease({});
  if (!lease) return lease.error();
  return RunOn((*lease)->conn(), sql, params);
}

futils::Result<> Handle::Close() {
  (void)CloseIdle();  // their sessions end here
  return {};
}

}  // namespace pgpool
