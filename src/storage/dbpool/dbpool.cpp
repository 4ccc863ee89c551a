#include "storage/dbpool/dbpool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace dbpool {

namespace {

constexpr int kMaxOpen = 10;
constexpr int kMaxIdle = 5;
constexpr std::chrono::seconds kLifetime{300};
constexpr std::chrono::seconds kIdleTime{120};
constexpr mode_t kDatabaseMode = 0660;

// The logger has no fields of its own besides "error"; the others follow
// the message as key=value, as the console form writes them.
std::string WithField(std::string_view message, std::string_view key, std::string_view value) {
  return fmt::format("{} {}={}", message, key, value);
}

struct Table {
  std::shared_mutex mu;  // guards handles
  std::map<std::string, HandlePtr, std::less<>> handles;
};

Table& Pool() {
  static Table table;
  return table;
}

// Closes removed handles once their grace is over. One thread for all of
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

  // Closes at once the handles of `file` still in their grace.
  void CloseFile(const std::string& file) {
    std::vector<HandlePtr> due;
    {
      std::lock_guard lock(mu_);
      auto split = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.handle->file() != file;
      });
      for (auto it = split; it != pending_.end(); ++it) due.push_back(std::move(it->handle));
      pending_.erase(split, pending_.end());
    }
    for (auto& h : due) (void)h->Close();
  }

 private:
  struct Pending {
    std::chrono::system_clock::time_point due;
    HandlePtr handle;
  };

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const auto now = futils::Now();
      std::vector<HandlePtr> due;
      auto split = std::stable_partition(pending_.begin(), pending_.end(),
                                         [&](const Pending& p) { return p.due > now; });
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
      auto wait = std::chrono::milliseconds(1000);
      if (pending_.empty()) {
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      for (const auto& p : pending_) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.due - now));
      }
      cv_.wait_for(lock, stop, wait, [] { return false; });
    }
  }

  std::mutex mu_;  // guards pending_ and the start of thread_
  std::condition_variable_any cv_;
  std::vector<Pending> pending_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

DelayedCloser& Closer() {
  static DelayedCloser closer;
  return closer;
}

void DelayedClose(HandlePtr h) {
  if (h) Closer().Schedule(std::move(h));
}

// Under the pool's write lock.
futils::Result<HandlePtr> CreateLocked(Table& t, const std::string& key) {
  if (auto it = t.handles.find(key); it != t.handles.end()) {
    if (it->second->Ping()) return it->second;
    DelayedClose(std::move(it->second));
    t.handles.erase(it);
  }
  auto opened = Handle::Open(ConnectionString(key));
  if (!opened) {
    return futils::Wrap(fmt::format("dbpool: failed to open {}: {}", key, opened.error().text()),
                        opened.error());
  }
  HandlePtr h = *opened;
  h->SetMaxOpenConns(kMaxOpen);
  h->SetMaxIdleConns(kMaxIdle);
  h->SetConnMaxLifetime(kLifetime);
  h->SetConnMaxIdleTime(kIdleTime);
  if (auto ping = h->Ping(); !ping) {
    (void)h->Close();
    return futils::Wrap(fmt::format("dbpool: failed to ping {}: {}", key, ping.error().text()),
                        ping.error());
  }
  t.handles.emplace(key, h);
  rplog::Debug("{}", WithField("dbpool: created new connection pool", "path", key));
  return h;
}

futils::Result<HandlePtr> Create(const std::string& key) {
  Table& t = Pool();
  std::unique_lock lock(t.mu);
  return CreateLocked(t, key);
}

bool IsReaderKey(std::string_view key) { return key.find(kReadOnlySuffix) != std::string::npos; }

struct Owner {
  uid_t uid;
  gid_t gid;
};

futils::Result<Owner> WebUser() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwnam_r("www-data", &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return futils::Fail("user www-data not found");
  }
  return Owner{pw.pw_uid, pw.pw_gid};
}

}  // namespace

std::string ConnectionString(std::string_view key) {
  std::string out(key);
  if (key.find('?') == std::string_view::npos) {
    out += "?_journal_mode=WAL&_busy_timeout=5000";
  } else if (key.find("_journal_mode") == std::string_view::npos) {
    out += "&_journal_mode=WAL&_busy_timeout=5000";
  }
  return out;
}

futils::Result<HandlePtr> Get(std::string_view key_view) {
  const std::string key(key_view);
  Table& t = Pool();
  HandlePtr h;
  {
    std::shared_lock lock(t.mu);
    if (auto it = t.handles.find(key); it != t.handles.end()) h = it->second;
  }
  if (!h) return Create(key);
  // The shared pointer keeps the handle alive, so the ping needs no lock.
  if (h->Ping()) return h;
  {
    std::unique_lock lock(t.mu);
    // Another task may have replaced it already.
    if (auto it = t.handles.find(key); it != t.handles.end() && it->second == h) {
      t.handles.erase(it);
    }
  }
  DelayedClose(std::move(h));
  return Create(key);
}

