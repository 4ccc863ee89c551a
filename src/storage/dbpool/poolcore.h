// The part of a connection pool that does not depend on the database: the
// limits (open, idle, lifetime, idle time), the idle list, the statistics,
// and the delayed close of handles taken out of a process-wide table. The
// SQLite handle (handle.h) and the PostgreSQL handle (pgpool) are made of it
// and of their driver's connection.
#pragma once

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/futils/result.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace dbpool {

// Connection limits of a handle; zero means no limit.
struct Limits {
  int max_open = 0;
  int max_idle = 2;
  std::chrono::seconds lifetime{0};
  std::chrono::seconds idle_time{0};
};

// What the pool keeps of a connection; a driver's connection derives from
// it and closes itself when destroyed.
class PooledConnection {
 public:
  explicit PooledConnection(std::chrono::system_clock::time_point now)
      : created(now), returned(now) {}
  virtual ~PooledConnection() = default;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  // False when an idle connection may not be handed out again (its server
  // ended it). Asked with the pool's lock held: it must not block.
  virtual bool StillUsable() { return true; }

  const std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point returned;
};

// One connection taken from a handle, given back to it by the destructor.
// A driver's lease derives from it; the handle befriends this class for
// its Release.
template <typename Handle, typename Connection>
class LeaseOf {
 public:
  LeaseOf(std::shared_ptr<Handle> handle, std::unique_ptr<Connection> conn)
      : handle_(std::move(handle)), conn_(std::move(conn)) {}
  ~LeaseOf() { handle_->Release(std::move(conn_)); }
  LeaseOf(const LeaseOf&) = delete;
  LeaseOf& operator=(const LeaseOf&) = delete;

  Connection& conn() const { return *conn_; }

 private:
  std::shared_ptr<Handle> handle_;
  std::unique_ptr<Connection> conn_;
};

// Limits, idle list and statistics of one pool, safe for use by any thread.
// A handle derives from it: the setters and statistics are the handle's own.
class PoolCore {
 public:
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // Lowering the open limit lowers the idle limit with it.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::seconds d);
  void SetConnMaxIdleTime(std::chrono::seconds d);
  Limits limits() const;

  struct Stats {
    int open = 0;
    int idle = 0;
    int in_use = 0;
  };
  Stats stats() const;

  bool closed() const;

 protected:
  using Owned = std::unique_ptr<PooledConnection>;

  // `closed_error` answers every Take after CloseIdle.
  explicit PoolCore(std::string_view closed_error) : closed_error_(closed_error) {}
  ~PoolCore() = default;

  // The most recently returned idle connection still within its limits, or
  // nullptr with an open slot reserved for a new one (given back with
  // Abandon when it fails to open). Waits while the open limit is reached;
  // past `deadline`, fails with `timeout_error`.
  [[nodiscard]] futils::Result<Owned> Take(
      std::optional<std::chrono::steady_clock::time_point> deadline = {},
      std::string_view timeout_error = {});
  void Abandon();
  // A connection given back: kept idle when `reusable` and within the
  // limits, closed otherwise (outside the lock).
  void Give(Owned conn, bool reusable);
  // Every later Take fails; answers the idle connections for the driver to
  // close. Connections in use close when they are given back.
  std::vector<Owned> CloseIdle();

 private:
  bool Expired(const PooledConnection& c, std::chrono::system_clock::time_point now) const;
  // Moves idle connections beyond max_idle, the longest idle first, to `out`.
  void TrimIdle(std::vector<Owned>& out);

  const std::string closed_error_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable freed_;
  std::vector<Owned> idle_;  // the front was returned first
  int open_ = 0;
  bool closed_ = false;
  Limits limits_;
};

// Closes handles taken out of a pool's table once their grace is over, for
// statements still running on them. One thread for all of them; it reads
// futils::Now(), so tests move the clock instead of waiting.
template <typename Handle>
class DelayedCloser {
 public:
  using Ptr = std::shared_ptr<Handle>;

  explicit DelayedCloser(std::chrono::seconds grace) : grace_(grace) {}

  void Schedule(Ptr h) {
    if (!h) return;
    std::lock_guard lock(mu_);
    pending_.push_back({futils::Now() + grace_, std::move(h)});
    if (!thread_.joinable() && !stopped_) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_one();
  }

  // The orderly stop, last of all: ends and joins the thread. Handles still
  // in their grace, and those scheduled later, close with the process.
  void Stop() {
    std::jthread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    // Asked to stop and joined as it goes.
  }

  // Closes at once the handles in their grace that `pick` chooses.
  void CloseNow(const std::function<bool(const Handle&)>& pick) {
    std::vector<Ptr> due;
    {
      std::lock_guard lock(mu_);
      due = TakeWhere([&](const Pending& p) { return pick(*p.handle); });
    }
    for (auto& h : due) (void)h->Close();
  }

 private:
  struct Pending {
    std::chrono::system_clock::time_point due;
    Ptr handle;
  };

  // Under mu_: removes the pending entries `pick` chooses, in order.
  template <typename Pick>
  std::vector<Ptr> TakeWhere(Pick pick) {
    auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                       [&](const Pending& p) { return !pick(p); });
    std::vector<Ptr> out;
    for (auto it = split; it != pending_.end(); ++it) out.push_back(std::move(it->handle));
    pending_.erase(split, pending_.end());
    return out;
  }

  void Run(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "pool-closer");
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      const auto now = futils::Now();
      std::vector<Ptr> due = TakeWhere([&](const Pending& p) { return p.due <= now; });
      if (!due.empty()) {
        lock.unlock();
        for (auto& h : due) (void)h->Close();
        due.clear();
        lock.lock();
        continue;
      }
      // At most a second asleep, so a moved test clock is seen soon.
      auto wait = std::chrono::milliseconds(1000);
      for (const auto& p : pending_) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.due - now));
      }
      cv_.wait_for(lock, stop, wait, [] { return false; });
    }
  }

  const std::chrono::seconds grace_;
  std::mutex mu_;  // guards pending_ and the start of thread_
  std::condition_variable_any cv_;
  std::vector<Pending> pending_;
  bool stopped_ = false;  // under mu_: Stop ran, no thread starts again
  std::jthread thread_;   // last: stopped and joined before the rest goes
};

