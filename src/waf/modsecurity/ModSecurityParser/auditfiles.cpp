// The audit tree belongs to www-data while the daemon reads and deletes
// there as root: every step below the storage directory is an openat that
// refuses links, so a planted link or ".." never leads outside it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <random>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser::internal {
namespace {

using futils::UniqueFd;

// The components of `path` below the audit directory; nullopt when the
// path lies elsewhere, holds "..", or names the directory itself.
std::optional<std::vector<std::string>> Beneath(const std::string& path) {
  // Only the text of the path is examined here; links are dealt with later, when the parts are
  // opened one at a time.
  const std::string base = AuditDir();
  std::string_view rest;
  if (path.starts_with("/")) {
    // The slash is part of the comparison because sibling directories share the prefix:
    // "/home/zelmar/modsecurity-json/x" must not pass as lying beneath "/home/zelmar/modsecurity".
    if (!path.starts_with(base + "/")) return std::nullopt;
    rest = std::string_view(path).substr(base.size() + 1);
  } else {
    // A relative path counts from the audit directory, not from the process's working directory.
    rest = path;
  }
  std::vector<std::string> parts;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled slashes and "." vanish, so "a//./b" yields "a" and "b".
    if (part.empty() || part == ".") continue;
    // Refused rather than resolved: O_NOFOLLOW stops links but would let openat climb through
    // "..".
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  // Callers use parts.back(), so a returned list must hold at least one name.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The directory holding the last component, opened step by step.
OpenedReport OpenParent(const std::vector<std::string>& parts) {
  // Opened without O_NOFOLLOW: the storage directory itself may be a link, only what lies below it
  // may not.
  UniqueFd dir(::open(AuditDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    return {err == ENOENT ? ReportState::kMissing : ReportState::kRefused, -1,
            futils::OsError("open", AuditDir(), err)};
  }
  // Stops before the last name, which is left to the caller. "a/b/c" opens "a" and then "b"; a
  // single name leaves the audit directory itself as the parent.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      return {err == ENOENT ? ReportState::kMissing : ReportState::kRefused, -1,
              futils::OsError("open", parts[i], err)};
    }
    dir = std::move(next);
  }
  // release() hands the descriptor over, so the caller has to own and close it.
  return {ReportState::kOpened, dir.release(), {}};
}

// Looked up once per process, and a failure is kept as well: the warning appears once, and a group
// created later is noticed only after a restart. The value -1 tells callers to leave the group
// alone.
gid_t WebGroup() {
  static const std::optional<gid_t> gid = []() -> std::optional<gid_t> {
    auto g = futils::GidFromGroupName("www-data");
    if (!g) {
      rplog::Warn("{} group www-data: {}", futils::GetCalleRuntime(), g.error().text());
      return std::nullopt;
    }
    return *g;
  }();
  return gid ? *gid : static_cast<gid_t>(-1);
}

// One generator per thread needs no lock. The name need not be unique by itself, as O_EXCL refuses
// one that is already taken.
std::string RandomHex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

// On kOpened the caller owns the descriptor; in the other states it is -1 and the text gives the
// reason.
OpenedReport OpenReport(const std::string& path) {
  const auto parts = Beneath(path);
  if (!parts) return {ReportState::kRefused, -1, "not beneath " + AuditDir()};
  OpenedReport parent = OpenParent(*parts);
  if (parent.state != ReportState::kOpened) return parent;
  UniqueFd dir(parent.fd);
  // O_NONBLOCK: a planted FIFO must not hang the worker.
  UniqueFd fd(::openat(dir.get(), parts->back().c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    return {err == ENOENT ? ReportState::kMissing : ReportState::kRefused, -1,
            futils::OsError("open", path, err)};
  }
  struct stat st {};
  // Checks the open descriptor rather than the name, so the file judged is the one that will be
  // read even if the name is replaced meanwhile. Directories, FIFOs and devices are refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {ReportState::kRefused, -1, "not a regular file: " + path};
  }
  return {ReportState::kOpened, fd.release(), {}};
}

