// Directory walkers of the audit storage. They work through directory
// descriptors opened with O_NOFOLLOW, so that an entry swapped for a link
// by the tree's owner (www-data) is never followed by these root passes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "waf/modsecurity/ModSecurityParser/scan.h"

namespace ModSecurityParser::internal {
namespace {

// One directory entry as ReadEntries reports it. A symbolic link has `dir` false even when it
// points to a directory, so the walkers treat it as a file and never descend through it.
struct Entry {
  std::string name;
  bool dir = false;
};

using futils::UniqueFd;

// Opens a subdirectory by its name relative to an open parent. The kernel refuses the open when
// `name` is a link, so a directory replaced by a link after it was listed is not entered.
int OpenDirAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entries of an open directory sorted by name; false with errno set
// when it cannot be read. The descriptor stays open for the caller.
bool ReadEntries(int fd, std::vector<Entry>& out) {
  // closedir() also closes the descriptor it was given, so the stream gets a duplicate and `fd`
  // stays usable. A duplicate shares its read position with the original, which is why the stream
  // is rewound below: RemoveEmptyAt reads the same `fd` twice and would otherwise see nothing the
  // second time.
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // close() may overwrite errno, and the callers build their error text from it.
    const int err = errno;
    ::close(copy);
    errno = err;
    return false;
  }
  ::rewinddir(d);
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero before the loop.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type. The entry itself is then examined without following
    // links; when that fails it counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({name, dir});
  }
  // Saved before closedir() and the sort can change it. A read error halfway returns false
  // although `out` already holds the entries read so far.
  const int err = errno;
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  errno = err;
  return err == 0;
}

// Avoids a double slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Visits the entries that are not directories; `visit` returns false to end
// the walk. Returns false when the walk was ended (by visit or deadline).
using Visit = std::function<bool(int dirfd, const std::string& path, const std::string& name)>;

// Goes depth first in name order, with one descriptor open for each level. False unwinds all
// levels at once; `timedOut` is set only when the deadline was the reason, which lets Walk tell it
// from a visitor that had enough.
bool WalkFd(int fd, const std::string& path, Deadline deadline, const Visit& visit,
            bool& timedOut) {
  std::vector<Entry> entries;
  if (!ReadEntries(fd, entries)) return true;  // unreadable: adds nothing
  for (const Entry& e : entries) {
    // Checked before each entry, so a single slow call can overrun the deadline but no further
    // entry is started after it.
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      return false;
    }
    const std::string full = Join(path, e.name);
    if (!e.dir) {
      if (!visit(fd, full, e.name)) return false;
      continue;
    }
    UniqueFd sub(OpenDirAt(fd, e.name.c_str()));
    if (!sub.ok()) continue;  // gone, unreadable, or swapped for a link
    if (!WalkFd(sub.get(), full, deadline, visit, timedOut)) return false;
  }
  return true;
}

// Walks `dir` (which may itself be a link); true when the deadline cut it.
bool Walk(const std::string& dir, Deadline deadline, const Visit& visit) {
  // Opened without O_NOFOLLOW because the starting directory may be a link; the rule against links
  // applies from the first level below it. A directory that cannot be opened looks like an empty
  // one to the caller.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return false;
  bool timedOut = false;
  WalkFd(fd.get(), dir, deadline, visit, timedOut);
  return timedOut;
}

// Returns what was collected even after a timeout; the log line is the only sign that the list is
// incomplete. Reaching kRecurseLimit is not reported at all.
std::vector<std::string> ScanWithMessage(const std::string& dir, milliseconds timeout,
                                         const char* who, const std::string& tag) {
  std::vector<std::string> list;
  if (directoryScanWithContext(std::chrono::steady_clock::now() + timeout, dir, kRecurseLimit,
                               list)) {
    rplog::Error("{} {}: timeout after 5min, collected {} files from {}", tag, who, list.size(),
                 dir);
  }
  return list;
}

// Removes `name` inside `parent` with everything below it; 0 or the errno
// of the first entry that resisted, whose path goes to `where`.
int RemoveAt(int parent, const std::string& name, const std::string& path, std::string& where) {
  // Tries a plain unlink first, which removes files and links without examining them; a link goes,
  // its target stays. Only EISDIR, or EPERM as POSIX names it, suggests a directory and leads to
  // the recursive part. An entry that is already gone counts as removed.
  if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) {
    where = path;
    return errno;
  }
  {
    UniqueFd fd(OpenDirAt(parent, name.c_str()));
    if (!fd.ok()) {
      where = path;
      return errno;
    }
    std::vector<Entry> entries;
    if (!ReadEntries(fd.get(), entries)) {
      where = path;
      return errno;
    }
    for (const Entry& e : entries) {
      // The first failure stops the whole removal and is passed up unchanged, with `where` set by
      // the level that met it. Entries removed before it stay removed.
      if (const int err = RemoveAt(fd.get(), e.name, Join(path, e.name), where)) return err;
    }
  }
  // The directory should be empty by now. An entry created in the meantime makes this fail with
  // the directory's own path in `where`.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    where = path;
    return errno;
  }
  return 0;
}

}  // namespace

