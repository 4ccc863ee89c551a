#include "control/nginxtools/treestate.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/futils/files.h"
#include "core/futils/journal.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace nginxtools {

namespace {

long long Nanos(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Files stamped at or after this are compared by content too: the start of
// the second before the reading's second, which covers file systems whose
// times have a grain of up to a second.
long long ShortlyBefore() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return (static_cast<long long>(now.tv_sec) - 1) * 1000000000LL;
}

}  // namespace

bool TreeState::Entry::SameAs(const Entry& then) const {
  return path == then.path && dev == then.dev && ino == then.ino && size == then.size &&
         mode == then.mode && mtime_ns == then.mtime_ns && ctime_ns == then.ctime_ns &&
         link == then.link && (then.sum.empty() || sum == then.sum);
}

TreeState TreeState::Of(const std::string& dir, const std::vector<std::string>& extra) {
  return Read(dir, extra, nullptr);
}

bool TreeState::Unchanged() const {
  if (!ok_) return false;
  const TreeState now = Read(dir_, extra_, this);
  if (!now.ok_) return false;
  const auto [at_now, at_then] =
      std::mismatch(now.entries_.begin(), now.entries_.end(), entries_.begin(), entries_.end(),
                    [](const Entry& a, const Entry& b) { return a.SameAs(b); });
  if (at_now == now.entries_.end() && at_then == entries_.end()) return true;
  // What makes nginx test the tree again, for whoever wonders why.
  rplog::Debug("{} changed since the last test of {}",
               at_now != now.entries_.end() ? at_now->path : at_then->path, dir_);
  return false;
}

TreeState TreeState::Read(const std::string& dir, const std::vector<std::string>& extra,
                          const TreeState* then) {
  namespace fs = std::filesystem;
  TreeState state;
  state.dir_ = dir;
  state.extra_ = extra;
  const long long recent = ShortlyBefore();
  std::vector<std::string> paths = extra;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A build's journal store comes and goes around the build's own test.
    if (it.depth() == 0 &&
        it->path().filename().string().starts_with(futils::kJournalStorePrefix)) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().string());
  }
  if (ec) return state;
  std::sort(paths.begin(), paths.end());
  state.entries_.reserve(paths.size());
  for (std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return state;
    Entry e;
    if (S_ISLNK(st.st_mode)) {
      std::error_code link_ec;
      e.link = fs::read_symlink(path, link_ec).string();
      // A dangling link is an entry like any other: nginx fails on it alike.
      if (::stat(path.c_str(), &st) != 0) st = {};
    }
    e.path = std::move(path);
    e.mode = st.st_mode;
    if (!S_ISDIR(st.st_mode)) {
      e.dev = st.st_dev;
      e.ino = st.st_ino;
      e.size = st.st_size;
      e.mtime_ns = Nanos(st.st_mtim);
      e.ctime_ns = Nanos(st.st_ctim);
    }
    bool by_content = S_ISREG(st.st_mode) && (e.mtime_ns >= recent || e.ctime_ns >= recent);
    if (!by_content && then != nullptr && S_ISREG(st.st_mode)) {
      const auto at =
          std::lower_bound(then->entries_.begin(), then->entries_.end(), e.path,
                           [](const Entry& a, const std::string& p) { return a.path < p; });
      by_content = at != then->entries_.end() && at->path == e.path && !at->sum.empty();
    }
    if (by_content) e.sum = futils::Md5String(futils::FileGetContents(e.path));
    state.entries_.push_back(std::move(e));
  }
  state.ok_ = true;
  return state;
}

}  // namespace nginxtools
