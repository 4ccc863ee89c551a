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
    if (!name.starts_with(kJournalStorePrefix)) continue;
    const std::string dir = tree + "/" + std::string(name);
    const pid_t pid = static_cast<pid_t>(std::atol(name.data() + kJournalStorePrefix.size()));
    const bool alive = pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
    if (!alive && !stores.open.contains(dir)) left.push_back(dir);
  }
  ::closedir(d);
  for (const auto& dir : left) RemoveStoreDir(dir);
}

// Makes `store` (when empty) a fresh store directory at the top of `tree`.
bool MakeStoreDir(const std::string& tree, std::string& store) {
  if (!store.empty()) return true;
  auto& stores = OpenStores();
  std::lock_guard lock(stores.mu);
  SweepLeftStores(tree, stores);
  std::string dir = fmt::format("{}/{}{}.XXXXXX", tree, kJournalStorePrefix, ::getpid());
  if (::mkdtemp(dir.data()) == nullptr) return false;
  store = dir;
  stores.open.insert(store);
  return true;
}

void DropStoreDir(std::string& store) {
  if (store.empty()) return;
  auto& stores = OpenStores();
  std::lock_guard lock(stores.mu);
  RemoveStoreDir(store);
  stores.open.erase(store);
  store.clear();
}

}  // namespace

WriteJournal::WriteJournal(std::string tree) : tree_(CleanPath(tree)), outer_(t_innermost) {
  t_innermost = this;
}

WriteJournal::~WriteJournal() {
  DropStore();
  Detach();
}

void WriteJournal::Detach() {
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
  std::optional<Error> error;
  auto k = Capture(
      path, how,
      [this] { return MakeStore() ? fmt::format("{}/{}", store_, links_++) : std::string(); },
      error);
  if (error) Fail(*error);
  if (k) kept_.push_back(std::move(*k));
}

std::optional<WriteJournal::Kept> WriteJournal::Capture(const std::string& path, Change how,
                                                        const std::function<std::string()>& link,
                                                        std::optional<Error>& error) {
  Kept k;
  k.path = path;
  if (::lstat(path.c_str(), &k.st) != 0) {
    // Only a file known to be missing is removed again by a rollback.
    if (errno == ENOENT) return k;
    error = futils::Fail(OsError("lstat", path, errno));
    return std::nullopt;
  }
  if (S_ISLNK(k.st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target) {
      error = futils::Fail(OsError("readlink", path, errno));
      return std::nullopt;
    }
    k.kind = Kept::Kind::kSymlink;
    k.saved.assign(target, static_cast<std::size_t>(n));
    return k;
  }
  if (!S_ISREG(k.st.st_mode)) return std::nullopt;  // a write over a directory fails by itself
  // A link costs no space, which a full disk has not; a file rewritten in
  // place would change under its link, so that one is kept as its bytes.
  if (how == Change::kReplace) {
    if (std::string name = link(); !name.empty() && ::link(path.c_str(), name.c_str()) == 0) {
      k.kind = Kept::Kind::kLinked;
      k.saved = std::move(name);
      return k;
    }
  }
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    error = bytes.error();
    return std::nullopt;
  }
  k.kind = Kept::Kind::kBytes;
  k.saved = std::move(*bytes);
  return k;
}

Result<> WriteJournal::Put(const Kept& k, const std::string& through) {
  const char* path = k.path.c_str();
  switch (k.kind) {
    case Kept::Kind::kAbsent: {
      struct stat st {};
      if (::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path) != 0) {
        return futils::Fail(OsError("remove", k.path, errno));
      }
      return {};
    }
    case Kept::Kind::kLinked: {
      std::string from = k.saved;
      if (!through.empty()) {
        if (::link(k.saved.c_str(), through.c_str()) != 0) {
          return futils::Fail(OsError("link", k.path, errno));
        }
        from = through;
      }
      if (::rename(from.c_str(), path) != 0) {
        const int err = errno;
        if (!through.empty()) ::unlink(through.c_str());
        return futils::Fail(OsError("rename", k.path, err));
      }
      return {};
    }
    case Kept::Kind::kBytes:
      if (auto r = ReplaceFile(k.path, k.saved, k.st.st_mode & 07777); !r) return r;
      if (::geteuid() == 0) (void)::lchown(path, k.st.st_uid, k.st.st_gid);
      return {};
    case Kept::Kind::kSymlink: {
      const std::string tmp = through.empty() ? k.path + ".journal" : through;
      ::unlink(tmp.c_str());
      if (::symlink(k.saved.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return futils::Fail(OsError("symlink", k.path, err));
      }
      return {};
    }
  }
  return {};
}

bool WriteJournal::MakeStore() { return MakeStoreDir(tree_, store_); }

void WriteJournal::DropStore() { DropStoreDir(store_); }

