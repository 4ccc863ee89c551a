// The background jobs of the process: the steps a caller starts and does
// not wait for (a syslog restart, a cache reload, a scheduled job's run, a
// child's reaping) and the loops that live as long as the daemon. Each job
// runs on a thread of an ElasticPool, started with the work and ended when
// idle, up to a bound; a full queue refuses the job (logged) instead of
// starting threads without end. A job that can wait long takes the pool's
// stop token and leaves when it is set. The orderly stop calls Stop: jobs
// not yet started are dropped, the running ones are asked to stop and
// joined within the bound.
//
//   futils::Background().Post("logsink.Restart", [] { logsink::Restart(); });
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/futils/boundedqueue.h"
#include "core/futils/elasticpool.h"

namespace futils {

class JobPool {
 public:
  struct Options {
    std::string name;  // thread name, at most 15 characters
    int threads = 1;   // running jobs at most
    std::size_t queue = 1;
  };
  explicit JobPool(Options options);
  // Stop without a bound.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues `job` under `name` (for the log lines). False (logged) when the
  // queue is full or the pool stopped. What a job throws is logged
  // ("<name> failed: ...") and ends that job only.
  bool Post(std::string name, std::function<void()> job);
  bool Post(std::string name, std::function<void(std::stop_token)> job);

  // Drops the jobs not started, sets the stop token and waits at most
  // `bound` for the running ones; false (the names of those still running
  // logged) when some were left running. Later Posts are refused.
  bool Stop(std::chrono::milliseconds bound);

  // Jobs queued or running.
  int Busy() const;
  // Waits until no job is queued or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  std::uint64_t Refused() const;

 private:
  struct Job {
    std::string name;
    std::function<void(std::stop_token)> run;
  };
  bool RunOne();
  void Finished(std::uint64_t id);

  const Options options_;
  std::stop_source stop_;
  BoundedQueue<Job> queue_;
  mutable std::mutex mu_;  // guards running_, next_id_, busy_
  mutable std::condition_variable idle_;
  std::map<std::uint64_t, std::string> running_;
  std::uint64_t next_id_ = 0;
  int busy_ = 0;  // queued or running
  std::atomic<std::uint64_t> refused_{0};
  // Last: its threads call into the members above, so it ends first.
  ElasticPool pool_;
};

// Waits `d`, or less when `stop` is set first: the pause of a job's loop.
// False when the stop came.
bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds d);

// The process's pool: kBackgroundThreads jobs at once, kBackgroundQueue
// waiting. The daemon's orderly stop calls Stop with its bound before it
// leaves without destructors; in any other process the destructor joins the
// jobs at exit.
inline constexpr int kBackgroundThreads = 64;
inline constexpr std::size_t kBackgroundQueue = 256;
JobPool& Background();

}  // namespace futils
