#include "core/futils/journal.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/futils/atomicfile.h"
#include "core/futils/oserror.h"

namespace futils {

namespace {

constexpr std::string_view kStorePrefix = ".journal-";

// The innermost journal open on this thread; each knows the one it hides.
thread_local WriteJournal* t_innermost = nullptr;

// The stores of the journals open in this process. A store found in a tree
// that none of them owns, named after this process or after one that is
// gone, was left by a build that did not end, and goes.
struct Stores {
  std::mutex mu;  // guards `open` and the making and sweeping of stores
  std::set<std::string> open;
};

Stores& OpenStores() {
  static auto* stores = new Stores;
  return *stores;
}

void RemoveStoreDir(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

// Stores below `tree` that no open journal owns. The caller holds the lock.
void SweepLeftStores(const std::string& tree, const Stores& stores) {
  DIR* d = ::opendir(tree.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kStorePrefix)) continue;
    const std::string dir = tree + "/" + std::string(name);
    const pid_t pid = static_cast<pid_t>(std::atol(name.data() + kStorePrefix.size()));
    const bool alive = pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
    if (!alive && !stores.open.contains(dir)) left.push_back(dir);
  }
  ::closedir(d);
  for (const auto& dir : left) RemoveStoreDir(dir);
}

}  // namespace

WriteJournal::WriteJournal(std::string tree) : tree_(CleanPath(tree)), outer_(t_innermost) {
  t_innermost = this;
}

WriteJournal::~WriteJournal() {
  DropStore();
  // Journals close in the reverse order of their opening; unlink this one
  // wherever it stands all the same.
  for (WriteJournal** at = &t_innermost; *at != nullptr; at = &(*at)->outer_) {
    if (*at == this) {
      *at = outer_;
      break;
    }
  }
}

void WriteJournal::Fail(const Error& error) {
  if (!failure_) failure_ = error;
}

std::vector<std::string> WriteJournal::Changed() const {
  std::vector<std::string> out;
  for (const auto& k : kept_) out.push_back(k.path);
  return out;
}

bool WriteJournal::Covers(const std::string& path) const {
  if (!path.starts_with(tree_ + "/")) return false;
  return store_.empty() || !path.starts_with(store_ + "/");
}

void WriteJournal::BeforeChange(std::string_view path, Change how) {
  if (t_innermost == nullptr) return;
  const std::string clean = CleanPath(path);
  for (WriteJournal* j = t_innermost; j != nullptr; j = j->outer_) {
    if (!j->rolling_back_ && j->Covers(clean)) j->Keep(clean, how);
  }
}

void WriteJournal::WriteFailed(std::string_view path, const Error& error) {
  if (t_innermost == nullptr) return;
  const std::string clean = CleanPath(path);
  for (WriteJournal* j = t_innermost; j != nullptr; j = j->outer_) {
    if (j->Covers(clean)) j->Fail(error);
  }
}

void WriteJournal::Keep(const std::string& path, Change how) {
  if (!seen_.insert(path).second) return;
  Kept k;
  k.path = path;
  if (::lstat(path.c_str(), &k.st) != 0) {
    // Only a file known to be missing is removed again by a rollback.
    if (errno == ENOENT) {
      kept_.push_back(std::move(k));
    } else {
      Fail(futils::Fail(OsError("lstat", path, errno)));
    }
    return;
  }
  if (S_ISLNK(k.st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target) {
      Fail(futils::Fail(OsError("readlink", path, errno)));
      return;
    }
    k.kind = Kept::Kind::kSymlink;
    k.saved.assign(target, static_cast<std::size_t>(n));
    kept_.push_back(std::move(k));
    return;
  }
  if (!S_ISREG(k.st.st_mode)) return;  // a write over a directory fails by itself
  // A link costs no space, which a full disk has not; a file rewritten in
  // place would change under its link, so that one is kept as its bytes.
  if (how == Change::kReplace && MakeStore()) {
    const std::string link = fmt::format("{}/{}", store_, links_++);
    if (::link(path.c_str(), link.c_str()) == 0) {
      k.kind = Kept::Kind::kLinked;
      k.saved = link;
      kept_.push_back(std::move(k));
      return;
    }
  }
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    Fail(bytes.error());
    return;
  }
  k.kind = Kept::Kind::kBytes;
  k.saved = std::move(*bytes);
  kept_.push_back(std::move(k));
}

bool WriteJournal::MakeStore() {
  if (!store_.empty()) return true;
  auto& stores = OpenStores();
  std::lock_guard lock(stores.mu);
  SweepLeftStores(tree_, stores);
  std::string dir = fmt::format("{}/{}{}.XXXXXX", tree_, kStorePrefix, ::getpid());
  if (::mkdtemp(dir.data()) == nullptr) return false;
  store_ = dir;
  stores.open.insert(store_);
  return true;
}

void WriteJournal::DropStore() {
  if (store_.empty()) return;
  auto& stores = OpenStores();
  std::lock_guard lock(stores.mu);
  RemoveStoreDir(store_);
  stores.open.erase(store_);
  store_.clear();
}

Result<> WriteJournal::Rollback() {
  std::optional<Error> first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  rolling_back_ = true;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    const Kept& k = *it;
    const char* path = k.path.c_str();
    switch (k.kind) {
      case Kept::Kind::kAbsent: {
        struct stat st {};
        if (::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path) != 0) {
          note(futils::Fail(OsError("remove", k.path, errno)));
        }
        break;
      }
      case Kept::Kind::kLinked:
        if (::rename(k.saved.c_str(), path) != 0) {
          note(futils::Fail(OsError("rename", k.path, errno)));
        }
        break;
      case Kept::Kind::kBytes:
        if (auto r = ReplaceFile(k.path, k.saved, k.st.st_mode & 07777); !r) {
          note(r.error());
        } else if (::geteuid() == 0) {
          (void)::lchown(path, k.st.st_uid, k.st.st_gid);
        }
        break;
      case Kept::Kind::kSymlink: {
        const std::string tmp = k.path + ".journal";
        ::unlink(tmp.c_str());
        if (::symlink(k.saved.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path) != 0) {
          note(futils::Fail(OsError("symlink", k.path, errno)));
          ::unlink(tmp.c_str());
        }
        break;
      }
    }
  }
  rolling_back_ = false;
  kept_.clear();
  seen_.clear();
  DropStore();
  if (first) return *first;
  return {};
}

}  // namespace futils
