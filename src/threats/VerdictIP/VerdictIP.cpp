/*
 * Collects reports about IP addresses in memory and keeps them across restarts. AddBuffer puts a
 * report on a queue without taking the buffer lock; DrainQueue, run by the drain thread and before
 * each save, moves queued reports into a map keyed by address, where ApplyLocked decides whether a
 * known address is replaced. The queue, the map, its mutex and the drop counter live in one shared
 * state object. Load merges the saved file into the live map, and SaveIPMemoryGob writes the map
 * back through a temporary file and a rename.
 */
#include "threats/VerdictIP/VerdictIP.h"

#include <date/date.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <thread>

#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "threats/VerdictIP/internal.h"

namespace VerdictIP {
namespace {

// Despite the extension, the content is a CBOR map from address to entry.
constexpr std::string_view kBufferFile = "/etc/zelmar-core/verdictIP.gob";
// The drain task looks at the queue at least this often when nobody wakes it.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// Each of the two tasks heeds a stop within a wait of its own.
constexpr auto kTaskStopWait = std::chrono::seconds(2);

void DrainLoop(std::stop_token stop) {
  futils::AdjustThreadPriority(futils::kConsumerNice);
  internal::DrainWaker& w = internal::Shared().waker;
  auto& queue = BufferQueue();
  while (!stop.stop_requested()) {
    DrainQueue();
    // AddBuffer notifies only while this count is above zero, which spares producers the call when
    // the loop is busy. A report pushed just before the wait is still seen, because the predicate
    // checks the queue before sleeping.
    w.waiters.fetch_add(1);
    {
      std::unique_lock lk(w.mu);
      w.cv.wait_for(lk, stop, kIdleWait, [&] { return queue.Size() > 0; });
    }
    w.waiters.fetch_sub(1);
  }
}

// The key names are the file format and must match DecodeBuffer: a key renamed on one side would
// silently read back as its default.
nlohmann::json EncodeBuffer(const Buffer& buffer) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [ip, d] : buffer) {
    j[ip] = {{"Category", d.Category},
             {"Timestamp", d.Timestamp},
             {"FailedAttempts", d.FailedAttempts},
             {"UserAgent", d.UserAgent},
             {"Report", d.Report}};
  }
  return j;
}

// A missing field takes its default, but a field of the wrong type throws, and the caller then
// rejects the whole file.
Buffer DecodeBuffer(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("not a map of addresses");
  Buffer out;
  for (const auto& [ip, d] : j.items()) {
    IPDesc desc;
    desc.Category = d.value("Category", "");
    desc.Timestamp = d.value("Timestamp", std::int64_t{0});
    desc.FailedAttempts = d.value("FailedAttempts", std::int64_t{0});
    desc.UserAgent = d.value("UserAgent", "");
    desc.Report = d.value("Report", std::int64_t{0});
    out.emplace(ip, std::move(desc));
  }
  return out;
}

std::string Errno() { return std::strerror(errno); }

}  // namespace

