/*
 * Walks paths through directory descriptors and changes entries relative to them. SafeDir::Open
 * resolves a path one component at a time, following a link only out of a directory that Trusted
 * accepts; Adopt records that verdict with each descriptor. The entry operations then work on a
 * single name beneath the descriptor, and the tree walks recurse through Sub and List. The
 * path-level functions split off the last component with OpenParent and pass it to the matching
 * method, while ResolvedPath and ResolvesBelow only compute and compare names.
 */
#include "core/futils/nofollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "core/futils/oserror.h"

namespace futils {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit of links in one path
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Nobody but root or our own user can have put a link into a directory
// owned by one of them that no one else may write.
bool Trusted(const struct stat& st) {
  // Root's directory with mode 0755 passes, and so does 0775 with group 0. Mode 0775 with group 33
  // fails, and so does 1777, since the sticky bit does not stop others from adding entries.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

// The components of `path` but the empty ones and ".", in order, put in
// front of `todo`.
void PushFront(std::string_view path, std::deque<std::string>& todo) {
  // "a//./b/" yields "a" and "b". ".." is kept, because what it means depends on the links
  // resolved before it, so Open has to handle it during the walk.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

Error Refused(std::string_view path, std::string_view why) {
  // kLinkRefused goes in as the wrapped cause, which is what IsLinkRefused looks for; a refusal
  // built without it would pass for an ordinary failure.
  return Wrap(fmt::format("{}: not followed: {}", path, why), Fail(std::string(kLinkRefused)));
}

Error LinkRefused(std::string_view path, const std::string& link) {
  return Refused(path, link + " is a link in a directory others may write");
}

}  // namespace

SafeDir SafeDir::Adopt(int fd, std::string path) {
  struct stat st {};
  // The verdict comes from the open descriptor, not from the path, so it concerns the very
  // directory that later calls use. If fstat fails, the directory counts as untrusted.
  const bool trusted = ::fstat(fd, &st) == 0 && Trusted(st);
  return SafeDir(fd, std::move(path), trusted);
}

std::string SafeDir::Join(std::string_view name) const {
  if (path_ == "/") return "/" + std::string(name);
  return path_ + "/" + std::string(name);
}

Result<SafeDir> SafeDir::Open(std::string_view path) {
  if (path.empty()) return Fail("open: empty path");
  // The directories walked so far, each opened beneath the one before it;
  // ".." takes the last one back.
  std::vector<SafeDir> stack;
  // Drops the whole walk and begins again at `at`. Used for the first directory and whenever a
  // link has an absolute target.
  const auto start = [&](const char* at) -> Result<> {
    stack.clear();
    const int fd = ::open(at, kDirFlags);
    if (fd < 0) return Fail(OsError("open", at, errno));
    stack.push_back(Adopt(fd, at));
    return {};
  };
  if (auto r = start(path.front() == '/' ? "/" : "."); !r) return r.error();
  std::deque<std::string> todo;
  PushFront(path, todo);
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      // The stack holds real directories with links already resolved, so dropping the top gives
      // the true parent. If "/home/rel" links to "../root/secret/b", then "/home/rel/../b" goes
      // back to "/root/secret" and down into "b" again.
      if (stack.size() > 1) {
        stack.pop_back();
        continue;
      }
      // At the bottom of the stack the parent was not walked, so the kernel is asked: a relative
      // path may climb above its start, while ".." of "/" is "/" itself.
      const int fd = ::openat(stack.back().fd_.get(), "..", kDirFlags);
      if (fd < 0) return Fail(OsError("open", stack.back().Join(".."), errno));
      stack.back() = Adopt(fd, stack.back().Join(".."));
      continue;
    }
    // A reference into the stack: start, pop_back and push_back can all invalidate it, so nothing
    // may use it after them. `at` is a copy for that reason.
    const SafeDir& here = stack.back();
    const std::string at = here.Join(c);
    struct stat st {};
    if (::fstatat(here.fd_.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(OsError("open", at, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!here.trusted_) return LinkRefused(path, at);
      // Counted over the whole walk, not per component, so links that point at each other end
      // here: 40 are followed and the next one gives ELOOP.
      if (++links > kMaxLinks) return Fail(OsError("open", path, ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(here.fd_.get(), c.c_str(), target.data(), target.size());
      if (n < 0) return Fail(OsError("readlink", at, errno));
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) {
        if (auto r = start("/"); !r) return r.error();
      }
      PushFront(target, todo);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(OsError("open", at, ENOTDIR));
    // The stat above and this open are separate steps, so O_NOFOLLOW is needed to make the open
    // fail if the component has become a link in between.
    const int fd = ::openat(here.fd_.get(), c.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0) {
      // Swapped for a link since the stat.
      if (errno == ELOOP && !here.trusted_) return LinkRefused(path, at);
      return Fail(OsError("open", at, errno));
    }
    stack.push_back(Adopt(fd, at));
  }
  SafeDir out = std::move(stack.back());
  return out;
}

Result<SafeDir> SafeDir::Sub(std::string_view name) const {
  const std::string n(name);
  const int fd = ::openat(fd_.get(), n.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return Refused(Join(name), "a link");
    return Fail(OsError("open", Join(name), errno));
  }
  return Adopt(fd, Join(name));
}

Result<std::vector<SafeDir::Entry>> SafeDir::List() const {
  // A description of its own: the listing never moves another's position.
  const int copy = ::openat(fd_.get(), ".", kDirFlags);
  if (copy < 0) return Fail(OsError("open", path_, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno. fdopendir owns the descriptor only on
    // success, when closedir releases it; on failure it must be closed here.
    const int err = errno;
    ::close(copy);
    return Fail(OsError("open", path_, err));
  }
  std::vector<Entry> out;
  // A placeholder; both paths that clear `ok` put the real error here first.
  Result<std::vector<Entry>> failed = Fail("");
  bool ok = true;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It
  // must be 0 before each call, hence the resets inside the loop as well.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), {}};
    if (::fstatat(fd_.get(), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        errno = 0;
        continue;  // gone since the listing: nothing to do with it
      }
      failed = Fail(OsError("lstat", Join(name), errno));
      ok = false;
      break;
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  if (ok && errno != 0) {
    failed = Fail(OsError("readdirent", path_, errno));
    ok = false;
  }
  ::closedir(d);
  if (!ok) return failed;
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<> SafeDir::Remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) == 0 || errno == ENOENT) return {};
  int err = errno;
  // Linux answers EISDIR when unlink meets a directory, POSIX names EPERM, so both lead to a
  // second try as a directory. EPERM can also concern a plain file; the retry then says ENOTDIR,
  // and the first error is the one reported.
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(OsError("remove", Join(name), err));
}

Result<> SafeDir::RemoveTree(std::string_view name) const { return RemoveTreeAt(name, 0); }

Result<> SafeDir::RemoveTreeAt(std::string_view name, int depth) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(OsError("lstat", Join(name), errno));
  }
  if (!S_ISDIR(st.st_mode)) return Remove(name);
  // The named entry has depth 0, so a directory at depth 256 is refused, even an empty one. Each
  // level keeps a descriptor open while its children are handled, which is why depth is bounded.
  if (depth >= kMaxTreeDepth) {
    return Fail(fmt::format("remove {}: deeper than {} levels", Join(name), kMaxTreeDepth));
  }
  auto sub = Sub(name);
  if (!sub) return sub.error();
  auto entries = sub->List();
  if (!entries) return entries.error();
  // The entries were read in full beforehand, so removing them cannot disturb the listing. The
  // first failure ends the walk, and what was already removed stays removed.
  for (const Entry& e : *entries) {
    if (auto r = sub->RemoveTreeAt(e.name, depth + 1); !r) return r;
  }
  // An entry added since the listing makes this fail as not empty, and that error is returned, not
  // retried.
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(OsError("remove", Join(name), errno));
  }
  return {};
}

Result<> SafeDir::Chown(std::string_view name, uid_t uid, gid_t gid) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lstat", Join(name), errno));
  }
  // Only regular files are tested, since a directory's link count commonly exceeds 1 through its
  // own subdirectories.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !trusted_) {
    return Refused(Join(name), "a file with other hard links in a directory others may write");
  }
  if (::fchownat(fd_.get(), n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lchown", Join(name), errno));
  }
  return {};
}

