// Directories, listings, removal, sizes and times of the file helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/journal.h"
#include "core/futils/nofollow.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace futils {

namespace {

// Looks at the entry itself, so a dangling link exists. Errors other than ENOENT, such as a
// directory that may not be searched, also count as existing.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct Entry {
  std::string name;
  unsigned char type;  // DT_* of the entry itself; DT_UNKNOWN resolved by lstat
};

// The entries of a directory sorted by name; false with `error` set when it
// cannot be listed.
bool ListDir(const std::string& dir, std::vector<Entry>& out, std::string& error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    error = OsError("open", dir, errno);
    return false;
  }
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems do not fill in d_type. If the lstat fails too, the type stays DT_UNKNOWN,
    // which the callers treat as not a directory.
    if (type == DT_UNKNOWN) {
      struct stat st;
      const std::string full = dir + "/" + std::string(n);
      if (::lstat(full.c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
    }
    out.push_back({std::string(n), type});
  }
  // Saved first, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    error = OsError("readdirent", dir, err);
    return false;
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// Keeps "/" from giving "//name".
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The exact opposite of fileExists: an entry that merely cannot be read has not vanished, and its
// error is still reported.
bool Vanished(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Lexical walk below `root`, links not followed: `visit(path, is_dir, st)`
// for every entry, the root included. A listing failure or a false from
// `visit` ends it; the error text is returned (empty when all went well).
// An entry below the root that vanishes while the walk lists it is skipped:
// other programs write these trees while we walk them.
std::string Walk(const std::string& root,
                 const std::function<bool(const std::string&, const struct stat&)>& visit,
                 std::string& stop_error, bool top = true) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (!top && errno == ENOENT) return "";
    return OsError("lstat", root, errno);
  }
  // A visit that returns false must also fill stop_error: the loop below takes an empty string as
  // success and goes on with the next sibling.
  if (!visit(root, st)) return stop_error;
  if (!S_ISDIR(st.st_mode)) return "";
  std::vector<Entry> entries;
  std::string error;
  // ListDir has read and closed the directory before the walk goes deeper, so a deep tree does not
  // hold one descriptor per level. The price is that entries may be gone by the time they are
  // visited.
  if (!ListDir(root, entries, error)) return !top && Vanished(root) ? "" : error;
  for (const auto& e : entries) {
    if (auto err = Walk(Join(root, e.name), visit, stop_error, false); !err.empty()) return err;
  }
  return "";
}

// RmRF refuses these directories themselves, but not what lies below them: "/usr/share" is denied,
// "/usr/share/x" is not.
constexpr const char* kGuardedBases[] = {"/root",
                                         "/home",
                                         "/var",
                                         "/lib",
                                         "/bin",
                                         "/usr",
                                         "/usr/lib",
                                         "/usr/share",
                                         "/etc",
                                         "/etc/init.d",
                                         "/opt",
                                         "/usr/local",
                                         "/usr/local/bin",
                                         "/usr/local/sbin",
                                         "/usr/bin",
                                         "/usr/sbin",
                                         "/usr/libexec",
                                         "/lib64",
                                         "/lib/x86_64-linux-gnu",
                                         "/proc",
                                         "/tmp",
                                         "/home/zelmar"};
// Here everything below is refused as well. The closing slash keeps "/lib/" from also matching
// "/libfoo".
constexpr const char* kGuardedPrefixes[] = {
    "/lib/x86_64-linux-gnu/", "/lib/", "/bin/", "/usr/sbin/", "/lib64/", "/usr/bin/"};

bool HasDotDot(std::string_view path) {
  std::size_t i = 0;
  // The bound includes size() so that the last component is looked at too: "/var/.." is cut into
  // "", "var" and "..". Whole components are compared, so "a..b" passes.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The directory, never through a link that someone else may have put on
// its way; a refused link is logged.
Result<SafeDir> OpenWarned(const std::string& dir) {
  auto opened = SafeDir::Open(dir);
  // Other failures go back to the caller unlogged.
  if (!opened && IsLinkRefused(opened.error())) {
    rplog::Warn("{} {}", GetCalleRuntime(), opened.error().text());
  }
  return opened;
}

}  // namespace

