#include "logs/nginx/NginxLogging/NginxLogging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/internal.h"

namespace NginxLogging {

namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);
constexpr auto kRotationEvery = std::chrono::seconds(30);
constexpr auto kIdleEvery = std::chrono::seconds(300);
constexpr auto kIdleLimit = std::chrono::minutes(10);
constexpr std::size_t kBatch = 512;
// Threads that write files alongside the writer.
constexpr int kWriteHelpers = 2;
// A file without an inotify watch is checked for rotation again after this
// long under a steady backlog; after the queue ran empty, at its next line.
constexpr auto kRecheckEvery = std::chrono::milliseconds(5);
// After the queue ran empty the writer naps this long before it sleeps
// until a producer wakes it: the entries of a burst are then taken in
// batches, and producers pay no wake-up per entry.
constexpr auto kNap = std::chrono::milliseconds(1);
// A producer wakes a napping writer early when this many entries wait.
constexpr std::uint64_t kWakeAt = 4096;
// The writer gives freed memory back to the system at most this often.
constexpr auto kTrimEvery = std::chrono::seconds(1);
// Added to the writer threads' nice value.
constexpr int kWriterNice = -5;

// Bounded queue of many producers and one consumer (Vyukov's ring): a push
// is one compare-and-swap and never waits; a full ring refuses the entry.
class EntryQueue {
 public:
  explicit EntryQueue(std::uint64_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::uint64_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool TryPush(logEntry&& entry) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
      cell = &cells_[pos % capacity_];
      const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::int64_t>(seq - pos);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(entry);
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Only the writer thread pops.
  bool TryPop(logEntry& out) {
    const std::uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos % capacity_];
    const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
    if (static_cast<std::int64_t>(seq - (pos + 1)) < 0) return false;
    out = std::move(cell.value);
    cell.value.Message = std::string();
    cell.seq.store(pos + capacity_, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::uint64_t Size() const {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (tail <= head) return 0;
    return std::min(tail - head, capacity_);
  }
  std::uint64_t Capacity() const { return capacity_; }
  std::uint64_t Reserved() const { return tail_.load(std::memory_order_acquire); }
  std::uint64_t Taken() const { return head_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::uint64_t> seq{0};
    logEntry value;
  };
  const std::uint64_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
};

// One open log file.
struct bufferedFileWriter {
  int file = -1;
  // The pending texts, written with one writev when kBufferSize bytes are
  // reached: the texts are not copied once more on their way to the file.
  std::vector<std::string> writer;
  std::size_t pending = 0;  // bytes in `writer`, line ends included
  bool newline = false;     // each text is followed by "\n"
  bool due = false;         // in State::due: written at the end of the batch
  Clock::time_point lastUsed;
  std::uint64_t inode = 0;
  std::string path;
  // The rotation test reads the file's status through its directory's
  // handle: a walk of one name instead of the whole path at every line.
  int dir = -1;  // borrowed from the directory cache
  std::string name;
  // The check generation in which the rotation test last ran.
  std::uint64_t checked = 0;
  // The inotify watch on the open file's inode; -1 when it has none and the
  // rotation test runs by time instead.
  int wd = -1;
};
using Slot = std::unique_ptr<bufferedFileWriter>;
using WriterMap = boost::unordered_flat_map<std::int64_t, Slot>;

// Where an open file is registered, to forget it after a failed write.
struct Place {
  WriterMap* map = nullptr;  // with `id`, or else
  Slot* slot = nullptr;      // a fixed-file slot
  std::int64_t id = 0;
};

// Fixed-file kinds 2..9 and 11, in this order everywhere.
struct FixedKind {
  logType kind;
  const char* path;
  const char* label;
};
constexpr std::array<FixedKind, 9> kFixed = {{
    {kCrowdSec, "/var/log/nginx/crowdsec.log", "crowdsec"},
    {kPagespeed, "/var/log/nginx/pagespeed.log", "pagespeed"},
    {kService, "/var/log/nginx/service.log", "service"},
    {kLua, "/var/log/nginx/lua.log", "lua"},
    {kError, "/var/log/nginx/error.log", "error"},
    {kDebug, "/var/log/nginx/debug.log", "debug"},
    {kAccessError, "/var/log/nginx/access-error.log", "access-error"},
    {kModSecError, "/var/log/nginx/modSecError.log", "modSecError"},
    {kFilebeat, "/var/log/nginx/realtime/filebeat.log", "filebeat"},
}};

int FixedSlot(logType kind) {
  if (kind >= kCrowdSec && kind <= kModSecError) return static_cast<int>(kind - kCrowdSec);
  if (kind == kFilebeat) return 8;
  return -1;
}

enum Waiting : int { kAwake = 0, kNapping = 1, kSleeping = 2 };

// Everything lives for the whole process: the threads are never joined, so
// nothing here may be destroyed at exit.
struct State {
  EntryQueue queue{static_cast<std::uint64_t>(kQueueSize)};

  // The writer lock: guards the three maps, the nine slots and every open
  // file's buffer and handle.
  std::shared_mutex writer_mu;
  WriterMap realtime;
  WriterMap legacy;
  WriterMap latency;
  std::array<Slot, 9> single;
  // Directory path -> O_PATH handle, for the rotation test; under the writer
  // lock, emptied by CloseAllWriters.
  boost::unordered_flat_map<std::string, int> dirs;

  // Writer thread only, under the writer lock: a file is tested for
  // rotation once per generation; `now` is the time of the current batch.
  // A watched file is tested once per `event_generation`, which moves only
  // when inotify reports a move, unlink or attribute change of a watched
  // file (or lost events).
  std::uint64_t generation = 1;
  std::uint64_t event_generation = 1;
  Clock::time_point now;

  // Non-blocking inotify instance, -1 when there is none; watch -> number
  // of open files on it (two paths may be links to one inode). Under the
  // writer lock.
  int inotify_fd = -1;
  bool watch_files = true;
  boost::unordered_flat_map<int, int> watches;

  // Wakes the writer thread when it waits on an empty queue.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  std::atomic<int> waiting{kAwake};

  // Position of the queue up to which every entry has been written, and
  // the FlushLogWriter calls waiting for it.
  std::atomic<std::uint64_t> written{0};
  std::atomic<int> flush_waiters{0};
  std::condition_variable written_cv;
  std::atomic<bool> paused{false};

  // Written batches whose texts the release thread frees: the texts come
  // from the producers' heaps, and freeing them costs the writer about as
  // much as appending them.
  std::mutex release_mu;
  std::condition_variable release_cv;
  std::vector<std::string> to_release;
  // Written texts, under the writer lock, handed over once per batch.
  std::vector<std::string> written_texts;

  // Under the writer lock: the files whose buffer filled during the current
  // batch, written together at its end.
  std::vector<std::pair<bufferedFileWriter*, Place>> due;

  // Helpers that write files in parallel with the holder of the writer
  // lock: the kernel's copy into the page cache is most of the writer's
  // cost. A round is started and joined by that holder, so no write is in
  // flight once it goes on, and every guarantee of the lock holds.
  std::mutex round_mu;
  std::condition_variable round_cv;
  std::condition_variable round_done_cv;
  std::uint64_t round = 0;
  std::vector<bufferedFileWriter*>* round_files = nullptr;
  std::vector<std::string>* round_errors = nullptr;
  std::atomic<std::size_t> round_next{0};
  int round_busy = 0;
};

std::atomic<std::int64_t> g_dropped{0};
std::atomic<State*> g_state{nullptr};
std::once_flag g_once;

// The group that may read the per-site files (they can hold cookies).
gid_t AdmGroup() {
  static const gid_t gid = [] {
    group gr{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r("adm", &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      return found->gr_gid;
    }
    return static_cast<gid_t>(-1);
  }();
  return gid;
}

std::string WriteAll(int fd, std::vector<iovec>& parts, const std::string& path) {
  std::size_t first = 0;
  while (first < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, &parts[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return futils::OsError("write", path, errno);
    }
    // Skip what was written; a short write resumes inside a part.
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// Drops the pending texts; they are freed off the writer's path. With the
// writer lock held, outside a round.
void DropPending(bufferedFileWriter& fw) {
  State* s = g_state.load(std::memory_order_relaxed);
  for (std::string& t : fw.writer) s->written_texts.push_back(std::move(t));
  fw.writer.clear();
  fw.pending = 0;
}

// Writes the pending texts and leaves them in place; safe in a round (it
// touches nothing but the file). Empty text on success.
std::string WritePending(bufferedFileWriter& fw) {
  if (fw.writer.empty()) return {};
  static char kLineEnd[] = "\n";
  std::vector<iovec> parts;
  parts.reserve(fw.writer.size() * (fw.newline ? 2 : 1));
  for (std::string& t : fw.writer) {
    if (!t.empty()) parts.push_back({t.data(), t.size()});
    if (fw.newline) parts.push_back({kLineEnd, 1});
  }
  return WriteAll(fw.file, parts, fw.path);
}

std::string FlushWriter(bufferedFileWriter& fw) {
  std::string err = WritePending(fw);
  DropPending(fw);
  return err;
}

void RoundWork(State& s, std::vector<bufferedFileWriter*>& files,
               std::vector<std::string>& errors) {
  for (std::size_t i; (i = s.round_next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
    errors[i] = WritePending(*files[i]);
  }
}

// Writes the pending texts of `files` (each once), with the helpers; with
// the writer lock held. errors[i] is empty when files[i] was written.
void WriteFiles(State& s, std::vector<bufferedFileWriter*>& files,
                std::vector<std::string>& errors) {
  errors.assign(files.size(), std::string());
  if (files.size() < 2) {
    if (!files.empty()) errors[0] = WritePending(*files[0]);
    return;
  }
  {
    std::lock_guard lk(s.round_mu);
    s.round_files = &files;
    s.round_errors = &errors;
    s.round_next.store(0, std::memory_order_relaxed);
    ++s.round;
  }
  s.round_cv.notify_all();
  RoundWork(s, files, errors);
  std::unique_lock lk(s.round_mu);
  s.round_done_cv.wait(lk, [&] { return s.round_busy == 0; });
  s.round_files = nullptr;
  s.round_errors = nullptr;
}

void roundHelperLoop(State& s) {
  std::uint64_t seen = 0;
  std::unique_lock lk(s.round_mu);
  while (true) {
    s.round_cv.wait(lk, [&] { return s.round != seen; });
    seen = s.round;
    if (s.round_files == nullptr) continue;
    auto& files = *s.round_files;
    auto& errors = *s.round_errors;
    ++s.round_busy;
    lk.unlock();
    RoundWork(s, files, errors);
    lk.lock();
    if (--s.round_busy == 0) s.round_done_cv.notify_all();
  }
}

// A full buffer is written at the end of the batch, with the others.
void Append(State& s, bufferedFileWriter& fw, std::string&& text, const Place& place) {
  fw.pending += text.size() + (fw.newline ? 1 : 0);
  fw.writer.push_back(std::move(text));
  if (fw.pending >= kBufferSize && !fw.due) {
    fw.due = true;
    s.due.emplace_back(&fw, place);
  }
}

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

void CloseWriter(bufferedFileWriter& fw) {
  if (fw.due) {
    State* s = g_state.load(std::memory_order_relaxed);
    std::erase_if(s->due, [&fw](const auto& d) { return d.first == &fw; });
    fw.due = false;
  }
  (void)FlushWriter(fw);
  Unwatch(fw);
  if (fw.file >= 0) ::close(fw.file);
  fw.file = -1;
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

std::uint64_t getFileInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

// `by_path`: the timed pass reads the whole path, which also notices a
// directory that was moved or replaced.
bool isFileRotated(const bufferedFileWriter& fw, bool by_path = false) {
  if (fw.file < 0 || fw.path.empty()) return false;
  // One status read gives both the inode and the size of the path.
  struct stat st {};
  const int rc = fw.dir >= 0 && !by_path ? ::fstatat(fw.dir, fw.name.c_str(), &st, 0)
                                         : ::stat(fw.path.c_str(), &st);
  if (rc != 0 || st.st_ino == 0) return true;
  if (fw.inode != 0 && fw.inode != static_cast<std::uint64_t>(st.st_ino)) return true;
  const off_t offset = ::lseek(fw.file, 0, SEEK_CUR);
  if (offset < 0) return true;
  return st.st_size < offset;
}

// Per-site realtime and access files are created 0640, group adm; the
// others 0644. An existing file keeps its mode.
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

std::optional<Slot> OpenWriter(State& s, const std::string& path, bool restricted,
                               std::string& error) {
  int fd = -1;
  if (!restricted) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } else {
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0 || errno != ENOENT) break;
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      if (fd >= 0) {
        if (AdmGroup() != static_cast<gid_t>(-1) &&
            ::fchown(fd, static_cast<uid_t>(-1), AdmGroup()) != 0) {
          rplog::Debug("{} {}", futils::GetCalleRuntime(), futils::OsError("chown", path, errno));
        }
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    error = futils::OsError("open", path, errno);
    return std::nullopt;
  }
  auto fw = std::make_unique<bufferedFileWriter>();
  fw->file = fd;
  fw->lastUsed = futils::Now();
  fw->inode = getFileInode(fd);
  fw->path = path;
  fw->dir = DirHandle(s, path);
  fw->name = path.substr(path.rfind('/') + 1);
  Watch(s, *fw);
  return fw;
}

// The rotation-test generation that applies to the file.
std::uint64_t Generation(const State& s, const bufferedFileWriter& fw) {
  return fw.wd >= 0 ? s.event_generation : s.generation;
}

// The write of one entry into a map entry or a fixed slot, with the writer
// lock held. `make_path` gives the file's path; it is only formatted when
// the file has to be opened. Returns false when the slot is to be emptied:
// the open failed, and the next entry tries again. A failed write is met
// at the end of the batch (writeDue).
bool WriteInto(State& s, Slot& fw, auto&& make_path, std::string& text, bool newline,
               bool restricted, const Place& place) {
  if (fw && fw->checked != Generation(s, *fw)) {
    fw->checked = Generation(s, *fw);
    if (isFileRotated(*fw)) {
      rplog::Debug("{} Detected rotation for {}, reopening", futils::GetCalleRuntime(), fw->path);
      CloseWriter(*fw);
      fw.reset();
    }
  }
  if (!fw) {
    const std::string path = make_path();
    std::string error;
    std::optional<Slot> opened = OpenWriter(s, path, restricted, error);
    if (!opened) {
      rplog::Error("{} Err opening {}: {}", futils::GetCalleRuntime(), path, error);
      return false;
    }
    fw = std::move(*opened);
    fw->newline = newline;
    // Tested once more at its next line: that covers a move between the
    // open and the start of the watch.
    fw->checked = Generation(s, *fw) - 1;
  }
  fw->lastUsed = s.now;
  Append(s, *fw, std::move(text), place);
  return true;
}

void WriteMapEntry(State& s, WriterMap& map, std::int64_t id, auto&& make_path, std::string& text,
                   bool restricted) {
  auto it = map.try_emplace(id).first;
  if (!WriteInto(s, it->second, make_path, text, true, restricted, Place{&map, nullptr, id})) {
    map.erase(it);
  }
}

void writeSingleFileEntry(State& s, std::string& text, const char* path, int slot) {
  Slot& fw = s.single[static_cast<std::size_t>(slot)];
  if (!WriteInto(
          s, fw, [path] { return futils::Root(path); }, text, false, false,
          Place{nullptr, &fw, 0})) {
    fw.reset();
  }
}

void writeLatencyEntry(State& s, std::string& text, std::int64_t id) {
  WriteMapEntry(
      s, s.latency, id,
      [id] { return fmt::format("{}/{}.log", futils::Root("/var/log/nginx/response_times"), id); },
      text, false);
}

// With the writer lock held.
void writeLogEntry(State& s, logEntry& e) {
  const std::int64_t id = e.ServiceID;
  if (e.Type == kLegacy) {
    WriteMapEntry(
        s, s.legacy, id,
        [id] { return fmt::format("{}.{}.log", futils::Root("/var/log/nginx/access"), id); },
        e.Message, true);
    return;
  }
  if (const int slot = FixedSlot(e.Type); slot >= 0) {
    writeSingleFileEntry(s, e.Message, kFixed[static_cast<std::size_t>(slot)].path, slot);
    return;
  }
  if (e.Type == kLatency) {
    writeLatencyEntry(s, e.Message, e.ServiceID);
    return;
  }
  WriteMapEntry(
      s, s.realtime, id,
      [id] { return fmt::format("{}/{}.log", futils::Root("/var/log/nginx/realtime"), id); },
      e.Message, true);
}

// A file whose buffer cannot be written is closed and forgotten, so that the
// next entry for it opens it again.
// Writes the files of `list` together. A file whose write failed is closed
// and forgotten, so that the next entry for it opens it again; `log`: the
// failure is reported as a failed append.
void WriteAndForgetFailed(State& s, std::vector<std::pair<bufferedFileWriter*, Place>>& list,
                          bool log) {
  std::vector<bufferedFileWriter*> files;
  files.reserve(list.size());
  for (auto& [fw, place] : list) files.push_back(fw);
  std::vector<std::string> errors;
  WriteFiles(s, files, errors);
  for (std::size_t i = 0; i < list.size(); ++i) {
    bufferedFileWriter* fw = list[i].first;
    fw->due = false;
    DropPending(*fw);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (errors[i].empty()) continue;
    bufferedFileWriter* fw = list[i].first;
    const Place& place = list[i].second;
    if (log)
      rplog::Error("{} Err writing to {}: {}", futils::GetCalleRuntime(), fw->path, errors[i]);
    CloseWriter(*fw);
    if (place.slot != nullptr) {
      place.slot->reset();
    } else {
      place.map->erase(place.id);
    }
  }
}

// With the writer lock held: the files that filled their buffer in this
// batch. A failed handle is not kept: what failed once (a full disk, a
// file size limit) may pass on a fresh open.
void writeDue(State& s) {
  if (s.due.empty()) return;
  std::vector<std::pair<bufferedFileWriter*, Place>> list;
  list.swap(s.due);
  WriteAndForgetFailed(s, list, true);
}

// With the writer lock held. A flush also starts a new check generation:
// a file moved after a flush is noticed at its next line.
void flushAllWriters(State& s) {
  ++s.generation;
  s.due.clear();
  std::vector<std::pair<bufferedFileWriter*, Place>> list;
  for (WriterMap* m : {&s.realtime, &s.legacy}) {
    for (auto& [id, fw] : *m) {
      if (!fw->writer.empty()) list.emplace_back(fw.get(), Place{m, nullptr, id});
    }
  }
  for (Slot& fw : s.single) {
    if (fw && !fw->writer.empty()) list.emplace_back(fw.get(), Place{nullptr, &fw, 0});
  }
  for (auto& [id, fw] : s.latency) {
    if (!fw->writer.empty()) list.emplace_back(fw.get(), Place{&s.latency, nullptr, id});
  }
  WriteAndForgetFailed(s, list, false);
}

void CloseMapIf(WriterMap& map, auto&& pred) {
  std::vector<std::int64_t> gone;
  for (auto& [id, fw] : map) {
    if (pred(id, *fw)) gone.push_back(id);
  }
  for (std::int64_t id : gone) {
    CloseWriter(*map[id]);
    map.erase(id);
  }
}

void closeSingleWriter(Slot& fw) {
  if (!fw) return;
  CloseWriter(*fw);
  fw.reset();
}

void checkAndCloseSingleRotatedWriter(Slot& fw, const char* label) {
  if (fw && isFileRotated(*fw, true)) {
    rplog::Debug("{} Rotation detected for {} writer, closing", futils::GetCalleRuntime(), label);
    closeSingleWriter(fw);
  }
}

void closeSingleWriterIfIdle(Slot& fw, Clock::time_point cutoff) {
  if (fw && fw->lastUsed < cutoff) closeSingleWriter(fw);
}

void WakeWriter(State& s) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int w = s.waiting.load(std::memory_order_relaxed);
  if (w == kAwake || (w == kNapping && s.queue.Size() < kWakeAt)) return;
  // One producer wakes it; the others see it awake.
  if (s.waiting.exchange(kAwake, std::memory_order_relaxed) == kAwake) return;
  std::lock_guard lk(s.wake_mu);
  s.wake_cv.notify_one();
}

// Hands written texts to the release thread and takes back an empty
// vector; when that thread is still busy the writer frees them itself.
void ReleaseTexts(State& s, std::vector<std::string>& texts) {
  if (texts.empty()) return;
  {
    std::lock_guard lk(s.release_mu);
    if (s.to_release.empty()) {
      std::swap(s.to_release, texts);
      s.release_cv.notify_one();
    }
  }
  texts.clear();
}

void releaseLoop(State& s) {
  std::vector<std::string> mine;
  mine.reserve(kBatch);
  while (true) {
    {
      std::unique_lock lk(s.release_mu);
      s.release_cv.wait(lk, [&] { return !s.to_release.empty(); });
      std::swap(mine, s.to_release);
    }
    mine.clear();
  }
}

void logWriterLoop(State& s) {
  std::vector<logEntry> batch;
  batch.reserve(kBatch);
  std::vector<std::string> texts;
  auto next_tick = Steady::now() + kFlushEvery;
  // A file is tested for rotation at its first line after the writer was
  // idle or after a flush, and again every kRecheckEvery while entries keep
  // coming.
  auto generation_end = Steady::now();
  bool was_idle = true;
  bool wrote_since_trim = false;
  auto next_trim = Steady::now();
  while (true) {
    batch.clear();
    const bool paused = s.paused.load(std::memory_order_relaxed);
    if (!paused) {
      logEntry e;
      while (batch.size() < kBatch && s.queue.TryPop(e)) batch.push_back(std::move(e));
    }
    const auto now = Steady::now();
    const bool tick = now >= next_tick;
    if (!batch.empty() || tick) {
      std::unique_lock lk(s.writer_mu);
      if (!batch.empty()) {
        if (was_idle || now >= generation_end) {
          ++s.generation;
          generation_end = now + kRecheckEvery;
          was_idle = false;
        }
        // After the pop: a move that happened before an entry was queued
        // is reported by now.
        DrainEvents(s);
        s.now = futils::Now();
        for (logEntry& e : batch) writeLogEntry(s, e);
        writeDue(s);
      }
      if (tick) {
        flushAllWriters(s);
        next_tick = Steady::now() + kFlushEvery;
      }
      std::swap(texts, s.written_texts);
    }
    ReleaseTexts(s, texts);
    if (!batch.empty()) {
      s.written.store(s.queue.Taken(), std::memory_order_seq_cst);
      if (s.flush_waiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lk(s.wake_mu);
        s.written_cv.notify_all();
      }
      if (batch.size() == kBatch) continue;
    }
    // The queue ran empty: a short nap after a batch (producers wake it
    // only when kWakeAt entries wait), a sleep until a producer wakes it or
    // the next flush when the nap brought nothing.
    const int mode = batch.empty() ? kSleeping : kNapping;
    if (mode == kSleeping && wrote_since_trim && now >= next_trim) {
      // The road has gone quiet: the texts of the burst were freed into the
      // producers' arenas, which keep them; give that memory back now, off
      // any producer's path (at most once a second under a trickle).
      wrote_since_trim = false;
      ::malloc_trim(0);
      next_trim = Steady::now() + kTrimEvery;
    }
    if (!batch.empty()) wrote_since_trim = true;
    std::unique_lock lk(s.wake_mu);
    s.waiting.store(mode, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint64_t waiting_entries = s.queue.Size();
    if (paused || (mode == kSleeping ? waiting_entries == 0 : waiting_entries < kWakeAt)) {
      if (mode == kSleeping) {
        s.wake_cv.wait_until(lk, next_tick);
        was_idle = true;
      } else {
        s.wake_cv.wait_until(lk, std::min(next_tick, Steady::now() + kNap));
      }
    }
    s.waiting.store(kAwake, std::memory_order_relaxed);
  }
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
  CloseMapIf(s.realtime, rotated("realtime"));
  CloseMapIf(s.legacy, rotated("legacy"));
  CloseMapIf(s.latency, rotated("latency"));
  for (std::size_t i = 0; i < kFixed.size(); ++i) {
    checkAndCloseSingleRotatedWriter(s.single[i], kFixed[i].label);
  }
}

void writerCleanupLoop(State& s) {
  auto next_rotation = Steady::now() + kRotationEvery;
  auto next_idle = Steady::now() + kIdleEvery;
  while (true) {
    const auto until = std::min(next_rotation, next_idle);
    if (s.inotify_fd >= 0) {
      // A watched file moved or deleted: let go of it now, not at its next
      // line, which may never come. A rotation run from the command line
      // waits for exactly that before it compresses the moved file.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
      pollfd ready{s.inotify_fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) {
        std::unique_lock lk(s.writer_mu);
        DrainEvents(s);
        CloseRotatedLocked(s);
        continue;
      }
    } else {
      std::this_thread::sleep_until(until);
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

State& Writer() {
  State* s = g_state.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  InitLogWriter();
  return *g_state.load(std::memory_order_acquire);
}

// Eight bytes a step, since every access record passes here twice. A word
// has a byte below 0x20 exactly when (w - 0x20 in each byte) & ~w has a
// high bit set (a borrow starts only at such a byte), and a byte 0x7F
// exactly when w ^ 0x7F..7F has a zero byte.
template <bool kWithDel>
bool HasControl(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    std::uint64_t found = (w - kOnes * 0x20) & ~w;
    if constexpr (kWithDel) {
      const std::uint64_t del = w ^ (kOnes * 0x7F);
      found |= (del - kOnes) & ~del;
    }
    if (found & kHighs) return true;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || (kWithDel && c == 0x7F)) return true;
  }
  return false;
}

// Received text becomes one line of a file: a line feed in it would start
// a line of its own choosing, an escape sequence would speak to the
// terminal of whoever reads the file. Each control byte is written as nginx
// writes it in its logs ("\x0A"); other text is left as it is.
void EscapeControls(std::string& text) {
  if (!HasControl<true>(text)) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 32);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  text = std::move(out);
}

// The same for an access record, which must stay JSON. Decoded JSON holds
// control bytes only between its tokens (inside a string they must be
// escaped, and the decoder refuses them; DEL may stand there and is no
// line break), where a blank means the same.
void OneJsonLine(std::string& text) {
  if (!HasControl<false>(text)) return;
  for (char& ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  }
}

void Enqueue(std::string&& text, std::int64_t id, logType kind) {
  State& s = Writer();
  if (!s.queue.TryPush(logEntry{std::move(text), id, kind})) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  WakeWriter(s);
}

}  // namespace

void InitLogWriter() {
  std::call_once(g_once, [] {
    auto* s = new State();
    s->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_state.store(s, std::memory_order_release);
    s->to_release.reserve(kBatch);
    // Named for top -H and the benchmark, which reads the writer's CPU time.
    // Above every other thread of the road: the logs are the record of what
    // happened, and the writer drains its queue before anyone else runs.
    std::thread([s] {
      ::pthread_setname_np(::pthread_self(), "rp-logwriter");
      futils::AdjustThreadPriority(kWriterNice);
      logWriterLoop(*s);
    }).detach();
    std::thread([s] {
      ::pthread_setname_np(::pthread_self(), "rp-logrelease");
      futils::AdjustThreadPriority(kWriterNice);
      releaseLoop(*s);
    }).detach();
    for (int i = 0; i < kWriteHelpers; ++i) {
      std::thread([s] {
        ::pthread_setname_np(::pthread_self(), "rp-logwrite");
        futils::AdjustThreadPriority(kWriterNice);
        roundHelperLoop(*s);
      }).detach();
    }
    std::thread([s] {
      ::pthread_setname_np(::pthread_self(), "rp-logclean");
      writerCleanupLoop(*s);
    }).detach();
    rplog::Info("{} Log writer started (buffer: {})", futils::GetCalleRuntime(), kQueueSize);
  });
}

// Access records; the writer adds their line feed.
void LogToTemp(std::string text, std::int64_t site_id) {
  OneJsonLine(text);
  Enqueue(std::move(text), site_id, kRealtime);
}
void LogToLegacy(std::string text, std::int64_t site_id) {
  OneJsonLine(text);
  Enqueue(std::move(text), site_id, kLegacy);
}
void LogToLatency(std::string text, std::int64_t site_id) {
  OneJsonLine(text);
  Enqueue(std::move(text), site_id, kLatency);
}
void LogToCrowdSec(std::string text) {
  const bool ended = !text.empty() && text.back() == '\n';
  if (ended) text.pop_back();
  EscapeControls(text);
  if (ended) text.push_back('\n');
  Enqueue(std::move(text), 0, kCrowdSec);
}

#define NGINXLOGGING_LINE_OP(Name, Kind) \
  void Name(std::string text) {          \
    EscapeControls(text);                \
    text.push_back('\n');                \
    Enqueue(std::move(text), 0, Kind);   \
  }
NGINXLOGGING_LINE_OP(LogToPagespeed, kPagespeed)
NGINXLOGGING_LINE_OP(LogToService, kService)
NGINXLOGGING_LINE_OP(LogToLua, kLua)
NGINXLOGGING_LINE_OP(LogToError, kError)
NGINXLOGGING_LINE_OP(LogToDebug, kDebug)
NGINXLOGGING_LINE_OP(LogToAccessError, kAccessError)
NGINXLOGGING_LINE_OP(LogToModSecError, kModSecError)
NGINXLOGGING_LINE_OP(LogToFilebeat, kFilebeat)
#undef NGINXLOGGING_LINE_OP

std::int64_t GetDroppedLogs() { return g_dropped.load(std::memory_order_relaxed); }

bool Behind() {
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->queue.Size() >= static_cast<std::uint64_t>(kQueueSize / 4);
}

bool NearlyFull() {
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->queue.Size() >= static_cast<std::uint64_t>(kQueueSize / 10 * 9);
}

void CloseAllWriters() {
  State* s = g_state.load(std::memory_order_acquire);
  rplog::Info("{} Closing all log writers for rotation", futils::GetCalleRuntime());
  if (s == nullptr) return;
  std::unique_lock lk(s->writer_mu);
  auto all = [](std::int64_t, const bufferedFileWriter&) { return true; };
  CloseMapIf(s->realtime, all);
  CloseMapIf(s->legacy, all);
  CloseMapIf(s->latency, all);
  for (Slot& fw : s->single) closeSingleWriter(fw);
  // A rotation may replace whole directories.
  for (auto& [dir, fd] : s->dirs) ::close(fd);
  s->dirs.clear();
}

void CloseWritersOf(const std::string& path) {
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::unique_lock lk(s->writer_mu);
  auto named = [&path](std::int64_t, const bufferedFileWriter& fw) { return fw.path == path; };
  CloseMapIf(s->realtime, named);
  CloseMapIf(s->legacy, named);
  CloseMapIf(s->latency, named);
  for (Slot& fw : s->single) {
    if (fw && fw->path == path) closeSingleWriter(fw);
  }
}

namespace {

// Waits (at most `limit`) until the writer thread has written every entry
// queued before the call into its buffers.
bool WaitWritten(State& s, std::chrono::milliseconds limit) {
  const std::uint64_t target = s.queue.Reserved();
  const auto deadline = Steady::now() + limit;
  s.flush_waiters.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lk(s.wake_mu);
  // A napping writer would take the last entries only after its nap.
  s.wake_cv.notify_one();
  const bool done = s.written_cv.wait_until(
      lk, deadline, [&] { return s.written.load(std::memory_order_seq_cst) >= target; });
  s.flush_waiters.fetch_sub(1, std::memory_order_seq_cst);
  return done;
}

}  // namespace

bool FlushLogWriter(std::chrono::milliseconds limit) {
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  const bool done = WaitWritten(*s, limit);
  std::unique_lock lk(s->writer_mu);
  flushAllWriters(*s);
  return done;
}

void checkAndCloseRotatedWriters() {
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::unique_lock lk(s->writer_mu);
  CloseRotatedLocked(*s);
}

void closeIdleWriters() {
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::unique_lock lk(s->writer_mu);
  const Clock::time_point cutoff = futils::Now() - kIdleLimit;
  auto idle = [cutoff](std::int64_t, const bufferedFileWriter& fw) { return fw.lastUsed < cutoff; };
  CloseMapIf(s->realtime, idle);
  CloseMapIf(s->legacy, idle);
  for (Slot& fw : s->single) closeSingleWriterIfIdle(fw, cutoff);
  CloseMapIf(s->latency, idle);
}

void PauseWriterForTest(bool paused) {
  State& s = Writer();
  s.paused.store(paused, std::memory_order_relaxed);
  if (!paused) {
    std::lock_guard lk(s.wake_mu);
    s.wake_cv.notify_one();
  }
}

bool WaitWriterIdleForTest(std::chrono::milliseconds limit) {
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  const auto deadline = Steady::now() + limit;
  if (!WaitWritten(*s, limit)) return false;
  while (s->waiting.load(std::memory_order_relaxed) != kSleeping || s->queue.Size() != 0) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void WatchFilesForTest(bool on) {
  State& s = Writer();
  std::unique_lock lk(s.writer_mu);
  s.watch_files = on;
}

LogWriterDiagnostics GetDiagnostics() {
  LogWriterDiagnostics d;
  d.DroppedLogs = GetDroppedLogs();
  State* s = g_state.load(std::memory_order_acquire);
  d.Initialized = s != nullptr;
  if (s == nullptr) return d;
  d.ChannelLen = static_cast<std::int64_t>(s->queue.Size());
  d.ChannelCap = static_cast<std::int64_t>(s->queue.Capacity());
  if (d.ChannelCap > 0) d.ChannelUsagePct = d.ChannelLen * 100 / d.ChannelCap;
  std::shared_lock lk(s->writer_mu);
  d.RealtimeWriters = static_cast<std::int64_t>(s->realtime.size());
  d.LegacyWriters = static_cast<std::int64_t>(s->legacy.size());
  d.LatencyWriters = static_cast<std::int64_t>(s->latency.size());
  for (const Slot& fw : s->single) d.SingleFileWriters += fw ? 1 : 0;
  return d;
}

std::string LogWriterDiagnostics::ToJson() const {
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("channel_size");
  w.Int(ChannelSize);
  w.Key("channel_len");
  w.Int(ChannelLen);
  w.Key("channel_cap");
  w.Int(ChannelCap);
  w.Key("channel_usage_pct");
  w.Int(ChannelUsagePct);
  w.Key("dropped_logs");
  w.Int(DroppedLogs);
  w.Key("realtime_writers");
  w.Int(RealtimeWriters);
  w.Key("legacy_writers");
  w.Int(LegacyWriters);
  w.Key("latency_writers");
  w.Int(LatencyWriters);
  w.Key("single_file_writers");
  w.Int(SingleFileWriters);
  w.Key("initialized");
  w.Bool(Initialized);
  w.EndObject();
  return w.Take();
}

}  // namespace NginxLogging