Result<> SafeDir::Chmod(std::string_view name, mode_t mode) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lstat", Join(name), errno));
  }
  // A link has no mode of its own: the change would be meant for its target.
  if (S_ISLNK(st.st_mode)) return Refused(Join(name), "a link");
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 && !trusted_) {
    return Refused(Join(name), "a file with other hard links in a directory others may write");
  }
  // Refused by the kernel, not followed, when a link was swapped in.
  if (::fchmodat(fd_.get(), n.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("chmod", Join(name), errno));
  }
  return {};
}

Result<> SafeDir::ChownTree(std::string_view name, uid_t uid, gid_t gid) const {
  return ChownTreeAt(name, uid, gid, 0);
}

Result<> SafeDir::ChownTreeAt(std::string_view name, uid_t uid, gid_t gid, int depth) const {
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lstat", Join(name), errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  // The owner changes before Sub opens the directory, so Adopt judges it by its new owner. Handing
  // a root-owned tree to uid 33 therefore makes the subdirectory untrusted, and a file in it with
  // a second hard link stops the walk.
  if (auto r = Chown(name, uid, gid); !r) return r;
  if (!S_ISDIR(st.st_mode)) return {};
  // The directory at the limit has already changed owner by now; only its contents are not
  // reached.
  if (depth >= kMaxTreeDepth) {
    return Fail(fmt::format("lchown {}: deeper than {} levels", Join(name), kMaxTreeDepth));
  }
  auto sub = Sub(name);
  if (!sub) return sub.error();
  auto entries = sub->List();
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    if (auto r = sub->ChownTreeAt(e.name, uid, gid, depth + 1); !r) return r;
  }
  return {};
}

