#include "storage/pgpool/pgpool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace pgpool {

namespace {

constexpr std::string_view kSocketDir = "/run/ZelmarStats";
constexpr std::string_view kDatabase = "proxydb";
constexpr std::string_view kUser = "ZelmarStats";

constexpr int kMaxOpen = 25;
constexpr int kMaxIdle = 10;
constexpr std::chrono::seconds kLifetime{900};
constexpr std::chrono::seconds kIdleTime{300};

struct Table {
  std::shared_mutex mu;  // guards handles
  std::map<std::string, HandlePtr, std::less<>> handles;
};

Table& Pools() {
  static Table* table = new Table();  // never destroyed: workers may ask at exit
  return *table;
}

// Closes replaced pools once their grace is over. One thread for all of
// them; it reads futils::Now(), so tests move the clock instead of waiting.
class DelayedCloser {
 public:
  void Schedule(HandlePtr h) {
    std::lock_guard lock(mu_);
    pending_.push_back({futils::Now() + kCloseDelay, std::move(h)});
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_one();
  }

 private:
  struct Pending {
    std::chrono::system_clock::time_point due;
    HandlePtr handle;
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      const auto now = futils::Now();
      auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const Pending& p) { return p.due > now; });
      std::vector<HandlePtr> due;
      for (auto it = split; it != pending_.end(); ++it) due.push_back(std::move(it->handle));
      pending_.erase(split, pending_.end());
      if (!due.empty()) {
        lock.unlock();
        for (auto& h : due) (void)h->Close();
        due.clear();
        lock.lock();
        continue;
      }
      // At most a second asleep, so a moved test clock is seen soon.
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  }

  std::mutex mu_;  // guards pending_ and the start of thread_
  std::condition_variable_any cv_;
  std::vector<Pending> pending_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

void DelayedClose(HandlePtr h) {
  static DelayedCloser* closer = new DelayedCloser();
  if (h) closer->Schedule(std::move(h));
}

// A libpq keyword value: Quote("a b'c") returns 'a b\'c'.
std::string Quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string BaseParameters() {
  return fmt::format("host={} dbname={} user={} sslmode={} connect_timeout={}",
                     Quote(futils::Root(kSocketDir)), Quote(kDatabase), Quote(kUser),
                     Quote("disable"), Quote(std::to_string(kPingLimit.count())));
}

std::string WithField(std::string_view message, std::string_view key, std::string_view value) {
  return fmt::format("{} {}={}", message, key, value);
}

// Under the table's write lock: another task may have made the pool while
// this one waited for the lock.
futils::Result<HandlePtr> CreateLocked(Table& t, const std::string& name) {
  if (auto it = t.handles.find(name); it != t.handles.end()) {
    if (it->second->Ping(kPingLimit)) return it->second;
    DelayedClose(std::move(it->second));
    t.handles.erase(it);
  }
  auto opened = Handle::Open(name, ConnectionString(name));
  if (!opened) {
    return futils::Wrap(fmt::format("pgpool: failed to open {}: {}", name, opened.error().text()),
                        opened.error());
  }
  HandlePtr h = *opened;
  h->SetMaxOpenConns(kMaxOpen);
  h->SetMaxIdleConns(kMaxIdle);
  h->SetConnMaxLifetime(kLifetime);
  h->SetConnMaxIdleTime(kIdleTime);
  if (auto ping = h->Ping(kPingLimit); !ping) {
    (void)h->Close();
    return futils::Wrap(fmt::format("pgpool: failed to ping {}: {}", name, ping.error().text()),
                        ping.error());
  }
  t.handles.emplace(name, h);
  rplog::Debug("{}", WithField("pgpool: created new PostgreSQL connection pool", "pool", name));
  return h;
}

futils::Result<HandlePtr> getOrCreate(std::string_view name_view) {
  const std::string name(name_view);
  Table& t = Pools();
  HandlePtr h;
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.handles.find(name); it != t.handles.end()) h = it->second;
  }
  if (h) {
    // The shared pointer keeps the pool alive, so the ping needs no lock.
    if (h->Ping(kPingLimit)) return h;
    {
      std::unique_lock lock(t.mu);
      if (auto it = t.handles.find(name); it != t.handles.end() && it->second == h) {
        t.handles.erase(it);
      }
    }
    DelayedClose(std::move(h));
  }
  std::unique_lock lock(t.mu);
  return CreateLocked(t, name);
}

}  // namespace

bool IsTimeZoneName(std::string_view zone) {
  static const RE2 kZone("^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$");
  return zone.size() <= 64 && RE2::FullMatch(zone, kZone);
}

const std::string& SessionTimeZone() {
  static const std::string zone = futils::GetTimeZone();
  return zone;
}

std::string ConnectionString(std::string_view name) {
  if (name == kReadWrite) {
    std::string options = "-c default_transaction_read_only=off";
    const std::string& zone = SessionTimeZone();
    if (IsTimeZoneName(zone)) {
      options += " -c TimeZone=" + zone;
    } else {
      static std::once_flag warned;
      std::call_once(warned, [&] {
        rplog::Warn("{}", WithField("pgpool: time zone left to the server", "zone", zone));
      });
    }
    return BaseParameters() + " options=" + Quote(options);
  }
  if (name == kReadOnly) {
    return BaseParameters() + " options=" + Quote("-c default_transaction_read_only=on");
  }
  if (name == kBouncer) return BaseParameters() + " port=" + Quote("6432");
  return {};
}

bool BouncerInUse() {
  return sockets::GET_INFO_INT("PgBouncerEnabled") == 1 &&
         sockets::GET_INFO_INT("DisablePGBouncer") != 1;
}

futils::Result<HandlePtr> Get() { return getOrCreate(BouncerInUse() ? kBouncer : kReadWrite); }

futils::Result<HandlePtr> GetRO() { return getOrCreate(BouncerInUse() ? kBouncer : kReadOnly); }

futils::Result<HandlePtr> GetBouncer() { return getOrCreate(kBouncer); }

}  // namespace pgpool