// Follows links, so a link to a directory counts as one; missing or inaccessible paths answer
// false.
bool isDirectory(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends to `list`, and `limit` covers what the list already holds: with 2 paths present and a
// limit of 3, one more is added and the walk ends. Returns true only for a timeout, so a full list
// answers false just like a finished walk.
bool directoryScanWithContext(Deadline deadline, const std::string& dir, std::size_t limit,
                              std::vector<std::string>& list) {
  if (list.size() >= limit) return false;
  return Walk(dir, deadline, [&](int, const std::string& path, const std::string&) {
    list.push_back(path);
    return list.size() < limit;
  });
}

std::vector<std::string> directoryScanRecurse(const std::string& dir, milliseconds timeout) {
  return ScanWithMessage(dir, timeout, "directoryScanRecurse", futils::GetCalleRuntime());
}

std::vector<std::string> findAllfilesRecursively(const std::string& dir, milliseconds timeout) {
  if (!isDirectory(dir)) return {};
  return ScanWithMessage(dir, timeout, "findAllfilesRecursively", futils::GetCalleRuntime());
}

// Gives up to `limit` paths without a word about a timeout or a reached limit; a limit of 0 gives
// an empty list.
std::vector<std::string> directoryScanLimited(const std::string& dir, std::size_t limit,
                                              milliseconds timeout) {
  std::vector<std::string> list;
  directoryScanWithContext(std::chrono::steady_clock::now() + timeout, dir, limit, list);
  return list;
}

FilesWithTimes getFilesWithModTime(const std::string& dir, milliseconds timeout) {
  FilesWithTimes out;
  const bool timedOut =
      Walk(dir, std::chrono::steady_clock::now() + timeout,
           [&](int fd, const std::string& path, const std::string& name) {
             struct stat st;
             // The file may have vanished since the directory was read; it is then left out. For a
             // link the time is the link's own.
             if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
               // Nanoseconds since the epoch: 2 s and 5 ns become 2000000005. The seconds are
               // widened to 64 bits before the multiplication.
               out.files.push_back(
                   {path, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec});
             }
             return true;
           });
  if (timedOut) {
    out.error = fmt::format("scan timeout after {}s, collected {} files",
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                            out.files.size());
  }
  return out;
}

// Names, not paths, of the direct subdirectories in sorted order. Links to directories are left
// out. A missing directory gives an empty list silently, while one that exists but cannot be read
// is logged.
std::vector<std::string> directoryDirs(const std::string& dir) {
  if (!isDirectory(dir)) return {};
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<Entry> entries;
  if (!fd.ok() || !ReadEntries(fd.get(), entries)) {
    rplog::Error("{} Error while scanning the directory {} {}", futils::GetCalleRuntime(), dir,
                 futils::ErrnoText(errno));
    return {};
  }
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    if (e.dir) names.push_back(e.name);
  }
  return names;
}

// Counts everything that is not a directory, links included. The count stops at kRecurseLimit, and
// after a timeout it covers only the part walked, so the result is a lower bound.
std::int64_t countFiles(const std::string& dir, milliseconds timeout) {
  std::int64_t n = 0;
  Walk(dir, std::chrono::steady_clock::now() + timeout,
       [&](int, const std::string&, const std::string&) {
         return static_cast<std::size_t>(++n) < kRecurseLimit;
       });
  return n;
}

