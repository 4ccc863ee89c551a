#include "control/nginxtools/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace nginxtools {
namespace {

using namespace std::chrono_literals;

// The parent of `pid` from /proc; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  rest = futils::Trim(rest);
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return 0;
  const auto end = rest.find(' ', blank + 1);
  const std::string_view ppid =
      rest.substr(blank + 1, end == std::string_view::npos ? end : end - blank - 1);
  return static_cast<pid_t>(futils::StrToInt(ppid));
}

// The pid the lock file names.
pid_t Holder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? static_cast<pid_t>(
                     futils::StrToInt(std::string_view(buf, static_cast<std::size_t>(n))))
               : 0;
}

}  // namespace

std::string StagingLockPath() { return futils::Root("/run/reverse-proxy.staging.lock"); }

bool IsSelfOrAncestor(pid_t pid) {
  if (pid <= 1) return false;
  for (pid_t p = ::getpid(); p > 1; p = ParentOf(p)) {
    if (p == pid) return true;
  }
  return false;
}

void StagingMutex::lock() {
  mu_.lock();
  if (depth_++ > 0) return;
  const std::string path = StagingLockPath();
  ::mkdir(futils::Root("/run").c_str(), 0755);
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_.ok()) {
    // Builds go on: the lock of this process still keeps its own threads apart.
    rplog::Warn("{} staging lock {} not taken: {}", futils::GetCalleRuntime(), path,
                futils::ErrnoText(errno));
    return;
  }
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid());
      if (::ftruncate(fd_.get(), 0) != 0 || ::pwrite(fd_.get(), pid.data(), pid.size(), 0) < 0) {
        rplog::Debug("{} {}: {}", futils::GetCalleRuntime(), path, futils::ErrnoText(errno));
      }
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      rplog::Warn("{} staging lock {} not taken: {}", futils::GetCalleRuntime(), path,
                  futils::ErrnoText(errno));
      fd_.reset();
      return;
    }
    // Started by the holder, which waits for us: its work, under its lock.
    if (IsSelfOrAncestor(Holder(fd_.get()))) {
      fd_.reset();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void StagingMutex::unlock() {
  if (--depth_ == 0 && fd_.ok()) {
    // Emptied first: a pid left behind could name an unrelated process.
    (void)!::ftruncate(fd_.get(), 0);
    fd_.reset();  // drops the lock
  }
  mu_.unlock();
}

namespace {

bool& GroupOpen() {
  thread_local bool open = false;
  return open;
}

}  // namespace

StagingGroup::StagingGroup() : outer_(GroupOpen()) { GroupOpen() = true; }

StagingGroup::~StagingGroup() { GroupOpen() = outer_; }

bool StagingGroup::Open() { return GroupOpen(); }

StagingMutex& StagingLock() {
  static auto* m = new StagingMutex;
  return *m;
}

}  // namespace nginxtools
