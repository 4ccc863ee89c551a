/*
 * File operations under the rotation that act on the named entry itself and refuse links. In a
 * rotation MoveAside renames the live log, WaitUntilClosed polls /proc until no process is found
 * holding it, and CopyAsLog makes the copies; PutBack undoes the rename when a later step fails.
 * New files go through CreateAsLog, which fixes their mode and group, and both renames refuse to
 * replace an existing file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "internal.h"

namespace LogRotate {

namespace {

// Access logs are 0640 group adm; their copies and archives hold the same
// requests and get the same. Where the group cannot be given (a share that
// refuses owners) the file keeps root's group, which is narrower.
void GiveLogGroup(const std::string& path) {
  auto gid = futils::GidFromGroupName("adm");
  // Without an adm group the file keeps the group it was created with, and that is not an error.
  if (!gid) return;
  // An owner of -1 leaves the owner unchanged.
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    rplog::Warn("{} {}", futils::GetCalleRuntime(), futils::OsError("chown", path, errno));
  }
}

}  // namespace

futils::Result<> CreateAsLog(const std::string& path) {
  futils::UniqueFd out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", path, errno));
  GiveLogGroup(path);
  return {};
}

futils::Result<> CopyAsLog(const std::string& source, const std::string& dest) {
  futils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return futils::Fail(futils::OsError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return futils::Fail(futils::OsError("stat", source, errno));
  // The check is on the open descriptor, so it holds for the very file that is read, even if the
  // path is renamed meanwhile.
  if (!S_ISREG(st.st_mode)) return futils::Fail(source + " is not a regular file");
  // Only a file is replaced; a directory or a missing file stays as it is.
  (void)::unlink(dest.c_str());
  // If the unlink failed, for instance on a directory, the exclusive create reports it here.
  if (auto made = CreateAsLog(dest); !made) return made;
  futils::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return futils::Fail(futils::OsError("open", dest, errno));
  // The file may grow while it is copied: copy until its end.
  for (;;) {
    // With a null offset each call continues from the descriptor's own position. One call moves at
    // most 1 GiB, so a 2.5 GiB file needs at least three calls, plus one that returns 0 at the
    // end.
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return futils::Fail(futils::OsError("copy", dest, errno));
    }
  }
  // Write errors that the kernel reports late come out here, before the caller empties or deletes
  // the source.
  if (::fsync(out.get()) != 0) return futils::Fail(futils::OsError("fsync", dest, errno));
  return {};
}

futils::Result<> TruncateNoFollow(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails at once instead.
  futils::UniqueFd f(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0) return futils::Fail(futils::OsError("open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return futils::Fail(path + " is not a regular file");
  }
  if (::ftruncate(f.get(), 0) != 0) return futils::Fail(futils::OsError("truncate", path, errno));
  return {};
}

futils::Result<std::string> MoveAside(const std::string& path, std::int64_t now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return futils::Fail(futils::OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return futils::Fail(path + " is not a regular file");
  const std::string base = fmt::format("{}.rotating-{}", path, now);
  // With `now` 1700000000, "a.log" becomes "a.log.rotating-1700000000", then the same with ".1" up
  // to ".99". Only a taken name leads to another try; other errors end the loop.
  for (int n = 0; n < 100; ++n) {
    const std::string moved = n == 0 ? base : fmt::format("{}.{}", base, n);
    // The test for a free name and the rename are one atomic step. Open descriptors follow the
    // file, so writers carry on in it under its new name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) {
      return moved;
    }
    if (errno != EEXIST) return futils::Fail(futils::OsError("rename", path, errno));
  }
  return futils::Fail(fmt::format("rename {}: no free name beside it", path));
}

bool PutBack(const std::string& moved, const std::string& path) {
  return ::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
}

namespace {

// The processes with a descriptor on the file (device and inode).
std::vector<int> Holders(dev_t dev, ino_t ino) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* p = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    // Entries such as "self" or "meminfo" give no number and are passed over; only wholly numeric
    // names are processes.
    if (pid <= 0 || *end != '\0') continue;
    const std::string fds = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // Flag 0 follows the descriptor link to the open file. Comparing device and inode finds it
      // whatever name it now has.
      if (::fstatat(::dirfd(dir), f->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
        pids.push_back(static_cast<int>(pid));
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

std::vector<int> WaitUntilClosed(const std::string& path, std::chrono::milliseconds limit) {
  struct stat st {};
  // A file that is already gone has no one to wait for.
  if (::lstat(path.c_str(), &st) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<int> holders = Holders(st.st_dev, st.st_ino);
    // The scan comes before the deadline test, so even a zero limit gets one real look. At 20 ms a
    // round, a 45 second limit allows at most 2250 sleeps.
    if (holders.empty() || std::chrono::steady_clock::now() >= deadline) return holders;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace LogRotate