// Creates the directory and its missing parents. Nothing is returned, so a caller that depends on
// the directory has to check for it.
void CreateDir(std::string_view path, futils::SourceLocation caller) {
  std::string p(Trim(path));
  if (p.empty()) return;
  // Without a slash the name is relative to the process's working directory. The call is logged
  // with its stack, but the directory is still created.
  if (p.find('/') == std::string::npos) {
    const std::string tag = GetCalleRuntime();
    std::string_view source_dir;
#ifdef RP_SOURCE_DIR
    source_dir = RP_SOURCE_DIR;
#endif
    auto relative = [&](std::string file) {
      if (!source_dir.empty() && file.rfind(source_dir, 0) == 0) file.erase(0, source_dir.size());
      return file;
    };
    // Our own frame and the caller's are exact; the frames further out come
    // from the unwinder, named where the binary exports names, else by
    // address.
    const auto here = futils::SourceLocation::current();
    rplog::Warn(
        "{} --> {}", tag,
        fmt::format("{}:{} {}", relative(here.file_name()), here.line(), here.function_name()));
    rplog::Warn("{} --> {}", tag,
                fmt::format("{}:{} {}", relative(caller.file_name()), caller.line(),
                            caller.function_name()));
    const boost::stacktrace::stacktrace trace;
    // Frame 0 is this function, already logged from `here`.
    for (std::size_t i = 1; i < trace.size(); ++i) {
      const auto& frame = trace[i];
      std::string name = frame.name();
      if (name.empty())
        name = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(frame.address()));
      rplog::Warn(
          "{} --> {}", tag,
          fmt::format("{}:{} {}", relative(frame.source_file()), frame.source_line(), name));
    }
    rplog::Warn("{} Create Directory suspicious [{}]", tag, p);
  }
  p.erase(std::remove_if(p.begin(), p.end(), [](char c) { return c == '\'' || c == '"'; }),
          p.end());
  // Removing quotes can bare new blanks: "' /var/x '" becomes " /var/x " and only now "/var/x".
  p = std::string(Trim(p));
  if (p.empty()) return;
  struct stat st;
  // Goes on only when nothing is there. An existing file of that name is left alone, and so is a
  // path that stat cannot judge.
  if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) return;
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from throwing; the error is dropped.
  std::filesystem::create_directories(p, ec);
}

// Names, not paths, in name order. A link to a directory is listed, because the type is that of
// the link itself.
std::vector<std::string> DirectoryScan(const std::string& dir) {
  std::vector<std::string> names;
  if (!IsDirDirectory(dir)) return names;
  std::vector<Entry> entries;
  std::string error;
  if (!ListDir(dir, entries, error)) {
    rplog::Error("Error while scanning the directory {} {}", dir, error);
    return names;
  }
  for (auto& e : entries) {
    if (e.type != DT_DIR) names.push_back(std::move(e.name));
  }
  return names;
}

// Like DirectoryScan, but newest first. Files with equal times come in no fixed order.
std::vector<std::string> DirectoryScanOrdered(const std::string& dir) {
  std::vector<std::string> names;
  if (!IsDirDirectory(dir)) return names;
  std::vector<Entry> entries;
  std::string error;
  if (!ListDir(dir, entries, error)) {
    rplog::Error("Error while scanning the directory {} {}", dir, error);
    return names;
  }
  std::vector<FileInfo> infos;
  for (const auto& e : entries) {
    if (e.type == DT_DIR) continue;
    struct stat st;
    // Follows links, so a link is ranked by its target's time and a dangling one is left out.
    if (::stat(Join(dir, e.name).c_str(), &st) != 0) continue;
    // Nanoseconds since 1970, so files written within the same second still sort. Present times
    // are near 1.7e18, well inside the int64 limit of about 9.2e18.
    infos.push_back(
        {e.name, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  std::sort(infos.begin(), infos.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.ModTime > b.ModTime; });
  for (auto& i : infos) names.push_back(std::move(i.Name));
  return names;
}

// Links to directories are not included. A directory that cannot be listed gives the same empty
// result as one without subdirectories, and nothing is logged.
std::vector<std::string> DirDirs(const std::string& dir) {
  std::vector<std::string> names;
  std::vector<Entry> entries;
  std::string error;
  if (!ListDir(dir, entries, error)) return names;
  for (auto& e : entries) {
    if (e.type == DT_DIR) names.push_back(std::move(e.name));
  }
  return names;
}

// Full paths of everything below `dir` that is not a directory, links included. An error in the
// walk discards what was collected; compare DirFilesRecursive, which keeps it.
Result<std::vector<std::string>> ScanDir(const std::string& dir) {
  std::vector<std::string> paths;
  if (!IsDirDirectory(dir)) return paths;
  std::string unused;
  const std::string error = Walk(
      dir,
      [&](const std::string& path, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) paths.push_back(path);
        return true;
      },
      unused);
  if (!error.empty()) return Fail(error);
  return paths;
}

std::vector<std::string> DirFilesRecursive(const std::string& dir) {
  // Walk does not follow a link given as its root: it would visit the link alone and nothing
  // below. The paths returned therefore begin with `root`, not with `dir`.
  const std::string root = ReadLink(dir);
  std::vector<std::string> paths;
  if (!IsDirDirectory(root)) return paths;
  std::string unused;
  Walk(
      root,
      [&](const std::string& path, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) paths.push_back(path);
        return true;
      },
      unused);
  return paths;
}

