#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "internal.h"

namespace LogRotate {

namespace {

// Guards nothing but the order of the entries: one pass, daily job or
// command-line rotation at a time inside this process.
std::mutex archiver_mutex;

}  // namespace

std::string LockFilePath() { return futils::Root("/run/reverse-proxy.logrotate.lock"); }

ArchiverLock::ArchiverLock() {
  const std::string path = LockFilePath();
  futils::CreateDir(futils::Root("/run"));
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_.ok()) {
    rplog::Error("{} {}: only this process is serialised", futils::GetCalleRuntime(),
                 futils::OsError("open", path, errno));
  } else {
    // Each open has its own lock, so threads of this process wait here too.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  held_ = std::unique_lock<std::mutex>(archiver_mutex);
}

}  // namespace LogRotate
