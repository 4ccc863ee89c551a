// Letting go of files that others moved, deleted or truncated (a log
// rotation) or that nobody wrote for a while, so that the next entry opens
// the file at its path anew: inotify reports the moves at once, a timed pass
// catches the rest.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/internal.h"
#include "logs/nginx/NginxLogging/state.h"

namespace NginxLogging {
namespace detail {

namespace {

constexpr auto kRotationEvery = std::chrono::seconds(30);
constexpr auto kIdleEvery = std::chrono::seconds(300);
constexpr auto kIdleLimit = std::chrono::minutes(10);

}  // namespace

void Unwatch(bufferedFileWriter& fw) {
  if (fw.wd < 0) return;
  State* s = g_state.load(std::memory_order_relaxed);
  auto it = s->watches.find(fw.wd);
  if (it != s->watches.end() && --it->second <= 0) {
    ::inotify_rm_watch(s->inotify_fd, fw.wd);
    s->watches.erase(it);
  }
  fw.wd = -1;
}

// Watches the inode of the open handle itself (through /proc, so a move
// between the open and the watch cannot put another file under it).
void Watch(State& s, bufferedFileWriter& fw) {
  if (s.inotify_fd < 0 || !s.watch_files) return;
  const std::string self = fmt::format("/proc/self/fd/{}", fw.file);
  const int wd =
      ::inotify_add_watch(s.inotify_fd, self.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB);
  if (wd < 0) return;  // e.g. the watch limit: tested by time instead
  fw.wd = wd;
  ++s.watches[wd];
}

// Reads what inotify reported since the last call; any event on a watched
// file has every watched file tested at its next line.
void DrainEvents(State& s) {
  if (s.inotify_fd < 0) return;
  alignas(inotify_event) char buf[8192];
  while (true) {
    const ssize_t n = ::read(s.inotify_fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // The end of a watch we removed ourselves says nothing.
      if ((ev->mask & ~static_cast<std::uint32_t>(IN_IGNORED)) != 0) ++s.event_generation;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

bool isFileRotated(const bufferedFileWriter& fw, bool by_path) {
  if (fw.file < 0 || fw.path.empty()) return false;
  // One status read gives both the inode and the size of the path.
  struct stat st {};
  const int rc = fw.dir >= 0 && !by_path ? ::fstatat(fw.dir, fw.name.c_str(), &st, 0)
                                         : ::stat(fw.path.c_str(), &st);
  if (rc != 0 || st.st_ino == 0) return true;
  if (fw.inode != 0 && fw.inode != static_cast<std::uint64_t>(st.st_ino)) return true;
  const off_t offset = ::lseek(fw.file, 0, SEEK_CUR);
  // A pipe has no position, and its size says nothing of a rotation.
  if (offset < 0) return errno != ESPIPE;
  return st.st_size < offset;
}

// The handle of the directory of `path`, opened again when the directory at
// that path is no longer the one the handle holds.
int DirHandle(State& s, const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return -1;
  const std::string dir = path.substr(0, slash);
  struct stat now {};
  if (::stat(dir.c_str(), &now) != 0) return -1;
  auto it = s.dirs.find(dir);
  if (it != s.dirs.end()) {
    struct stat held {};
    if (::fstat(it->second, &held) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      return it->second;
    }
    // Files that still borrow the old handle fall back to their path, so
    // the number can be reused safely.
    const int old = it->second;
    auto forget = [old](Slot& fw) {
      if (fw && fw->dir == old) fw->dir = -1;
    };
    for (WriterMap* m : {&s.realtime, &s.legacy, &s.latency}) {
      for (auto& [id, fw] : *m) forget(fw);
    }
    for (Slot& fw : s.single) forget(fw);
    ::close(old);
    s.dirs.erase(it);
  }
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  s.dirs.emplace(dir, fd);
  return fd;
}

namespace {

// Both with the writer lock held: the files go to the write threads to be
// closed (LetGo).
void CloseMapIf(State& s, WriterMap& map, auto&& pred) {
  std::vector<std::int64_t> gone;
  for (auto& [id, fw] : map) {
    if (pred(id, *fw)) gone.push_back(id);
  }
  for (std::int64_t id : gone) {
    LetGo(s, map[id]);
    map.erase(id);
  }
}

void closeSingleWriter(State& s, Slot& fw) {
  if (fw) LetGo(s, fw);
}

// How long the callers that close files wait for the write threads to have
// written and closed them.
constexpr auto kLetGoWait = std::chrono::seconds(10);

void checkAndCloseSingleRotatedWriter(State& s, Slot& fw, const char* label) {
  if (fw && isFileRotated(*fw, true)) {
    rplog::Debug("{} Rotation detected for {} writer, closing", futils::GetCalleRuntime(), label);
    closeSingleWriter(s, fw);
  }
}

void closeSingleWriterIfIdle(State& s, Slot& fw, Clock::time_point cutoff) {
  if (fw && fw->lastUsed < cutoff) closeSingleWriter(s, fw);
}

// The timed rotation test of every open file, by its whole path; with the
// writer lock held.
void CloseRotatedLocked(State& s) {
  const std::string tag = futils::GetCalleRuntime();
  auto rotated = [&](const char* label) {
    return [&tag, label](std::int64_t id, const bufferedFileWriter& fw) {
      if (!isFileRotated(fw, true)) return false;
      rplog::Debug("{} Rotation detected for {} writer {}, closing", tag, label, id);
      return true;
    };
  };
  CloseMapIf(s, s.realtime, rotated("realtime"));
  CloseMapIf(s, s.legacy, rotated("legacy"));
  CloseMapIf(s, s.latency, rotated("latency"));
  for (std::size_t i = 0; i < kFixed.size(); ++i) {
    checkAndCloseSingleRotatedWriter(s, s.single[i], kFixed[i].label);
  }
}

}  // namespace

void CloseAllLocked(State& s) {
  auto all = [](std::int64_t, const bufferedFileWriter&) { return true; };
  CloseMapIf(s, s.realtime, all);
  CloseMapIf(s, s.legacy, all);
  CloseMapIf(s, s.latency, all);
  for (Slot& fw : s.single) closeSingleWriter(s, fw);
  for (auto& [dir, fd] : s.dirs) ::close(fd);
  s.dirs.clear();
  // Stopped: the write threads wrote and closed what they were handed; a
  // file let go of during a write of its own is written and closed here.
  if (!s.running.load(std::memory_order_acquire)) {
    std::vector<Slot> retired;
    retired.swap(s.retired);
    for (Slot& fw : retired) {
      if (fw->file >= 0 && !fw->close_when_written) CloseWriter(*fw);
    }
  }
}

void writerCleanupLoop(State& s, std::stop_token stop) {
  auto next_rotation = Steady::now() + kRotationEvery;
  auto next_idle = Steady::now() + kIdleEvery;
  while (!stop.stop_requested()) {
    const auto until = std::min(next_rotation, next_idle);
    // A watched file moved or deleted: let go of it now, not at its next
    // line, which may never come. A rotation run from the command line
    // waits for exactly that before it compresses the moved file.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
    std::array<pollfd, 2> ready{{{s.stop_fd, POLLIN, 0}, {s.inotify_fd, POLLIN, 0}}};
    if (::poll(ready.data(), ready.size(),
               static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) {
      if (ready[0].revents != 0) continue;  // the stop
      std::unique_lock lk(s.writer_mu);
      DrainEvents(s);
      CloseRotatedLocked(s);
      continue;
    }
    const auto now = Steady::now();
    if (now >= next_rotation) {
      checkAndCloseRotatedWriters();
      next_rotation = now + kRotationEvery;
    }
    if (now >= next_idle) {
      closeIdleWriters();
      next_idle = now + kIdleEvery;
    }
  }
}

}  // namespace detail

void CloseAllWriters() {
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  rplog::Info("{} Closing all log writers for rotation", futils::GetCalleRuntime());
  if (s == nullptr) return;
  {
    std::unique_lock lk(s->writer_mu);
    // A rotation may replace whole directories: their handles go too.
    detail::CloseAllLocked(*s);
  }
  detail::WaitLetGo(*s, detail::kLetGoWait);
}

void CloseWritersOf(const std::string& path) {
  using namespace detail;
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  {
    std::unique_lock lk(s->writer_mu);
    auto named = [&path](std::int64_t, const bufferedFileWriter& fw) { return fw.path == path; };
    CloseMapIf(*s, s->realtime, named);
    CloseMapIf(*s, s->legacy, named);
    CloseMapIf(*s, s->latency, named);
    for (Slot& fw : s->single) {
      if (fw && fw->path == path) closeSingleWriter(*s, fw);
    }
  }
  WaitLetGo(*s, kLetGoWait);
}

void checkAndCloseRotatedWriters() {
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  {
    std::unique_lock lk(s->writer_mu);
    detail::CloseRotatedLocked(*s);
  }
  detail::WaitLetGo(*s, detail::kLetGoWait);
}

void closeIdleWriters() {
  using namespace detail;
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  {
    std::unique_lock lk(s->writer_mu);
    const Clock::time_point cutoff = futils::Now() - kIdleLimit;
    auto idle = [cutoff](std::int64_t, const bufferedFileWriter& fw) {
      return fw.lastUsed < cutoff;
    };
    CloseMapIf(*s, s->realtime, idle);
    CloseMapIf(*s, s->legacy, idle);
    for (Slot& fw : s->single) closeSingleWriterIfIdle(*s, fw, cutoff);
    CloseMapIf(*s, s->latency, idle);
  }
  WaitLetGo(*s, kLetGoWait);
}

void WatchFilesForTest(bool on) {
  detail::State& s = detail::Writer();
  std::unique_lock lk(s.writer_mu);
  s.watch_files = on;
}

}  // namespace NginxLogging