Result<SafeParent> OpenParent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // "/a/b/" gives "/a" and "b", "/x" gives "/" and "x", and a bare "x" gives "." and "x".
  const std::string_view dir =
      slash == std::string_view::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // "/" leaves an empty name after the slash. "." and ".." are refused because they name a
  // directory from inside or below, not an entry of the parent opened here.
  if (name.empty() || name == "." || name == "..") {
    return Fail(fmt::format("{}: no entry to act on", path));
  }
  auto d = SafeDir::Open(dir);
  if (!d) return d.error();
  return SafeParent{std::move(*d), std::move(name)};
}

Result<> RemoveNoFollow(std::string_view path) {
  auto p = OpenParent(path);
  if (!p) return p.error();
  return p->dir.Remove(p->name);
}

Result<> RemoveTreeNoFollow(std::string_view path) {
  auto p = OpenParent(path);
  if (!p) return p.error();
  return p->dir.RemoveTree(p->name);
}

Result<> ChownNoFollow(std::string_view path, uid_t uid, gid_t gid) {
  auto p = OpenParent(path);
  if (!p) return p.error();
  return p->dir.Chown(p->name, uid, gid);
}

Result<> ChmodNoFollow(std::string_view path, mode_t mode) {
  auto p = OpenParent(path);
  if (!p) return p.error();
  return p->dir.Chmod(p->name, mode);
}

std::string ResolvedPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  const std::string lead = path.starts_with('/') ? "/" : "";
  // The longest prefix that exists, resolved by the kernel; the rest has no
  // link to resolve.
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    // Prefixes are tried from the full path down to none, where "/" or "." stands in. For
    // "/a/lnk/new/x" with lnk pointing to "/b", the third try, "/a/lnk", gives "/b", and "new/x"
    // is added back.
    std::string prefix = lead;
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) prefix += '/';
      prefix += parts[k];
    }
    if (prefix.empty()) prefix = ".";
    char* real = ::realpath(prefix.c_str(), nullptr);
    if (real == nullptr) {
      // Present but not resolvable: a link that leads nowhere (yet).
      struct stat st {};
      // With "dangling" a link to nothing, "dangling/x" fails lstat and the loop shortens it;
      // "dangling" itself then passes lstat, and the result is empty.
      if (::lstat(prefix.c_str(), &st) == 0) return "";
      continue;
    }
    std::string out = real;
    std::free(real);
    for (std::size_t k = n; k < parts.size(); ++k) {
      out += '/';
      out += parts[k];
    }
    // Cleaning folds any ".." in the part that does not exist: "/home/nginx/new/../../x" without
    // "new" becomes "/home/x".
    return CleanPath(out);
  }
  return CleanPath(path);
}

bool ResolvesBelow(std::string_view path, std::string_view dir) {
  const std::string p = ResolvedPath(path);
  std::string d = ResolvedPath(dir);
  // An unresolvable path on either side counts as not below, so callers get the refusing answer.
  if (p.empty() || d.empty()) return false;
  // The added slash keeps "/ab" from counting as below "/a"; the longer size required next rules
  // out the directory itself.
  if (d != "/") d += '/';
  return p.size() > d.size() && p.starts_with(d);
}

bool IsLinkRefused(const Error& e) { return e.Is(kLinkRefused); }

}  // namespace futils
