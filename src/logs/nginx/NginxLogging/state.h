// The writer's shared state and the steps its three parts call in one
// another: the queue side (queue.cpp) that producers run, the writer
// (writer.cpp) with its threads, and the rotation (rotation.cpp) that lets
// go of moved, deleted and idle files.
#pragma once

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/boundedqueue.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"

namespace NginxLogging::detail {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBatch = 512;
// Threads that write the files: a write the file system holds up (ext4
// waits on its own block allocation or writeback for up to a second) holds
// up only its own thread and its own file.
constexpr int kWriteHelpers = 4;
// A producer wakes a napping writer early when this many entries wait.
constexpr std::uint64_t kWakeAt = 4096;
// Written texts kept for the producers to fill again (SpareText), and the
// largest kept: an access record is one to two kilobytes. Enough for the
// texts of a burst in flight (kBehindAt waiting and kHeldTexts held, below):
// a producer that finds none allocates, its arena grows a page at a time
// (each under the process's memory-map lock), and the texts freed later stay
// with that arena.
constexpr std::size_t kSpareTexts = 16384;
constexpr std::size_t kSpareTextCapacity = 8 * 1024;
// Texts the files' buffers and the writes in flight hold at most; beyond
// that the writer takes no more from the queue, so that a disk that stalls
// is seen there by the producers, and memory stays bounded. With half as
// many, the writes held up by a rotation at 20,000 records a second held the
// road's readers back for 0.3 s, and the socket refused records.
constexpr std::size_t kHeldTexts = 16384;
// Entries waiting in the queue from which the writer counts as behind
// (Behind): the syslog workers then wait and the datagrams stay in the
// socket. Each is a text of one to two kilobytes, so this bounds the road's
// peak memory; a few writer batches (kBatch) are enough to keep it busy.
constexpr std::uint64_t kBehindAt = 12288;
// Written texts waiting for the release thread at most (State::unreleased).
constexpr std::size_t kUnreleasedTexts = 16384;

struct bufferedFileWriter;
using Slot = std::unique_ptr<bufferedFileWriter>;
using WriterMap = boost::unordered_flat_map<std::int64_t, Slot>;

// Where an open file is registered, to forget it after a failed write.
struct Place {
  WriterMap* map = nullptr;  // with `id`, or else
  Slot* slot = nullptr;      // a fixed-file slot
  std::int64_t id = 0;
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
  // The texts of the write in flight. While `inflight`, a write thread
  // alone touches them, and nobody changes `file`, `path` or `newline`.
  std::vector<std::string> writing;
  bool inflight = false;
  bool again = false;  // write what waits as soon as the write in flight ends
  // Let go of (retired): out of the registry, its last texts written and
  // the file closed by a write thread, off the writer's path.
  bool closing = false;
  bool close_when_written = false;  // this write closes the file; set with `writing`
  bool failed = false;              // a write failed: closed and forgotten by ForgetFailed
  std::string error;                // set by the write thread
  Place place;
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

enum Waiting : int { kAwake = 0, kNapping = 1, kSleeping = 2 };

// Lives for the whole process once made: producers may hold it at any
// time, even after the orderly stop, so it is never destroyed. Its threads
// are its own members, started by InitLogWriter and joined by
// StopLogWriter.
struct State {
  futils::BoundedQueue<logEntry> queue{static_cast<std::size_t>(kQueueSize)};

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
  // Texts in to_release: the writer takes no more from the queue while
  // kUnreleasedTexts wait there, or a release thread short of processor
  // time would let the written texts pile up without bound.
  std::atomic<std::size_t> unreleased{0};
  std::atomic<bool> waits_for_release{false};  // the writer waits for it now
  std::atomic<bool> release_held{false};       // tests hold the release thread
  // Written texts, under the writer lock, handed over once per batch.
  std::vector<std::string> written_texts;
  // Written texts, emptied, that SpareText hands out again: a text made in
  // a producer and freed in the release thread costs both of them an arena
  // lock, and its pages, given back, are faulted in again at the next burst.
  futils::BoundedQueue<std::string> spares{kSpareTexts};

  // Under the writer lock: the files whose buffer filled during the current
  // batch, written at its end.
  std::vector<bufferedFileWriter*> due;
  // Under the writer lock: the files whose write failed, forgotten at the
  // writer's next safe point.
  std::vector<Place> failed;
  // Texts in the files' buffers and in flight (kHeldTexts).
  std::atomic<std::size_t> held{0};
  // Under the writer lock: the files let go of, until their closing write
  // is taken back.
  std::vector<Slot> retired;

  // The writes handed to the write threads: the writer goes on taking the
  // queue while they write, and takes the ended writes back under the
  // writer lock. One write per file at a time keeps the file's order.
  std::mutex write_mu;
  std::condition_variable write_cv;       // a write waits
  std::condition_variable write_done_cv;  // a write ended
  std::deque<bufferedFileWriter*> to_write;
  std::vector<bufferedFileWriter*> written_files;  // ended, not yet taken back
  int writes_out = 0;                              // handed over, not yet ended
  std::atomic<int> ended{0};                       // written_files.size()
  int open_retired = 0;                            // let go of and not yet closed; under write_mu

  // The handles of the files let go of, closed by a thread of their own:
  // closing the last handle of a file that a rotation deleted frees all its
  // blocks in the closing thread (seconds for a large log on a disk that
  // discards), and a write thread doing it held up its share of the writes.
  std::mutex close_mu;
  std::condition_variable close_cv;
  std::vector<int> to_close;             // under close_mu
  std::atomic<bool> closes_held{false};  // tests hold the closing thread

  // The threads; started and joined under `run_mu`. `stop_fd` (an eventfd)
  // ends the cleanup thread's wait on inotify.
  std::mutex run_mu;
  std::atomic<bool> running{false};
  int stop_fd = -1;
  std::jthread writer_thread;
  std::jthread release_thread;
  std::array<std::jthread, kWriteHelpers> helper_threads;
  std::jthread close_thread;
  std::jthread cleanup_thread;
};

inline std::atomic<std::int64_t> g_dropped{0};
inline std::atomic<State*> g_state{nullptr};

// The state, made (without its threads) at the first call.
State& MakeState();
// The state, with its threads started at the first call.
State& Writer();

// writer.cpp
void CloseWriter(bufferedFileWriter& fw);
// With the writer lock held: takes the file out of `slot` and lets a write
// thread write its last texts and close it, so that no caller waits on the
// disk while it holds the lock. Once the write threads have stopped, the
// file is closed at once instead.
void LetGo(State& s, Slot& slot);
// Without the writer lock: waits (at most `limit`) until every file let go
// of so far is closed.
void WaitLetGo(State& s, std::chrono::milliseconds limit);
// With the writer lock held: writes every pending text out.
void flushAllWriters(State& s);

// rotation.cpp
void Watch(State& s, bufferedFileWriter& fw);
void Unwatch(bufferedFileWriter& fw);
void DrainEvents(State& s);
// `by_path`: the timed pass reads the whole path, which also notices a
// directory that was moved or replaced.
bool isFileRotated(const bufferedFileWriter& fw, bool by_path = false);
int DirHandle(State& s, const std::string& path);
// With the writer lock held: closes every open file (and the directory
// handles, since a rotation may replace whole directories).
void CloseAllLocked(State& s);
void writerCleanupLoop(State& s, std::stop_token stop);

}  // namespace NginxLogging::detail