namespace internal {

// The object is never deleted, so threads that still run while static objects are destroyed can go
// on using it.
State& Shared() {
  static auto* state = new State;
  return *state;
}

std::mutex& BufferMutex() { return Shared().buffer_mu; }

Buffer& LiveBuffer() { return Shared().buffer; }

// The caller must hold BufferMutex. A known address changes only when the new report has a user
// agent of at least two characters: after a first report, one with "-" is ignored, while one with
// "curl/8" replaces the whole entry, category and timestamp included.
void ApplyLocked(const bufferAdd& add) {
  Buffer& buffer = LiveBuffer();
  const auto it = buffer.find(add.IP);
  if (it != buffer.end() && add.UserAgent.size() < 2) return;
  IPDesc desc{add.Category, futils::TimeStamp(), 0, add.UserAgent, add.Report};
  if (it == buffer.end()) {
    buffer.emplace(add.IP, std::move(desc));
  } else {
    it->second = std::move(desc);
  }
}

// The temporary file lies in the target's directory, so the rename stays on one file system and
// swaps the file in one step. Readers find either the old content or the complete new one.
futils::Result<> WriteStateFile(const StateFile& file, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.dir, ec);
  if (ec) return futils::Fail("mkdir: " + ec.message());
  std::mt19937_64 random(std::random_device{}());
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = fmt::format("{}/{}{}.gob", file.dir, file.prefix, random() % 10000000000ULL);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try; any other error would come back each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return futils::Fail("create temp: " + Errno());
  auto fail = [&](std::string_view stage, bool close_fd) {
    // The message is built first because close and unlink may overwrite errno.
    futils::Error e = futils::Fail(fmt::format("{}: {}", stage, Errno()));
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // write may take only part of the data, so the loop goes on from the bytes already written.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("encode", true);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(file.sync_stage, true);
  // After a failed close the descriptor is not closed again: Linux has already released it, and
  // the number may belong to another thread by then.
  if (::close(fd) != 0) return fail(file.close_stage, false);
  if (::rename(tmp.c_str(), file.path.c_str()) != 0) return fail("rename", false);
  // Syncing the directory makes the rename itself survive a power loss. Errors are ignored, since
  // the new file is already in place.
  if (file.sync_dir) {
    const int dir = ::open(file.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

futils::Result<std::string> ReadStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: it reads as empty, and loadIPMemoryGob turns that into an empty
    // buffer, as on a first start.
    if (errno == ENOENT) return std::string();
    return futils::Fail("open: " + Errno());
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      futils::Error e = futils::Fail("open: " + Errno());
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string LocalDate(std::int64_t unix_seconds) {
  return futils::TimeStampToDateStr(unix_seconds).substr(0, 10);
}

// Counts in calendar days, so "2024-02-28" plus 2 gives "2024-03-01". Text that is not a real
// date, such as "2023-02-30", comes back unchanged.
std::string ShiftDate(const std::string& date, int days) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return date;
  const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return date;
  return date::format("%F", date::sys_days(ymd) + date::days(days));
}

}  // namespace internal

futils::GrowingQueue<bufferAdd>& BufferQueue() { return internal::Shared().queue; }

void AddBuffer(std::string_view ip, std::string_view category, std::string_view user_agent,
               std::int64_t report) {
  // The arguments are copied into the queue entry, so the caller's strings need not outlive the
  // call. A report that finds no room is counted and lost, not retried.
  if (!BufferQueue().TryPush(
          bufferAdd{std::string(ip), std::string(category), std::string(user_agent), report})) {
    CountDropped();
    return;
  }
  internal::DrainWaker& w = internal::Shared().waker;
  // The check and the notify run without the waker's mutex, so a wake-up can be missed; the drain
  // loop's timed wait then limits the delay to about 200 ms.
  if (w.waiters.load(std::memory_order_relaxed) > 0) w.cv.notify_one();
}

void CountDropped() { internal::Shared().dropped.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t GetDroppedBuffer() {
  return internal::Shared().dropped.load(std::memory_order_relaxed);
}

void Start(futils::Lifecycle& owner) {
  owner.AddThread("VerdictIP.drain", DrainLoop, kTaskStopWait);
  rplog::Info("{} VerdictIP buffer drain started (queue={})", futils::GetCalleRuntime(),
              kBufferQueueSize);
  owner.AddThread("VerdictIP.metricsCleanupLoop", metricsCleanupLoop, kTaskStopWait);
}

void DrainQueue() {
  auto& queue = BufferQueue();
  bufferAdd add;
  // The first pop happens before locking, so an empty queue costs no mutex. The rest of the batch
  // then shares one lock.
  if (!queue.TryPop(add)) return;
  std::lock_guard lk(internal::BufferMutex());
  do {
    internal::ApplyLocked(add);
  } while (queue.TryPop(add));
}

std::int64_t BufferCount() {
  std::lock_guard lk(internal::BufferMutex());
  return static_cast<std::int64_t>(internal::LiveBuffer().size());
}

// Returns a copy made under the lock, so the caller can walk it while reports keep arriving.
Buffer BufferSnapshot() {
  std::lock_guard lk(internal::BufferMutex());
  return internal::LiveBuffer();
}

futils::Result<Buffer> loadIPMemoryGob() {
  auto bytes = internal::ReadStateFile(futils::Root(kBufferFile));
  if (!bytes) return bytes.error();
  if (bytes->empty()) return Buffer{};
  try {
    return DecodeBuffer(nlohmann::json::from_cbor(*bytes));
  } catch (const std::exception& e) {
    return futils::Fail(std::string("decode: ") + e.what());
  }
}

void Load() {
  auto saved = loadIPMemoryGob();
  if (!saved) {
    // A file that cannot be read is logged and the live entries stay; the metrics are still set up
    // below.
    rplog::Error("{} Error loading IP memory {}", futils::Root(kBufferFile), saved.error().text());
  }
  {
    std::lock_guard lk(internal::BufferMutex());
    Buffer& live = internal::LiveBuffer();
    // As if the saved entries had come first: a live entry replaces a saved
    // one only by the buffer's own rule.
    if (saved) {
      // A live entry with user agent "" gives way to the saved one, while a live "curl/8" stays.
      for (auto& [ip, desc] : *saved) {
        const auto it = live.find(ip);
        if (it == live.end()) {
          live.emplace(ip, std::move(desc));
        } else if (it->second.UserAgent.size() < 2) {
          it->second = std::move(desc);
        }
      }
    }
  }
  InitMetrics();
}

futils::Result<> SaveIPMemoryGob() {
  // Reports still queued would be missing from the file. This must come before the lock below,
  // because DrainQueue takes the same non-recursive mutex.
  DrainQueue();
  // The lock is held until the file is written, so draining waits meanwhile and new reports gather
  // in the queue.
  std::lock_guard lk(internal::BufferMutex());
  std::string bytes;
  try {
    const std::vector<std::uint8_t> cbor =
        nlohmann::json::to_cbor(EncodeBuffer(internal::LiveBuffer()));
    bytes.assign(cbor.begin(), cbor.end());
  } catch (const std::exception& e) {
    return futils::Fail(std::string("encode: ") + e.what());
  }
  const std::string path = futils::Root(kBufferFile);
  return internal::WriteStateFile(
      {futils::Root("/etc/zelmar-core"), path, ".ipmemory-", "sync tmp", "close tmp", true}, bytes);
}

}  // namespace VerdictIP
