// Shared by the files of the reporter: the buffer's lock and map, the state
// file writer, and the local date texts of the metrics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace VerdictIP::internal {

// The drain task's wake-up: producers notify only while it waits.
struct DrainWaker {
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable_any cv;
};

// The reporter's state, in one object. Never destroyed: log workers may
// offer and a run may hold the buffer while the process exits. The
// accessors below hand out its parts.
struct State {
  std::mutex buffer_mu;
  Buffer buffer;  // under buffer_mu
  futils::GrowingQueue<bufferAdd> queue{kBufferQueueSize};
  std::atomic<std::uint64_t> dropped{0};  // adds the full queue refused
  DrainWaker waker;
  std::mutex post_log_mu;  // serialises the appends to the post log
  std::mutex run_mu;       // serialises the runs
  std::atomic<bool> stopping{false};
  std::shared_mutex metrics_mu;
  MetricsStore* store = nullptr;  // under metrics_mu
  std::once_flag metrics_once;    // InitMetrics loads the store once
  std::atomic<bool> host_missing_logged{false};
  std::mutex version_mu;
  std::string version;  // the reported version, under version_mu
};
State& Shared();

// The buffer lock guards the buffer. Lock order: buffer lock, post-log lock,
// metrics lock. A run holds it only to copy its batch out and to apply
// the outcomes, never across a report.
std::mutex& BufferMutex();
Buffer& LiveBuffer();  // only under BufferMutex()

// The buffer rule of one verdict: add when absent, replace whole when its
// user agent has 2 characters or more. The caller holds the buffer lock.
void ApplyLocked(const bufferAdd& add);

// Writes `bytes` to a temporary file "<dir>/<prefix><digits>.gob" made with
// mode 0600, syncs, closes and renames it over `path` (in `dir`, created
// with its parents first). The errors read "<stage>: <cause>" with the
// stage names given for sync and close ("sync tmp"/"sync",
// "close tmp"/"close"). A failure leaves `path` as it was and no temporary
// file behind. `sync_dir` also flushes the directory after the rename.
struct StateFile {
  std::string dir;
  std::string path;
  std::string_view prefix;
  std::string_view sync_stage;
  std::string_view close_stage;
  bool sync_dir = false;
};
[[nodiscard]] futils::Result<> WriteStateFile(const StateFile& file, const std::string& bytes);

// The bytes of a state file; a missing file is an empty text with no error,
// another failure "open: <cause>".
[[nodiscard]] futils::Result<std::string> ReadStateFile(const std::string& path);

// Undoes StopRuns, for tests that stop a run and go on.
void ResumeRunsForTest();

// The metrics lock guards the store, which is nullptr until InitMetrics.
std::shared_mutex& MetricsMutex();
MetricsStore*& Store();

// Local date "YYYY-MM-DD" of Unix seconds, and that date moved by `days`.
std::string LocalDate(std::int64_t unix_seconds);
std::string ShiftDate(const std::string& date, int days);

}  // namespace VerdictIP::internal