Result<> WriteJournal::Rollback() {
  std::optional<Error> first;
  rolling_back_ = true;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (auto r = Put(*it); !r && !first) first = r.error();
  }
  rolling_back_ = false;
  kept_.clear();
  seen_.clear();
  DropStore();
  if (first) return *first;
  return {};
}

// --- WriteSeries ------------------------------------------------------------

struct WriteSeries::File {
  std::vector<std::size_t> builds;          // the builds that changed it, in order
  std::vector<WriteJournal::Kept> before;   // before[i]: as it was before builds[i]
  std::optional<WriteJournal::Kept> after;  // as the last of them left it
  // The version in place: i < builds.size() is before[i], builds.size() is
  // `after`.
  std::size_t shown = 0;
  bool fixed = false;  // a version could not be kept: never touched again
};

WriteSeries::WriteSeries(std::string tree) : tree_(CleanPath(tree)) {}

WriteSeries::~WriteSeries() { DropStoreDir(store_); }

std::string WriteSeries::NextLink() {
  if (!MakeStoreDir(tree_, store_)) return {};
  return fmt::format("{}/{}", store_, links_++);
}

Result<> WriteSeries::Add(WriteJournal& journal) {
  journal.Detach();
  std::optional<Error> first;
  auto note = [&](const Error& e) {
    if (!first) first = e;
  };
  if (journal.tree_ != tree_) {
    return futils::Fail(
        fmt::format("journal of {} added to the series of {}", journal.tree_, tree_));
  }
  const std::size_t build = changed_.size();
  auto& changed = changed_.emplace_back();
  for (auto& before : journal.kept_) {
    // The journal's store goes with it: its links move to the series' own.
    if (before.kind == WriteJournal::Kept::Kind::kLinked) {
      const std::string moved = NextLink();
      if (moved.empty() || ::rename(before.saved.c_str(), moved.c_str()) != 0) {
        note(futils::Fail(OsError("rename", before.saved, errno)));
        auto bytes = ReadWholeFile(before.saved);
        if (!bytes) {
          note(bytes.error());
          before.kind = WriteJournal::Kept::Kind::kAbsent;
        } else {
          before.kind = WriteJournal::Kept::Kind::kBytes;
          before.saved = std::move(*bytes);
        }
      } else {
        before.saved = moved;
      }
    }
    auto [at, fresh] = index_.try_emplace(before.path, files_.size());
    if (fresh) files_.emplace_back();
    File& file = files_[at->second];
    changed.push_back(at->second);
    std::optional<Error> error;
    auto after = WriteJournal::Capture(
        before.path, WriteJournal::Change::kReplace, [this] { return NextLink(); }, error);
    if (!after) {
      // A directory where the build left the file: nothing to show.
      note(error ? *error : futils::Fail("not a file: " + before.path));
      file.fixed = true;
    }
    // The previous writer's own version is this build's `before`, kept the
    // way this build's write needed (bytes when it rewrote in place).
    if (file.after && file.after->kind == WriteJournal::Kept::Kind::kLinked) {
      ::unlink(file.after->saved.c_str());
    }
    file.after = std::move(after);
    file.builds.push_back(build);
    file.before.push_back(std::move(before));
    file.shown = file.builds.size();
  }
  journal.kept_.clear();
  journal.seen_.clear();
  journal.DropStore();
  if (first) return *first;
  return {};
}

std::vector<std::string> WriteSeries::Changed(std::size_t i) const {
  std::vector<std::string> out;
  if (i >= changed_.size()) return out;
  for (const std::size_t f : changed_[i]) out.push_back(files_[f].before.front().path);
  return out;
}

std::vector<std::size_t> WriteSeries::Writers(const std::string& path) const {
  const auto it = index_.find(CleanPath(path));
  if (it == index_.end()) return {};
  return files_[it->second].builds;
}

Result<> WriteSeries::Show(const std::vector<bool>& shown) {
  std::optional<Error> first;
  for (File& file : files_) {
    if (file.fixed) continue;
    std::size_t want = 0;
    for (std::size_t i = file.builds.size(); i-- > 0;) {
      if (file.builds[i] < shown.size() && shown[file.builds[i]]) {
        want = i + 1;
        break;
      }
    }
    if (want == file.shown) continue;
    const WriteJournal::Kept& version = want < file.builds.size() ? file.before[want] : *file.after;
    // Every version stays kept: a linked one goes in through a new link.
    const std::string through = NextLink();
    if (through.empty() && version.kind == WriteJournal::Kept::Kind::kLinked) {
      if (!first) first = futils::Fail(OsError("mkdtemp", tree_, errno));
      continue;
    }
    WriteJournal::BeforeChange(version.path, WriteJournal::Change::kReplace);
    if (auto r = WriteJournal::Put(version, through); !r) {
      if (!first) first = r.error();
      continue;
    }
    file.shown = want;
  }
  if (first) return *first;
  return {};
}

}  // namespace futils