namespace {

// Opens root/relative one component at a time, never following a link
// below `root`; -1 with errno set on failure.
int OpenBeneath(const std::string& root, const std::string& relative) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t pos = 0;
  while (fd >= 0 && pos < relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(pos, end - pos);
    pos = end + 1;
    // Empty and "." components are skipped, so "a//b/./c" opens a, b and c in turn.
    if (part.empty() || part == ".") continue;
    // ".." is refused because it could climb out of `root`; O_NOFOLLOW does not stop it.
    if (part == "..") {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    const int next = OpenDirAt(fd, part.c_str());
    // The parent is closed whether or not the next open worked, and its close() must not hide the
    // reason of a failed open. On failure `fd` becomes -1, which ends the loop. The descriptor
    // finally returned belongs to the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// Splits "a/b/c" into "a/b" and "c".
std::pair<std::string, std::string> SplitLast(const std::string& relative) {
  const auto slash = relative.find_last_of('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Removes empty directories from the bottom up and returns how many went. For a/b/c without files,
// c gives 1, b makes it 2 and a makes it 3; with `keep` set for a the result is 2.
futils::Result<std::int64_t> RemoveEmptyAt(int parent, const std::string& name,
                                           const std::string& path, bool keep) {
  std::int64_t count = 0;
  {
    UniqueFd fd(OpenDirAt(parent, name.c_str()));
    if (!fd.ok()) {
      // Gone, no longer a directory or swapped for a link: there is nothing to remove here, and it
      // is no error.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return count;
      return futils::Fail(futils::OsError("open", path, errno));
    }
    std::vector<Entry> entries;
    if (!ReadEntries(fd.get(), entries)) return futils::Fail(futils::OsError("read", path, errno));
    for (const Entry& e : entries) {
      if (!e.dir) continue;
      // A subtree that fails adds nothing to the count, and its siblings are still handled.
      if (auto sub = RemoveEmptyAt(fd.get(), e.name, Join(path, e.name), false)) count += *sub;
    }
    // ReadEntries appends, so the old list has to go first. The second read shows whether the
    // removals left this directory empty; any file or surviving subdirectory keeps it.
    entries.clear();
    if (!ReadEntries(fd.get(), entries)) return futils::Fail(futils::OsError("read", path, errno));
    if (!entries.empty() || keep) return count;
  }
  // Only an empty directory can be removed this way, so a file arriving after the second read
  // keeps it in place. That failure is not reported, just not counted.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) ++count;
  return count;
}

}  // namespace

futils::Result<> removeTree(const std::string& root, const std::string& relative) {
  const auto [dir, name] = SplitLast(relative);
  // Refuses names that would mean the directory itself or its parent. A `relative` ending in a
  // slash, such as "a/", splits into "a" and "" and is refused too.
  if (name.empty() || name == "." || name == "..") {
    return futils::Fail("remove " + Join(root, relative) + ": not a removable entry");
  }
  // Opens the directory holding the entry, since unlinkat() needs the parent. A missing parent is
  // an error here, whereas a missing entry inside it counts as removed.
  UniqueFd fd(OpenBeneath(root, dir));
  if (!fd.ok()) return futils::Fail(futils::OsError("open", Join(root, dir), errno));
  std::string where;
  if (const int err = RemoveAt(fd.get(), name, Join(root, relative), where)) {
    return futils::Fail(futils::OsError("remove", where, err));
  }
  return {};
}

bool unlinkBeneath(const std::string& root, const std::string& path) {
  // The slash at the end keeps "/a/bc" from passing as a path beneath "/a/b". `root` must not be
  // empty, because its last character is read.
  const std::string prefix = root.back() == '/' ? root : root + "/";
  if (path.rfind(prefix, 0) != 0) return false;
  const auto [dir, name] = SplitLast(path.substr(prefix.size()));
  if (name.empty() || name == "." || name == "..") return false;
  UniqueFd fd(OpenBeneath(root, dir));
  return fd.ok() && ::unlinkat(fd.get(), name.c_str(), 0) == 0;
}

futils::Result<std::vector<DirEntryInfo>> listBeneath(const std::string& root,
                                                      const std::string& relative) {
  const std::string path = relative.empty() ? root : Join(root, relative);
  UniqueFd fd(OpenBeneath(root, relative));
  std::vector<Entry> entries;
  if (!fd.ok() || !ReadEntries(fd.get(), entries)) {
    return futils::Fail(futils::OsError("open", path, errno));
  }
  std::vector<DirEntryInfo> out;
  for (const Entry& e : entries) {
    struct stat st;
    // An entry that vanished after the listing stays in the result with the time 0. Times are
    // whole seconds here, unlike those of getFilesWithModTime.
    const bool known = ::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back({e.name, e.dir, known ? std::int64_t{st.st_mtim.tv_sec} : 0});
  }
  return out;
}

futils::Result<std::int64_t> removeEmptyDirectoriesRecursive(const std::string& dir, bool keepDir) {
  if (!isDirectory(dir)) return std::int64_t{0};
  const auto slash = dir.find_last_of('/');
  // The last component must have a name: "/", "/a/" and a bare "a" are refused.
  if (slash == std::string::npos || slash + 1 == dir.size()) {
    return futils::Fail("remove " + dir + ": not a removable entry");
  }
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return futils::Fail(futils::OsError("open", parent, errno));
  // The name is opened again without following links, so when `dir` itself is a link nothing is
  // removed and the count is 0.
  return RemoveEmptyAt(fd.get(), dir.substr(slash + 1), dir, keepDir);
}

}  // namespace ModSecurityParser::internal