// A report that is already gone counts as deleted, whether the file or a directory above it is
// absent, so repeated calls succeed.
futils::Result<> DeleteReport(const std::string& path) {
  const auto parts = Beneath(path);
  if (!parts) return futils::Fail("not beneath " + AuditDir() + ": " + path);
  OpenedReport parent = OpenParent(*parts);
  if (parent.state == ReportState::kMissing) return {};
  if (parent.state != ReportState::kOpened) return futils::Fail(parent.why);
  UniqueFd dir(parent.fd);
  struct stat st {};
  // Looks at the entry itself, so a link is reported as not a regular file and stays in place.
  if (::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return futils::Fail(futils::OsError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return futils::Fail("not a regular file: " + path);
  // ENOENT here means that someone else removed the file after the check, which is the wanted
  // outcome.
  if (::unlinkat(dir.get(), parts->back().c_str(), 0) != 0 && errno != ENOENT) {
    return futils::Fail(futils::OsError("remove", path, errno));
  }
  return {};
}

// Leaves `dir` as a real directory with mode 0750. A wrong mode that cannot be changed is an
// error, while a failed group change is only logged.
futils::Result<> EnsureProtectedDir(const std::string& dir) {
  const gid_t gid = WebGroup();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return futils::Fail(futils::OsError("stat", dir, errno));
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) futils::CreateDir(dir.substr(0, slash));
    // EEXIST means another thread or process made it first; the second lstat then judges what is
    // there.
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
      return futils::Fail(futils::OsError("mkdir", dir, errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return futils::Fail(futils::OsError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return futils::Fail("not a directory: " + dir);
  // The umask can strip bits from mkdir's mode: 077 turns 0750 into 0700, which this restores. The
  // mask 07777 also catches set-id and sticky bits, so 02750 is reset as well.
  if ((st.st_mode & 07777) != 0750 && ::fchmodat(AT_FDCWD, dir.c_str(), 0750, 0) != 0) {
    return futils::Fail(futils::OsError("chmod", dir, errno));
  }
  if (gid != static_cast<gid_t>(-1) && st.st_gid != gid) {
    if (::fchownat(AT_FDCWD, dir.c_str(), static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
      rplog::Debug("{} {}", futils::GetCalleRuntime(), futils::OsError("chown", dir, errno));
    }
  }
  return {};
}

// Recognizes the names WriteProtectedFile gives to unfinished files, with or without a directory
// in front, so that a directory pass can tell them from finished ones.
bool IsTemporaryName(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return name.starts_with(".") && name.ends_with(".tmp");
}

// Writes to a temporary name in the target's own directory and renames it at the end, so a reader
// sees the old file or the complete new one. The directory must already exist.
futils::Result<> WriteProtectedFile(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return futils::Fail("not a file path: " + path);
  }
  const std::string dirpath = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  UniqueFd dir(::open(dirpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return futils::Fail(futils::OsError("open", dirpath, errno));
  const std::string tmp = "." + name + "." + RandomHex() + ".tmp";
  UniqueFd fd(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (fd.get() < 0) return futils::Fail(futils::OsError("open", dirpath + "/" + tmp, errno));
  // The error number arrives as an argument, taken before unlinkat can overwrite errno.
  auto fail = [&](const char* op, int err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return futils::Fail(futils::OsError(op, path, err));
  };
  // A write may take fewer bytes than asked: after 4096 of 10000 the next one starts at offset
  // 4096. Empty input skips the loop and gives an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write error only at close, so this must succeed before the rename
  // publishes the file.
  if (fd.Close() != 0) return fail("close", errno);
  const gid_t gid = WebGroup();
  // Done before the rename, so the file already has its group when it appears under the final
  // name.
  if (gid != static_cast<gid_t>(-1) &&
      ::fchownat(dir.get(), tmp.c_str(), static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW) != 0) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), futils::OsError("chown", path, errno));
  }
  // Both names go through the same directory descriptor, and an existing target is replaced in one
  // step.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    return fail("rename", errno);
  }
  return {};
}

}  // namespace ModSecurityParser::internal
