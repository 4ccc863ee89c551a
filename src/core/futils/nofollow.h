// Removals, owner and mode changes in directories that a less-privileged
// user can write: www-data owns /home/nginx and much of what the daemon
// hands it, and the daemon runs as root. A path is opened one component at
// a time through directory descriptors (openat with O_NOFOLLOW|O_DIRECTORY)
// and the last step works beneath them (unlinkat, fstatat, fchownat and
// fchmodat with AT_SYMLINK_NOFOLLOW), so a link planted at any step is
// refused, never followed, and nothing can be swapped in between a check
// and the change. A link is followed only where nobody but root (or the
// daemon's own user) can have put it: in a directory owned by one of them
// that no one else may write (/var/run -> /run).
//
//   auto dir = futils::SafeDir::Open("/home/nginx/uploads");
//   if (!dir) return warn(dir.error());  // "... is a link in a directory others may write"
//   for (const auto& e : *dir->List()) (void)dir->Remove(e.name);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"
#include "core/futils/uniquefd.h"

namespace futils {

// The cause of every refusal of a link: IsLinkRefused tells it from other
// failures.
inline constexpr std::string_view kLinkRefused = "link refused";

// Trees deeper than this are not walked: a directory nested without end by
// another user must not exhaust the daemon's stack or descriptors.
inline constexpr int kMaxTreeDepth = 256;

class SafeDir {
 public:
  // The directory at `path` (absolute, or relative to the working
  // directory). Fails when a component is missing, is no directory, or is a
  // link in a directory that others may write.
  [[nodiscard]] static Result<SafeDir> Open(std::string_view path);

  int fd() const { return fd_.get(); }
  // The path it was reached by, links resolved.
  const std::string& path() const { return path_; }
  // Only root (or our own user) may write it: links in it are followed.
  bool trusted() const { return trusted_; }

  // The subdirectory `name`; a link there is refused whoever owns this one.
  [[nodiscard]] Result<SafeDir> Sub(std::string_view name) const;

  struct Entry {
    std::string name;
    struct stat st {};  // the entry itself, links not followed
  };
  // The entries but "." and "..", sorted by name. An entry that vanishes
  // between the listing and its stat is left out.
  [[nodiscard]] Result<std::vector<Entry>> List() const;

  // The file, link or empty directory `name`; a missing one is no error.
  [[nodiscard]] Result<> Remove(std::string_view name) const;
  // `name` with everything below it; links inside are removed, never
  // followed.
  [[nodiscard]] Result<> RemoveTree(std::string_view name) const;
  // Owner and group of `name` itself (a link's own, when it is one). A
  // regular file with other hard links is refused in a directory others
  // may write: the name could stand for a file of root's.
  [[nodiscard]] Result<> Chown(std::string_view name, uid_t uid, gid_t gid) const;
  // Mode of `name`; a link is refused (its target is never changed).
  [[nodiscard]] Result<> Chmod(std::string_view name, mode_t mode) const;
  // Owner and group of every entry of the tree `name` but its links, which
  // are left as they are and never followed.
  [[nodiscard]] Result<> ChownTree(std::string_view name, uid_t uid, gid_t gid) const;

 private:
  // Takes `fd`, a directory opened without following an untrusted link.
  static SafeDir Adopt(int fd, std::string path);
  SafeDir(int fd, std::string path, bool trusted)
      : fd_(fd), path_(std::move(path)), trusted_(trusted) {}
  std::string Join(std::string_view name) const;
  Result<> RemoveTreeAt(std::string_view name, int depth) const;
  Result<> ChownTreeAt(std::string_view name, uid_t uid, gid_t gid, int depth) const;

  UniqueFd fd_;
  std::string path_;
  bool trusted_ = false;
};

// The directory that holds the last component of `path`, opened as
// SafeDir::Open does, and that component's name.
struct SafeParent {
  SafeDir dir;
  std::string name;
};
[[nodiscard]] Result<SafeParent> OpenParent(std::string_view path);

// The same operations on a path: every component before the last resolved
// as SafeDir::Open does, the last one never followed.
[[nodiscard]] Result<> RemoveNoFollow(std::string_view path);
[[nodiscard]] Result<> RemoveTreeNoFollow(std::string_view path);
[[nodiscard]] Result<> ChownNoFollow(std::string_view path, uid_t uid, gid_t gid);
[[nodiscard]] Result<> ChmodNoFollow(std::string_view path, mode_t mode);

// `path` with every link resolved; below the first missing component the
// rest is kept as written, cleaned; empty when a link on the way leads
// nowhere. With a link "/a/lnk" to "/b": ResolvedPath("/a/lnk/new/x") ==
// "/b/new/x".
std::string ResolvedPath(std::string_view path);
// True when `path` lies strictly below `dir`, both with every link
// resolved: the test of a path that must not leave a tree through a link.
bool ResolvesBelow(std::string_view path, std::string_view dir);

// True when `e` is the refusal of a link.
bool IsLinkRefused(const Error& e);

}  // namespace futils