// Adds up file lengths, not the blocks used on disk; a link counts with its own length and a file
// with two hard links counts twice. If the walk fails, the sum so far is returned.
std::int64_t DirectorySizeKiB(const std::string& dir) {
  const std::string root = ReadLink(dir);
  if (!IsDirDirectory(root)) return 0;
  std::int64_t bytes = 0;
  std::string unused;
  Walk(
      root,
      [&](const std::string&, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) bytes += st.st_size;
        return true;
      },
      unused);
  // Rounded down once, over the total: two files of 1500 bytes give 3000 / 1024 = 2, and a tree
  // under 1024 bytes gives 0.
  return bytes / 1024;
}

// Looks only at direct entries, not into subdirectories. 0 stands for an empty directory as well
// as for a failure.
std::int64_t DirectoryLastModifiedFileTime(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::vector<Entry> entries;
  std::string error;
  if (!ListDir(dir, entries, error)) return 0;
  std::int64_t newest = 0;
  for (const auto& e : entries) {
    if (e.type == DT_DIR) continue;
    // One entry that vanishes after the listing makes the whole answer 0, not just its own part.
    if (::lstat(Join(dir, e.name).c_str(), &st) != 0) return 0;
    newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
  }
  return newest;
}

void DeleteFile(const std::string& path) {
  if (!FileExists(path)) return;
  // Has to come before the removal, while the file is still in place.
  WriteJournal::BeforeChange(path, WriteJournal::Change::kReplace);
  // Only a refused link is logged; the caller learns of no failure.
  if (auto r = RemoveNoFollow(path); !r && IsLinkRefused(r.error())) {
    rplog::Warn("{} {}", GetCalleRuntime(), r.error().text());
  }
}

Result<> RmRF(const std::string& dir) {
  auto denied = [&] {
    return Fail(fmt::format("Remove recusrively this base path {} is denied", dir));
  };
  // The length test refuses "", "/" and names such as "/a". ".." is looked for in the text as
  // given, before CleanPath can fold it away.
  if (dir.size() <= 2 || HasDotDot(dir)) return denied();
  // "/var//", "/var/." and "/var" are the same directory to the kernel, so
  // the guard compares the folded form too.
  const std::string clean = CleanPath(dir);
  if (clean.size() <= 2) return denied();
  for (const char* base : kGuardedBases) {
    // Each base is compared both as written and as Root() gives it.
    for (const std::string& guarded : {std::string(base), Root(base)}) {
      if (dir == guarded) return denied();
      if (dir == guarded + "/") {
        return Fail(fmt::format("Remove recusrively this base path {}/ is denied", dir));
      }
      if (clean == guarded) return denied();
    }
  }
  for (const char* prefix : kGuardedPrefixes) {
    for (const std::string& guarded : {std::string(prefix), Root(prefix)}) {
      // The last comparison catches the directory itself, which has no closing slash: "/usr/sbin"
      // + "/" equals "/usr/sbin/".
      if (dir.rfind(guarded, 0) == 0 || clean.rfind(guarded, 0) == 0 || clean + "/" == guarded) {
        return Fail(fmt::format(
            "RmRF(): Remove recusrively this base path {} recusrsively is denied", dir));
      }
    }
  }
  // Nothing to remove counts as success. From here on the folded path is used, the one the guards
  // compared.
  if (!IsDirDirectory(clean)) return {};
  if (auto r = RemoveTreeNoFollow(clean); !r) {
    if (IsLinkRefused(r.error())) rplog::Warn("{} {}", GetCalleRuntime(), r.error().text());
    return Fail(fmt::format("RmRF(): Error while RemoveAll {}: {}", dir, r.error().text()));
  }
  return {};
}

