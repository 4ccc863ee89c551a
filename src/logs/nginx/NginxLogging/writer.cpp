// The writer thread: it takes the queue's entries in batches into one
// buffer per open file and hands the buffers that filled to the write
// threads at the end of each batch; every half second it hands over all.
// The threads are started by InitLogWriter and joined by StopLogWriter.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "core/futils/caller.h"
#include "core/futils/calmwatch.h"
#include "core/futils/elasticpool.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/internal.h"
#include "logs/nginx/NginxLogging/state.h"

namespace NginxLogging {
namespace detail {

namespace {

constexpr std::size_t kBufferSize = 65536;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);
// A file without an inotify watch is checked for rotation again after this
// long under a steady backlog; after the queue ran empty, at its next line.
constexpr auto kRecheckEvery = std::chrono::milliseconds(5);
// After the queue ran empty the writer naps this long before it sleeps
// until a producer wakes it: the entries of a burst are then taken in
// batches, and producers pay no wake-up per entry.
constexpr auto kNap = std::chrono::milliseconds(1);
// Added to the writer threads' nice value.
constexpr int kWriterNice = -5;

int FixedSlot(logType kind) {
  if (kind >= kCrowdSec && kind <= kModSecError) return static_cast<int>(kind - kCrowdSec);
  if (kind == kFilebeat) return 8;
  return -1;
}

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

// Moves every text of `from` to the end of `to` and empties `from`; a swap
// when `to` is empty, so that no text is moved one by one.
void MoveTexts(std::vector<std::string>& to, std::vector<std::string>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

// Drops the pending texts; they are freed off the writer's path. With the
// writer lock held.
void DropPending(bufferedFileWriter& fw) {
  State* s = g_state.load(std::memory_order_relaxed);
  s->held.fetch_sub(fw.writer.size(), std::memory_order_relaxed);
  MoveTexts(s->written_texts, fw.writer);
  fw.pending = 0;
}

// Writes `texts` to `fd`, each followed by a line end when `newline`.
// Empty text on success.
std::string WriteTexts(int fd, std::vector<std::string>& texts, bool newline,
                       const std::string& path) {
  if (texts.empty()) return {};
  // Each thread that writes keeps its list.
  thread_local std::vector<iovec> parts;
  parts.clear();
  static char kLineEnd[] = "\n";
  for (std::string& t : texts) {
    if (!t.empty()) parts.push_back({t.data(), t.size()});
    if (newline) parts.push_back({kLineEnd, 1});
  }
  return WriteAll(fd, parts, path);
}

std::string FlushWriter(bufferedFileWriter& fw) {
  std::string err = WriteTexts(fw.file, fw.writer, fw.newline, fw.path);
  DropPending(fw);
  return err;
}

// Hands the file's pending texts to a write thread; with the writer lock
// held, by the writer thread. A file whose write is still in flight is
// written again as soon as it ends.
void StartWrite(State& s, bufferedFileWriter& fw) {
  if (!fw.closing && (fw.failed || fw.writer.empty())) return;
  if (fw.inflight) {
    fw.again = true;
    return;
  }
  fw.writing.swap(fw.writer);
  fw.pending = 0;
  fw.again = false;
  fw.inflight = true;
  fw.close_when_written = fw.closing;
  {
    std::lock_guard lk(s.write_mu);
    s.to_write.push_back(&fw);
    ++s.writes_out;
  }
  s.write_cv.notify_one();
}

// Takes the ended writes back into `ended`; with the writer lock held. A
// file whose write failed is marked, to be closed and forgotten by
// ForgetFailed: its next entry opens it again, as what failed once (a full
// disk, a file size limit) may pass on a fresh open.
void Reap(State& s, std::vector<bufferedFileWriter*>& ended) {
  ended.clear();
  {
    std::lock_guard lk(s.write_mu);
    ended.swap(s.written_files);
    s.ended.store(0, std::memory_order_relaxed);
  }
  bool closed = false;
  for (bufferedFileWriter*& fw : ended) {
    fw->inflight = false;
    s.held.fetch_sub(fw->writing.size(), std::memory_order_relaxed);
    MoveTexts(s.written_texts, fw->writing);
    if (!fw->error.empty()) {
      rplog::Error("{} Err writing to {}: {}", futils::GetCalleRuntime(), fw->path, fw->error);
      fw->error.clear();
      // A file let go of is no longer where its place says.
      if (!fw->failed && !fw->closing) {
        fw->failed = true;
        s.failed.push_back(fw->place);
      }
    }
    if (fw->close_when_written) {
      fw->file = -1;
      fw = nullptr;
      closed = true;
    } else if (fw->closing && fw->again && s.running.load(std::memory_order_acquire)) {
      StartWrite(s, *fw);  // let go of while this write was in flight
    }
  }
  if (!closed) return;
  std::erase(ended, nullptr);
  std::erase_if(s.retired, [](const Slot& fw) { return fw->file < 0; });
}

// Waits until the file's write in flight, if any, ended; with the writer
// lock held.
void WaitWrite(State& s, bufferedFileWriter& fw) {
  std::vector<bufferedFileWriter*> ended;
  while (fw.inflight) {
    {
      std::unique_lock lk(s.write_mu);
      s.write_done_cv.wait(lk, [&] { return !s.written_files.empty(); });
    }
    Reap(s, ended);
  }
}

// Waits until no write is in flight; with the writer lock held.
void WaitAllWrites(State& s) {
  std::vector<bufferedFileWriter*> ended;
  while (true) {
    {
      std::unique_lock lk(s.write_mu);
      s.write_done_cv.wait(lk, [&] { return s.writes_out == 0; });
    }
    // The closing write of a file let go of during its last write starts here.
    Reap(s, ended);
    std::lock_guard lk(s.write_mu);
    if (s.writes_out == 0) return;
  }
}

void writeHelperLoop(State& s, std::stop_token stop) {
  std::unique_lock lk(s.write_mu);
  while (true) {
    // The writes handed over before the stop are all done.
    s.write_cv.wait(lk, [&] { return !s.to_write.empty() || stop.stop_requested(); });
    if (s.to_write.empty()) return;
    bufferedFileWriter* fw = s.to_write.front();
    s.to_write.pop_front();
    lk.unlock();
    std::string error = WriteTexts(fw->file, fw->writing, fw->newline, fw->path);
    if (fw->close_when_written) {
      std::lock_guard close_lk(s.close_mu);
      s.to_close.push_back(fw->file);
      s.close_cv.notify_one();
    }
    lk.lock();
    fw->error = std::move(error);
    s.written_files.push_back(fw);
    s.ended.store(static_cast<int>(s.written_files.size()), std::memory_order_relaxed);
    --s.writes_out;
    s.write_done_cv.notify_all();
  }
}

// Closes the handles the write threads hand over, until the stop once
// none is left.
void closeLoop(State& s, std::stop_token stop) {
  std::vector<int> mine;
  while (true) {
    {
      std::unique_lock lk(s.close_mu);
      s.close_cv.wait(lk, [&] {
        return stop.stop_requested() ||
               (!s.to_close.empty() && !s.closes_held.load(std::memory_order_relaxed));
      });
      if (s.to_close.empty()) return;
      mine.swap(s.to_close);
    }
    for (int fd : mine) ::close(fd);
    std::lock_guard lk(s.write_mu);
    s.open_retired -= static_cast<int>(mine.size());
    s.write_done_cv.notify_all();
    mine.clear();
  }
}

// A full buffer is written at the end of the batch, with the others.
void Append(State& s, bufferedFileWriter& fw, std::string&& text) {
  fw.pending += text.size() + (fw.newline ? 1 : 0);
  fw.writer.push_back(std::move(text));
  s.held.fetch_add(1, std::memory_order_relaxed);
  if (fw.pending >= kBufferSize && !fw.due) {
    fw.due = true;
    s.due.push_back(&fw);
  }
}

}  // namespace

namespace {

void NotDue(State& s, bufferedFileWriter& fw) {
  if (!fw.due) return;
  std::erase_if(s.due, [&fw](const bufferedFileWriter* d) { return d == &fw; });
  fw.due = false;
}

}  // namespace

void LetGo(State& s, Slot& slot) {
  if (!s.running.load(std::memory_order_acquire)) {
    CloseWriter(*slot);
    slot.reset();
    return;
  }
  bufferedFileWriter& fw = *slot;
  NotDue(s, fw);
  Unwatch(fw);
  fw.closing = true;
  {
    std::lock_guard lk(s.write_mu);
    ++s.open_retired;
  }
  // A write in flight is followed by the closing one when it is taken back.
  if (fw.inflight) {
    fw.again = true;
  } else {
    StartWrite(s, fw);
  }
  s.retired.push_back(std::move(slot));
}

void WaitLetGo(State& s, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.write_mu);
  (void)s.write_done_cv.wait_for(lk, limit, [&] { return s.open_retired == 0; });
}

void CloseWriter(bufferedFileWriter& fw) {
  State* s = g_state.load(std::memory_order_relaxed);
  NotDue(*s, fw);
  WaitWrite(*s, fw);
  (void)FlushWriter(fw);
  Unwatch(fw);
  if (fw.file >= 0) ::close(fw.file);
  fw.file = -1;
}

namespace {

std::uint64_t getFileInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Per-site realtime and access files are created 0640, group adm; the
// others 0644. An existing file keeps its mode.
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
// when it is taken back (Reap).
bool WriteInto(State& s, Slot& fw, auto&& make_path, std::string& text, bool newline,
               bool restricted, const Place& place) {
  if (fw && fw->checked != Generation(s, *fw)) {
    fw->checked = Generation(s, *fw);
    if (isFileRotated(*fw)) {
      rplog::Debug("{} Detected rotation for {}, reopening", futils::GetCalleRuntime(), fw->path);
      LetGo(s, fw);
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
    fw->place = place;
    // Tested once more at its next line: that covers a move between the
    // open and the start of the watch.
    fw->checked = Generation(s, *fw) - 1;
  }
  fw->lastUsed = s.now;
  Append(s, *fw, std::move(text));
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

// With the writer lock held: closes and forgets the files whose write
// failed, so that their next entry opens them again.
void ForgetFailed(State& s) {
  if (s.failed.empty()) return;
  std::vector<Place> failed;
  failed.swap(s.failed);
  for (const Place& place : failed) {
    if (place.slot != nullptr) {
      Slot& fw = *place.slot;
      if (!fw || !fw->failed) continue;
      LetGo(s, fw);
      continue;
    }
    auto it = place.map->find(place.id);
    if (it == place.map->end() || !it->second->failed) continue;
    LetGo(s, it->second);
    place.map->erase(it);
  }
}

// With the writer lock held: the files that filled their buffer in this
// batch go to the write threads.
void writeDue(State& s) {
  for (bufferedFileWriter* fw : s.due) {
    fw->due = false;
    StartWrite(s, *fw);
  }
  s.due.clear();
}

void ForEachFile(State& s, auto&& fn) {
  for (WriterMap* m : {&s.realtime, &s.legacy, &s.latency}) {
    for (auto& [id, fw] : *m) fn(*fw);
  }
  for (Slot& fw : s.single) {
    if (fw) fn(*fw);
  }
}

// Hands every file with pending texts to the write threads.
void StartAllWrites(State& s) {
  writeDue(s);
  ForEachFile(s, [&s](bufferedFileWriter& fw) { StartWrite(s, fw); });
}

}  // namespace

// Writes every pending text out before it returns, in the calling thread
// once the writes in flight ended.
void flushAllWriters(State& s) {
  ++s.generation;
  for (bufferedFileWriter* fw : s.due) fw->due = false;
  s.due.clear();
  WaitAllWrites(s);
  ForEachFile(s, [&s](bufferedFileWriter& fw) {
    if (fw.failed || fw.writer.empty()) return;
    // A failure is reported when the file is written as part of a batch.
    if (!FlushWriter(fw).empty()) {
      fw.failed = true;
      s.failed.push_back(fw.place);
    }
  });
  ForgetFailed(s);
}

namespace {

// Hands written texts to the release thread and takes back an empty
// vector; while that thread is still busy they join its next round, so
// that they come back as spares instead of being freed into the arenas of
// the workers that made them (which the workers then fault in again).
void ReleaseTexts(State& s, std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::lock_guard lk(s.release_mu);
  s.unreleased.fetch_add(texts.size(), std::memory_order_relaxed);
  MoveTexts(s.to_release, texts);
  s.release_cv.notify_one();
}

void releaseLoop(State& s, std::stop_token stop) {
  std::vector<std::string> mine;
  mine.reserve(kBatch);
  while (true) {
    {
      std::unique_lock lk(s.release_mu);
      s.release_cv.wait(lk, [&] {
        return (!s.to_release.empty() && !s.release_held.load(std::memory_order_relaxed)) ||
               stop.stop_requested();
      });
      if (s.to_release.empty()) return;
      std::swap(mine, s.to_release);
      s.unreleased.fetch_sub(mine.size(), std::memory_order_relaxed);
    }
    std::erase_if(mine,
                  [](const std::string& text) { return text.capacity() > kSpareTextCapacity; });
    for (std::string& text : mine) text.clear();
    (void)s.spares.TryPushMany(mine);
    mine.clear();
    // The vectors go round between the writer, the files and this thread:
    // one that a burst grew is not kept here.
    if (mine.capacity() > kBatch) std::vector<std::string>().swap(mine);
  }
}

// The vectors of texts keep the length a burst gave them: at the quiet
// trim, those standing empty let go of it. `texts` is the writer's own.
void ShrinkEmptyTexts(State& s, std::vector<std::string>& texts) {
  std::vector<std::string>().swap(texts);
  {
    std::unique_lock lk(s.writer_mu);
    ForEachFile(s, [](bufferedFileWriter& fw) {
      if (fw.writer.empty()) std::vector<std::string>().swap(fw.writer);
      if (!fw.inflight && fw.writing.empty()) std::vector<std::string>().swap(fw.writing);
    });
    if (s.written_texts.empty()) std::vector<std::string>().swap(s.written_texts);
  }
  std::lock_guard lk(s.release_mu);
  if (s.to_release.empty()) std::vector<std::string>().swap(s.to_release);
}

void logWriterLoop(State& s, std::stop_token stop) {
  std::vector<logEntry> batch;
  batch.reserve(kBatch);
  std::vector<std::string> texts;
  auto next_tick = Steady::now() + kFlushEvery;
  // A file is tested for rotation at its first line after the writer was
  // idle or after a flush, and again every kRecheckEvery while entries keep
  // coming.
  auto generation_end = Steady::now();
  bool was_idle = true;
  // The writer gives freed memory back once it has run calm after a burst,
  // as the syslog readers do.
  futils::CalmWatch calm;
  std::vector<bufferedFileWriter*> ended;
  while (!stop.stop_requested()) {
    batch.clear();
    const bool paused = s.paused.load(std::memory_order_relaxed);
    const bool full = s.held.load(std::memory_order_relaxed) >= kHeldTexts;
    const bool unreleased = s.unreleased.load(std::memory_order_relaxed) >= kUnreleasedTexts;
    s.waits_for_release.store(unreleased, std::memory_order_relaxed);
    if (!paused && !full && !unreleased) s.queue.TryPopMany(batch, kBatch);
    const auto now = Steady::now();
    const bool tick = now >= next_tick;
    if (!batch.empty() || tick || full || s.ended.load(std::memory_order_relaxed) > 0) {
      std::unique_lock lk(s.writer_mu);
      Reap(s, ended);
      // A file given more to write while its write was in flight.
      for (bufferedFileWriter* fw : ended) {
        if (fw->again) StartWrite(s, *fw);
      }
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
        // A file moved after a flush is noticed at its next line.
        ++s.generation;
        next_tick = Steady::now() + kFlushEvery;
      }
      // Held texts at the limit: those of files short of a full buffer
      // (many sites, each a little) go too, rather than wait for the tick.
      if (tick || full) StartAllWrites(s);
      ForgetFailed(s);
      std::swap(texts, s.written_texts);
    }
    if (full && !paused) {
      // The disk is behind: the queue waits until a write ends.
      ReleaseTexts(s, texts);
      std::unique_lock lk(s.write_mu);
      s.write_done_cv.wait_for(lk, kNap, [&] { return !s.written_files.empty(); });
      continue;
    }
    if (unreleased && !paused) {
      // So is the release thread: the queue waits for it.
      ReleaseTexts(s, texts);
      std::this_thread::sleep_for(kNap);
      continue;
    }
    ReleaseTexts(s, texts);
    if (!batch.empty()) {
      s.written.store(s.queue.Popped(), std::memory_order_seq_cst);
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
    if (mode == kSleeping && calm.Due(now)) {
      // The road has calmed after a burst: the texts of the burst were freed
      // into the producers' arenas, which keep them; give that memory back
      // now, off any producer's path. Only after a real pause: trimming
      // between the gaps of a choppy stream hands the workers' pages back
      // just for them to fault them in again.
      std::string spare;
      while (s.spares.TryPop(spare)) std::string().swap(spare);  // freed, not kept
      ShrinkEmptyTexts(s, texts);
      ::malloc_trim(0);
    }
    if (!batch.empty()) calm.Count(batch.size(), now);
    std::unique_lock lk(s.wake_mu);
    s.waiting.store(mode, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint64_t waiting_entries = s.queue.Size();
    // The stop is asked for before its wake-up, which takes wake_mu.
    if (!stop.stop_requested() &&
        (paused || (mode == kSleeping ? waiting_entries == 0 : waiting_entries < kWakeAt))) {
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

// Named for top -H and the benchmark, which reads the writer's CPU time.
// Above every other thread of the road: the logs are the record of what
// happened, and the writer drains its queue before anyone else runs.
void StartThreads(State& s) {
  if (s.stop_fd >= 0) {
    std::uint64_t stops = 0;  // the wake-up of a former stop
    (void)!::read(s.stop_fd, &stops, sizeof stops);
  }
  s.writer_thread = std::jthread([&s](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "rp-logwriter");
    futils::AdjustThreadPriority(kWriterNice);
    logWriterLoop(s, stop);
  });
  s.release_thread = std::jthread([&s](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "rp-logrelease");
    futils::AdjustThreadPriority(kWriterNice);
    releaseLoop(s, stop);
  });
  for (std::jthread& helper : s.helper_threads) {
    helper = std::jthread([&s](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "rp-logwrite");
      futils::AdjustThreadPriority(kWriterNice);
      writeHelperLoop(s, stop);
    });
  }
  s.close_thread = std::jthread([&s](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "rp-logclose");
    closeLoop(s, stop);
  });
  s.cleanup_thread = std::jthread([&s](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "rp-logclean");
    writerCleanupLoop(s, stop);
  });
}

// Each wait checks for the stop under its mutex, so the wake-up given under
// that mutex after the stop was asked for cannot be missed. The writer goes
// first: it hands the write threads their writes and feeds the release thread.
void StopThreads(State& s) {
  s.writer_thread.request_stop();
  {
    std::lock_guard lk(s.wake_mu);
    s.wake_cv.notify_all();
  }
  s.writer_thread.join();
  for (std::jthread& helper : s.helper_threads) helper.request_stop();
  {
    std::lock_guard lk(s.write_mu);
    s.write_cv.notify_all();
  }
  for (std::jthread& helper : s.helper_threads) helper.join();
  s.close_thread.request_stop();
  {
    std::lock_guard lk(s.close_mu);
    s.close_cv.notify_all();
  }
  s.close_thread.join();
  s.release_thread.request_stop();
  {
    std::lock_guard lk(s.release_mu);
    s.release_cv.notify_all();
  }
  s.release_thread.join();
  s.cleanup_thread.request_stop();
  if (s.stop_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(s.stop_fd, &one, sizeof one);
  }
  s.cleanup_thread.join();
}

// Waits (at most `limit`) until the writer thread has written every entry
// queued before the call into its buffers.
bool WaitWritten(State& s, std::chrono::milliseconds limit) {
  const std::uint64_t target = s.queue.Pushed();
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
}  // namespace detail

void InitLogWriter() {
  detail::State& s = detail::MakeState();
  std::lock_guard lk(s.run_mu);
  if (s.running.load(std::memory_order_relaxed)) return;
  detail::StartThreads(s);
  s.running.store(true, std::memory_order_release);
  rplog::Info("{} Log writer started (buffer: {})", futils::GetCalleRuntime(), kQueueSize);
}

bool StopLogWriter(std::chrono::milliseconds limit) {
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  std::lock_guard lk(s->run_mu);
  if (!s->running.load(std::memory_order_relaxed)) return s->queue.Size() == 0;
  const bool done = detail::WaitWritten(*s, limit);
  detail::StopThreads(*s);
  s->running.store(false, std::memory_order_release);
  std::unique_lock wlk(s->writer_mu);
  detail::CloseAllLocked(*s);
  return done;
}

bool FlushLogWriter(std::chrono::milliseconds limit) {
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  // Stopped, nobody takes from the queue: what waits there stays unwritten.
  const bool done = s->running.load(std::memory_order_acquire) ? detail::WaitWritten(*s, limit)
                                                               : s->queue.Size() == 0;
  std::unique_lock lk(s->writer_mu);
  detail::flushAllWriters(*s);
  return done;
}

void HoldReleaseForTest(bool held) {
  detail::State& s = detail::Writer();
  std::lock_guard lk(s.release_mu);
  s.release_held.store(held, std::memory_order_relaxed);
  s.release_cv.notify_one();
}

void HoldClosesForTest(bool held) {
  detail::State& s = detail::Writer();
  std::lock_guard lk(s.close_mu);
  s.closes_held.store(held, std::memory_order_relaxed);
  s.close_cv.notify_one();
}

bool WriterWaitsForReleaseForTest() {
  return detail::Writer().waits_for_release.load(std::memory_order_relaxed);
}

void PauseWriterForTest(bool paused) {
  detail::State& s = detail::Writer();
  s.paused.store(paused, std::memory_order_relaxed);
  if (!paused) {
    std::lock_guard lk(s.wake_mu);
    s.wake_cv.notify_one();
  }
}

bool WaitWriterIdleForTest(std::chrono::milliseconds limit) {
  detail::State* s = detail::g_state.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  const auto deadline = detail::Steady::now() + limit;
  if (!detail::WaitWritten(*s, limit)) return false;
  while (s->waiting.load(std::memory_order_relaxed) != detail::kSleeping || s->queue.Size() != 0) {
    if (detail::Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace NginxLogging