// The process-wide table of one kind of handle, by key. Handles are shared
// and reference-counted: callers never close one. A handle that fails its
// ping is replaced and closed after the closer's grace.
template <typename Handle>
class HandleTable {
 public:
  using Ptr = std::shared_ptr<Handle>;

  struct Kind {
    std::string_view prefix;   // of errors: "<prefix>: failed to open <key>: ..."
    Limits limits;             // of every new handle
    std::string_view created;  // the debug line of a new handle
    std::string_view key_field;
    std::chrono::seconds grace;
  };
  // Opens a new handle of `key` (without connecting), and pings one.
  using Opener = std::function<futils::Result<Ptr>(const std::string& key)>;
  using Pinger = std::function<futils::Result<>(Handle& h)>;

  HandleTable(Kind kind, Opener open, Pinger ping)
      : kind_(kind), open_(std::move(open)), ping_(std::move(ping)), closer_(kind.grace) {}

  // The handle of `key`, made at first use and pinged on every request.
  // Errors: "<prefix>: failed to open <key>: ..." / "<prefix>: failed to ping <key>: ...".
  futils::Result<Ptr> Get(const std::string& key) {
    Ptr h;
    {
      std::shared_lock lock(mu_);
      if (auto it = handles_.find(key); it != handles_.end()) h = it->second;
    }
    if (h) {
      // The shared pointer keeps the handle alive, so the ping needs no lock.
      if (ping_(*h)) return h;
      {
        std::unique_lock lock(mu_);
        // Another task may have replaced it already.
        if (auto it = handles_.find(key); it != handles_.end() && it->second == h) {
          handles_.erase(it);
        }
      }
      closer_.Schedule(std::move(h));
    }
    std::unique_lock lock(mu_);
    return CreateLocked(key);
  }

  // Takes the handles whose key `pick` chooses out of the table.
  std::vector<Ptr> Remove(const std::function<bool(const std::string& key)>& pick) {
    std::vector<Ptr> removed;
    std::unique_lock lock(mu_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (pick(it->first)) {
        removed.push_back(std::move(it->second));
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  // Empties the table, calling `close` on every handle under the lock, so
  // that no request meanwhile gets a handle about to close.
  void Clear(const std::function<void(const std::string& key, Handle& h)>& close) {
    std::unique_lock lock(mu_);
    for (auto& [key, h] : handles_) close(key, *h);
    handles_.clear();
  }

  DelayedCloser<Handle>& closer() { return closer_; }

 private:
  // Under the write lock: another task may have made the handle while this
  // one waited for the lock.
  futils::Result<Ptr> CreateLocked(const std::string& key) {
    if (auto it = handles_.find(key); it != handles_.end()) {
      if (ping_(*it->second)) return it->second;
      closer_.Schedule(std::move(it->second));
      handles_.erase(it);
    }
    auto opened = open_(key);
    if (!opened) {
      return futils::Wrap(
          fmt::format("{}: failed to open {}: {}", kind_.prefix, key, opened.error().text()),
          opened.error());
    }
    Ptr h = *opened;
    h->SetMaxOpenConns(kind_.limits.max_open);
    h->SetMaxIdleConns(kind_.limits.max_idle);
    h->SetConnMaxLifetime(kind_.limits.lifetime);
    h->SetConnMaxIdleTime(kind_.limits.idle_time);
    if (auto ping = ping_(*h); !ping) {
      (void)h->Close();
      return futils::Wrap(
          fmt::format("{}: failed to ping {}: {}", kind_.prefix, key, ping.error().text()),
          ping.error());
    }
    handles_.emplace(key, h);
    rplog::Debug("{} {}={}", kind_.created, kind_.key_field, key);
    return h;
  }

  const Kind kind_;
  const Opener open_;
  const Pinger ping_;
  std::shared_mutex mu_;  // guards handles_
  std::map<std::string, Ptr, std::less<>> handles_;
  DelayedCloser<Handle> closer_;  // after handles_: stopped before they go
};

}  // namespace dbpool