Result<> RemoveAllFilesInDir(const std::string& dir) {
  if (!IsDirDirectory(dir)) return {};
  auto opened = OpenWarned(dir);
  if (!opened) return opened.error();
  auto entries = opened->List();
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // Subdirectories, links and sockets stay.
    if (!S_ISREG(e.st.st_mode)) continue;
    // The first failure ends the loop, so files after it remain.
    if (auto r = opened->Remove(e.name); !r) return r;
  }
  return {};
}

Result<> RemoveDirectoryIfEmpty(const std::string& dir) {
  auto parent = OpenParent(dir);
  if (!parent) return Fail(fmt::format("failed to read directory: {}", parent.error().text()));
  auto opened = parent->dir.Sub(parent->name);
  if (!opened) return Fail(fmt::format("failed to read directory: {}", opened.error().text()));
  auto entries = opened->List();
  if (!entries) return Fail(fmt::format("failed to read directory: {}", entries.error().text()));
  if (!entries->empty()) return Fail(fmt::format("{} Directory is not empty", dir));
  // The listing above may be out of date by now, but the kernel refuses to remove a directory that
  // has gained an entry, and that comes back as an error.
  if (::unlinkat(parent->dir.fd(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
    return Fail(
        fmt::format("failed to remove directory {}: {}", dir, OsError("remove", dir, errno)));
  }
  return {};
}

// Keeps the `n` most recently modified entries and removes the rest, working through the opened
// directory; Path is only for the log.
Result<> KeepLastNFiles(const std::string& dir, int n) {
  auto opened = OpenWarned(dir);
  if (!opened) return opened.error();
  auto entries = opened->List();
  if (!entries) return entries.error();
  std::vector<File> files;
  for (auto& e : *entries) {
    File f;
    f.name = std::move(e.name);
    f.Path = dir + "/" + f.name;
    f.info = e.st;
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    const auto ta = a.info.st_mtim, tb = b.info.st_mtim;
    return ta.tv_sec != tb.tv_sec ? ta.tv_sec > tb.tv_sec : ta.tv_nsec > tb.tv_nsec;
  });
  // A negative count acts as 0, which removes everything. With n = 2 and five files, indexes 2 to
  // 4, the three oldest, go.
  if (n < 0) n = 0;
  for (std::size_t i = static_cast<std::size_t>(n); i < files.size(); ++i) {
    rplog::Debug("{} {} [REMOVE]", GetCalleRuntime(), files[i].Path);
    if (auto r = opened->Remove(files[i].name); !r) return r;
  }
  return {};
}

// Size of a link's target. 0 means empty, missing or unreadable alike, and nothing is logged.
std::int64_t FileSize(const std::string& path) {
  if (!FileExists(path)) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Unlike FileSize, logs when stat fails on an entry that exists, as with a dangling link.
std::int64_t FileSizeBytes(const std::string& path) {
  if (!fileExists(path)) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    rplog::ErrorWith(Fail(OsError("stat", path, errno)), "{}", path);
    return 0;
  }
  return st.st_size;
}

// Whole seconds since 1970, of a link's target; 0 on failure, where FileTime answers kMissing.
std::int64_t FileModifyTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

std::int64_t FileTime(const std::string& path) {
  constexpr std::int64_t kMissing = 10000000;
  if (!fileExists(path)) return kMissing;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return kMissing;
  return st.st_mtim.tv_sec;
}

// Age in whole minutes: 119 seconds give 1, and a time more than a minute ahead gives a negative
// age. A missing file looks very old, not new: at 1700000000 it gives (1700000000 - 10000000) / 60
// = 28166666.
std::int64_t FileTimeMin(const std::string& path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch());
  return (now.count() - FileTime(path)) / 60;
}

}  // namespace futils
