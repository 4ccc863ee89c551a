#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/log/log.h"
#include "internal.h"

namespace LogRotate {

namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Access logs are 0640 group adm; their copies and archives hold the same
// requests and get the same. Where the group cannot be given (a share that
// refuses owners) the file keeps root's group, which is narrower.
void GiveLogGroup(const std::string& path) {
  auto gid = futils::GidFromGroupName("adm");
  if (!gid) return;
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    rplog::Warn("{} {}", futils::GetCalleRuntime(), futils::OsError("chown", path, errno));
  }
}

}  // namespace

futils::Result<> CreateAsLog(const std::string& path) {
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
  if (out.fd < 0) return futils::Fail(futils::OsError("open", path, errno));
  GiveLogGroup(path);
  return {};
}

futils::Result<> CopyAsLog(const std::string& source, const std::string& dest) {
  Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return futils::Fail(futils::OsError("open", source, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return futils::Fail(futils::OsError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return futils::Fail(source + " is not a regular file");
  // Only a file is replaced; a directory or a missing file stays as it is.
  (void)::unlink(dest.c_str());
  if (auto made = CreateAsLog(dest); !made) return made;
  Fd out{::open(dest.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (out.fd < 0) return futils::Fail(futils::OsError("open", dest, errno));
  // The file may grow while it is copied: copy until its end.
  for (;;) {
    const ssize_t n = ::sendfile(out.fd, in.fd, nullptr, 1 << 30);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return futils::Fail(futils::OsError("copy", dest, errno));
    }
  }
  if (::fsync(out.fd) != 0) return futils::Fail(futils::OsError("fsync", dest, errno));
  return {};
}

futils::Result<> TruncateNoFollow(const std::string& path) {
  Fd f{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return futils::Fail(futils::OsError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return futils::Fail(path + " is not a regular file");
  }
  if (::ftruncate(f.fd, 0) != 0) return futils::Fail(futils::OsError("truncate", path, errno));
  return {};
}

}  // namespace LogRotate