futils::Result<HandlePtr> GetReadOnly(std::string_view path) {
  auto h = Get(std::string(path) + std::string(kReadOnlySuffix));
  if (h) return h;
  rplog::Warn("{} dbpool: {} RO connection failed,{} falling back to regular connection",
              futils::GetCalleRuntime(), path, h.error().text());
  return Get(path);
}

futils::Result<> Close(std::string_view key) {
  HandlePtr h;
  {
    Table& t = Pool();
    std::unique_lock lock(t.mu);
    if (auto it = t.handles.find(key); it != t.handles.end()) {
      h = std::move(it->second);
      t.handles.erase(it);
    }
  }
  DelayedClose(std::move(h));
  return {};
}

void CloseAll() {
  Table& t = Pool();
  std::unique_lock lock(t.mu);
  for (auto& [key, h] : t.handles) {
    if (auto r = h->Close(); !r) {
      rplog::Write(rplog::Level::kWarn,
                   WithField("dbpool: error closing connection", "path", key), r.error().text());
    }
  }
  t.handles.clear();
  rplog::Info("dbpool: all connections closed");
}

int CloseAllReadOnly() {
  std::vector<HandlePtr> removed;
  {
    Table& t = Pool();
    std::unique_lock lock(t.mu);
    for (auto it = t.handles.begin(); it != t.handles.end();) {
      if (IsReaderKey(it->first)) {
        removed.push_back(std::move(it->second));
        it = t.handles.erase(it);
      } else {
        ++it;
      }
    }
  }
  const int count = static_cast<int>(removed.size());
  for (auto& h : removed) DelayedClose(std::move(h));
  if (count > 0) {
    rplog::Debug("{}", WithField("dbpool: refreshed read-only connection pools", "count",
                                 std::to_string(count)));
  }
  return count;
}

int ClosePath(std::string_view path) {
  std::vector<HandlePtr> removed;
  {
    Table& t = Pool();
    std::unique_lock lock(t.mu);
    for (const std::string& key :
         {std::string(path), std::string(path) + std::string(kReadOnlySuffix)}) {
      if (auto it = t.handles.find(key); it != t.handles.end()) {
        removed.push_back(std::move(it->second));
        t.handles.erase(it);
      }
    }
  }
  for (auto& h : removed) (void)h->Close();
  Closer().CloseFile(std::string(path));
  return static_cast<int>(removed.size());
}

futils::Result<> CreateDatabaseFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  // Made under a name of its own and linked into place: the path itself is
  // never opened here, so a connection that another thread opens on the new
  // file meanwhile keeps its locks.
  std::string temp = path + ".new.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return futils::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  futils::Result<> r;
  if (::fchmod(fd, kDatabaseMode) != 0) r = futils::Fail(std::strerror(errno));
  if (r) {
    auto www = WebUser();
    if (!www) {
      r = www.error();
    } else if (::fchown(fd, www->uid, www->gid) != 0) {
      r = futils::Fail(std::strerror(errno));
    }
  }
  ::close(fd);
  // Another creator that came first wins; its file stays as it is.
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    r = futils::Fail(fmt::format("link {}: {}", path, std::strerror(errno)));
  }
  ::unlink(temp.c_str());
  return r;
}

futils::Result<> SetFileOwnerAndMode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return futils::Fail(fmt::format("lstat {}: {}", path, std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return futils::Fail(fmt::format("{} is a symbolic link, left as it is", path));
  }
  // By path only: no descriptor of the file is opened, none closed. With
  // AT_SYMLINK_NOFOLLOW a link put in place after the lstat is refused
  // (glibc reaches the file through an O_PATH descriptor, which holds no
  // locks and drops none).
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return futils::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  }
  auto www = WebUser();
  if (!www) return www.error();
  if (::fchownat(AT_FDCWD, path.c_str(), www->uid, www->gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return futils::Fail(fmt::format("chown {}: {}", path, std::strerror(errno)));
  }
  return {};
}

bool OpenInProcess(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // stat follows the descriptor's link to the open file itself.
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      return true;
    }
  }
  return static_cast<bool>(ec);
}

futils::Result<> SetDatabaseFileOwner(const std::string& path) {
  auto r = SetFileOwnerAndMode(path, kDatabaseMode);
  // SQLite gives new -wal/-shm files the database's mode and owner; older
  // ones are brought in line here.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0) (void)SetFileOwnerAndMode(side, kDatabaseMode);
  }
  return r;
}

}  // namespace dbpool
