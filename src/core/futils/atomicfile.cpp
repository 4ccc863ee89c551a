/*
 * Writes files so that a reader finds either the old or the new content under the name. Text goes
 * into a temporary file in the target directory, which rename or link then gives its final name.
 * The ReplaceFile variants tell WriteJournal before the change and again on a failure. Data is
 * synced file by file unless a DeferredSync is active on the thread, in which case whole file
 * systems are synced later in Flush. The read functions at the end do not follow a symlink in the
 * last path component.
 */
#include "core/futils/atomicfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "core/futils/createfile.h"
#include "core/futils/journal.h"
#include "core/futils/oserror.h"
#include "core/log/log.h"

namespace futils {

namespace {

// Takes its reason from errno, so it has to be called before a cleanup call can change that.
Error SysFail(std::string_view op, const std::string& path) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The innermost active scope of this thread. Writes on other threads are not deferred by it.
thread_local DeferredSync* t_sync = nullptr;

// "a" gives ".", "/a" gives "/" and "/x/y" gives "/x".
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A new name survives a crash only once its directory is synced. Failures are ignored, as the file
// is already in place by then.
void SyncParent(const std::string& path) {
  const std::string dir = Parent(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

Result<Owner> LookupOwner(const std::string& user, const std::string& group) {
  std::array<char, 16384> buf;
  passwd pw{};
  passwd* pw_out = nullptr;
  ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pw_out);
  // Only the pointer is tested, so a failed lookup gives the same message as a name that doesn't
  // exist.
  if (pw_out == nullptr) return Fail(fmt::format("unknown user {}", user));
  const uid_t uid = pw.pw_uid;
  // The struct keyword is needed because the parameter named group hides the type.
  struct group gr {};
  struct group* gr_out = nullptr;
  ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &gr_out);
  if (gr_out == nullptr) return Fail(fmt::format("unknown group {}", group));
  return Owner{uid, gr.gr_gid};
}

// "<path>.XXXXXX" for mkostemp; a name too long for that is shortened
// first, so that the longest name the system takes can still be written.
std::string TempTemplate(const std::string& path) {
  constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  // With a NAME_MAX of 255, a name of 248 bytes still takes the suffix as it is. One of 250 would
  // reach 257, so its last 2 bytes are cut and the result is exactly 255 long.
  if (base + kSuffix <= NAME_MAX) return path + ".XXXXXX";
  return path.substr(0, path.size() - (base + kSuffix - NAME_MAX)) + ".XXXXXX";
}

Result<> WriteAndRename(const std::string& path, std::string_view text, mode_t mode,
                        const std::optional<Owner>& owner = std::nullopt) {
  // The temporary file lies next to the target, because rename doesn't work across file systems.
  std::string tmp = TempTemplate(path);
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysFail("create", tmp);
  // The error is built first, since close and unlink may overwrite errno. The lambda closes the
  // descriptor, so it must not be used once close was called.
  auto fail = [&](std::string_view op) {
    Error e = SysFail(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp makes 0600; the final mode is set before any byte is written.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // A requested owner has to be set or the write fails. Without one, a process running as root
  // tries to keep the owner of the file being replaced and ignores a failure.
  if (owner) {
    if (::fchown(fd, owner->uid, owner->gid) != 0) return fail("chown");
  } else if (struct stat old{}; ::stat(path.c_str(), &old) == 0 && ::geteuid() == 0) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat written {};
  // The device comes from the temporary file itself. If the sync can't be deferred, the data is
  // synced here, before the rename makes it visible.
  const bool deferred = ::fstat(fd, &written) == 0 && DeferredSync::Defer(written.st_dev, path);
  if (!deferred && ::fsync(fd) != 0) return fail("fsync");
  // Some file systems report a write error only on close. The descriptor is gone either way, so
  // only the temporary file is removed.
  if (::close(fd) != 0) {
    Error e = SysFail("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysFail("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (!deferred) SyncParent(path);
  return {};
}

}  // namespace

// Scopes nest like a stack: each one remembers the scope that was active before it and becomes the
// current one.
DeferredSync::DeferredSync() : outer_(t_sync) { t_sync = this; }

DeferredSync::~DeferredSync() {
  // A destructor can't return an error, so it is logged. A caller that needs the outcome calls
  // Flush beforehand.
  if (auto r = Flush(); !r) rplog::Error("{}", r.error().text());
  if (t_sync == this) t_sync = outer_;
}

bool DeferredSync::Active() { return t_sync != nullptr; }

bool DeferredSync::Defer(dev_t dev, const std::string& path) {
  DeferredSync* s = t_sync;
  // Without a scope the caller syncs for itself. Otherwise the request climbs to the outermost
  // scope, so the end of an inner one triggers no sync.
  if (s == nullptr) return false;
  while (s->outer_ != nullptr) s = s->outer_;
  // One descriptor per device is enough, because syncfs covers the whole file system.
  if (s->pending_.contains(dev)) return true;
  // Held open: the directory may go before the sync.
  const int fd = ::open(Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  s->pending_.emplace(dev, fd);
  return true;
}

Result<> DeferredSync::Flush() {
  std::optional<Error> first;
  for (const auto& [dev, fd] : pending_) {
    // A failure doesn't stop the loop: the other file systems are still synced and their
    // descriptors closed, and the first error is the one returned.
    if (::syncfs(fd) != 0 && !first) {
      first = Fail(fmt::format("sync of file system {}:{}: {}", major(dev), minor(dev),
                               std::strerror(errno)));
    }
    ::close(fd);
  }
  // Leaves nothing for a second call, so the destructor after an explicit Flush has no work to do.
  pending_.clear();
  if (first) return *first;
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  WriteJournal::BeforeChange(path, WriteJournal::Change::kReplace);
  auto written = WriteAndRename(path, text, mode);
  if (!written) WriteJournal::WriteFailed(path, written.error());
  return written;
}

Result<> ReplaceFileOwned(const std::string& path, std::string_view text, mode_t mode,
                          const std::string& user, const std::string& group) {
  auto owner = LookupOwner(user, group);
  // The owner is looked up before the journal hears of the change, so an unknown user or group
  // leaves no trace there.
  if (!owner) return owner.error();
  WriteJournal::BeforeChange(path, WriteJournal::Change::kReplace);
  auto written = WriteAndRename(path, text, mode, *owner);
  if (!written) WriteJournal::WriteFailed(path, written.error());
  return written;
}

// Creates a file under the first free name that name_of offers. The content is complete and synced
// under a temporary name first; link then publishes it and, unlike rename, fails if the name is
// taken instead of replacing the file.
Result<std::string> CreateFileOwned(const std::string& dir, std::string_view text, mode_t mode,
                                    const std::string& user, const std::string& group,
                                    const std::function<std::string(int)>& name_of, int attempts) {
  auto owner = LookupOwner(user, group);
  if (!owner) return owner.error();
  std::string tmp = dir + "/.new.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysFail("create", tmp);
  const auto fail = [&](std::string_view op) {
    Error e = SysFail(op, tmp);
    ::unlink(tmp.c_str());
    return e;
  };
  // A failed step turns written false and skips the loop, which leaves errno as that step set it.
  bool written = ::fchmod(fd, mode) == 0 && ::fchown(fd, owner->uid, owner->gid) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) written = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (!written || ::fsync(fd) != 0) {
    // close may change errno, which the message still needs.
    const int err = errno;
    ::close(fd);
    errno = err;
    return fail("write");
  }
  if (::close(fd) != 0) return fail("close");
  for (int i = 0; i < attempts; ++i) {
    const std::string name = name_of(i);
    // An empty name skips this attempt but still uses it up.
    if (name.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      SyncParent(path);
      return path;
    }
    // Only a taken name is worth another try; a different error would most likely meet the next
    // name too.
    if (errno != EEXIST) return fail("link");
  }
  ::unlink(tmp.c_str());
  return Fail(fmt::format("create {}: every name taken", dir));
}

// Leaves the file alone when type, mode, size and content already match, so no journal entry and
// no new inode arise. The owner is not compared.
Result<> ReplaceFileIfChanged(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // The cheap checks come first, and the equal size also fixes how much has to be read below.
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
                static_cast<std::size_t>(st.st_size) == text.size();
    std::string current;
    if (same) {
      current.resize(text.size());
      std::size_t got = 0;
      while (got < current.size()) {
        const ssize_t n = ::read(fd, current.data() + got, current.size() - got);
        // A read error or an early end leaves got short, which counts as changed and leads to a
        // rewrite.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      same = got == current.size() && current == text;
    }
    ::close(fd);
    if (same) return {};
  }
  return ReplaceFile(path, text, mode);
}

Result<> ReplaceFileWithCopy(const std::string& source, const std::string& path, mode_t mode) {
  auto text = ReadWholeFile(source);
  if (!text) {
    // No change was announced yet at this point, but the failure is still recorded under the
    // destination's path.
    WriteJournal::WriteFailed(path, text.error());
    return text.error();
  }
  return ReplaceFile(path, *text, mode);
}

namespace {

// The rest of an open file; the descriptor is closed.
Result<std::string> ReadAndClose(int fd, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // O_NOFOLLOW makes a symlink at the name an error here, while ReadRegularFile reports the same
  // case as an empty optional.
  if (fd < 0) return Fail(OsError("open", path, errno));
  return ReadAndClose(fd, path);
}

Result<std::optional<std::string>> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a pipe planted at the name must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Nothing there, a symlink, a path through something that isn't a directory, and a name that
    // can't be opened as a file, such as a socket, all mean "no regular file" and not a failure.
    // Other errors, such as a denied access, are returned.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) {
      return std::optional<std::string>();
    }
    return Fail(OsError("open", path, errno));
  }
  struct stat st {};
  // The type is checked on the open descriptor, so the file tested is the one that gets read.
  // Directories, pipes and devices end here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();
  }
  auto text = ReadAndClose(fd, path);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace futils
