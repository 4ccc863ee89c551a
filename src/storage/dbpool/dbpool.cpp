#include "storage/dbpool/dbpool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace dbpool {

namespace {

constexpr mode_t kDatabaseMode = 0660;

// The logger has no fields of its own besides "error"; the others follow
// the message as key=value, as the console form writes them.
std::string WithField(std::string_view message, std::string_view key, std::string_view value) {
  return fmt::format("{} {}={}", message, key, value);
}

// Open, idle, lifetime, idle time.
constexpr Limits kLimits{10, 5, std::chrono::seconds(300), std::chrono::seconds(120)};

HandleTable<Handle>& Pool() {
  static HandleTable<Handle> table(
      {"dbpool", kLimits, "dbpool: created new connection pool", "path", kCloseDelay},
      [](const std::string& key) { return Handle::Open(ConnectionString(key)); },
      [](Handle& h) { return h.Ping(); });
  return table;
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

futils::Result<HandlePtr> Get(std::string_view key) { return Pool().Get(std::string(key)); }

futils::Result<HandlePtr> GetReadOnly(std::string_view path) {
  auto h = Get(std::string(path) + std::string(kReadOnlySuffix));
  if (h) return h;
  rplog::Warn("{} dbpool: {} RO connection failed,{} falling back to regular connection",
              futils::GetCalleRuntime(), path, h.error().text());
  return Get(path);
}

futils::Result<> Close(std::string_view key) {
  for (auto& h : Pool().Remove([&](const std::string& k) { return k == key; })) {
    Pool().closer().Schedule(std::move(h));
  }
  return {};
}

void CloseAll() {
  Pool().Clear([](const std::string& key, Handle& h) {
    if (auto r = h.Close(); !r) {
      rplog::Write(rplog::Level::kWarn, WithField("dbpool: error closing connection", "path", key),
                   r.error().text());
    }
  });
  rplog::Info("dbpool: all connections closed");
}

void StopCloser() { Pool().closer().Stop(); }

int CloseAllReadOnly() {
  std::vector<HandlePtr> removed = Pool().Remove(IsReaderKey);
  const int count = static_cast<int>(removed.size());
  for (auto& h : removed) Pool().closer().Schedule(std::move(h));
  if (count > 0) {
    rplog::Debug("{}", WithField("dbpool: refreshed read-only connection pools", "count",
                                 std::to_string(count)));
  }
  return count;
}

int ClosePath(std::string_view path) {
  const std::string reader = std::string(path) + std::string(kReadOnlySuffix);
  std::vector<HandlePtr> removed =
      Pool().Remove([&](const std::string& key) { return key == path || key == reader; });
  for (auto& h : removed) (void)h->Close();
  Pool().closer().CloseNow([&](const Handle& h) { return h.file() == path; });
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
