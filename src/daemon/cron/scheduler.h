// The daemon's internal scheduler: jobs registered with five-field cron
// expressions run at the minutes they name, in the host's local time.
//
// Start() starts one loop thread that sleeps until the next due minute (read
// from futils::Now()) and starts every due job on the background pool
// (futils::Background), so a slow job never delays the loop or another job,
// and runs of one job may overlap. Stop() ends the loop without waiting for
// runs in progress (the pool's stop joins them); Start() again picks up the
// same jobs (the daemon does this on SIGHUP). Tests drive the loop's step
// directly: Prime(t) then RunDue(t').
//
// A job that throws is caught at the top of its run and logged; it does
// not end the process. Every method is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/futils/result.h"
#include "daemon/cron/schedule.h"

namespace cron {

using Job = std::function<void()>;

class Scheduler {
 public:
  // `zone`: the wall clock the expressions are read in (nullptr: UTC).
  // `max_sleep`: the longest the loop sleeps before it reads the clock
  // again, so that a wall-clock step is noticed.
  explicit Scheduler(const date::time_zone* zone = LocalZone(),
                     std::chrono::milliseconds max_sleep = std::chrono::seconds(30));
  // Stops the loop, then waits for the runs still in progress (the daemon
  // itself ends through _exit and never gets here).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job under `name` (for logs); fails with the parser's error when
  // the expression is not valid. Answers the entry's id.
  [[nodiscard]] futils::Result<int> Add(std::string_view expression, std::string name, Job job);

  // Computes every job's next run after the clock's now and starts the loop;
  // nothing when it already runs.
  void Start();
  // Ends the loop; runs in progress go on and are not waited for here.
  void Stop();
  bool IsRunning() const;

  // --- the loop's steps, for tests -----------------------------------------

  // Sets every job's next run to the first match after `from`.
  void Prime(TimePoint from);
  // Starts every job whose next run is at or before `now` (each once, also
  // when several of its minutes were missed) and moves its next run past
  // `now`. Answers how many runs were started.
  int RunDue(TimePoint now);

  struct EntryInfo {
    int id = 0;
    std::string expression;
    std::string name;
    std::optional<TimePoint> next;
  };
  // The jobs in the order they were added.
  std::vector<EntryInfo> Entries() const;

  // Waits until no run started by this scheduler is in progress; false when
  // `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  int RunsInProgress() const;

 private:
  struct Entry {
    int id = 0;
    std::string expression;
    std::string name;
    Schedule schedule;
    std::shared_ptr<const Job> job;
    std::optional<TimePoint> next;
  };
  // Counts the runs in progress; shared with the runs, which may outlive a
  // Stop().
  struct Runs {
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    int active = 0;  // guarded by mu
  };

  void Loop(std::stop_token stop);
  bool Launch(const std::string& name, std::shared_ptr<const Job> job);

  const date::time_zone* const zone_;
  const std::chrono::milliseconds max_sleep_;
  const std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();

  mutable std::mutex mu_;  // guards entries_, next_id_, added_, loop_
  std::condition_variable_any wake_;
  std::vector<Entry> entries_;
  int next_id_ = 1;
  bool added_ = false;  // a job came while the loop sleeps
  std::jthread loop_;
};

}  // namespace cron
