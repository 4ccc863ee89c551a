/*
 * Runs named jobs when their cron expressions fall due. Start creates a thread that calls RunDue,
 * then sleeps until the earliest next time, a new entry, a stop request or max_sleep_. RunDue
 * posts due jobs to the background pool, so a slow job does not delay the loop. The entries are
 * guarded by mu_, and the count of unfinished runs has its own lock in a shared Runs object.
 */
#include "daemon/cron/scheduler.h"

#include <utility>

#include "core/futils/caller.h"
#include "core/futils/jobpool.h"
#include "core/futils/panic.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace cron {

Scheduler::Scheduler(const date::time_zone* zone, std::chrono::milliseconds max_sleep)
    : zone_(zone), max_sleep_(max_sleep) {}

Scheduler::~Scheduler() {
  Stop();
  // Stopping the loop does not end jobs already posted, so destruction blocks until the last of
  // them returns.
  std::unique_lock lk(runs_->mu);
  runs_->idle.wait(lk, [this] { return runs_->active == 0; });
}

futils::Result<int> Scheduler::Add(std::string_view expression, std::string name, Job job) {
  auto schedule = Schedule::Parse(expression);
  if (!schedule) return schedule.error();
  std::lock_guard lk(mu_);
  Entry e{next_id_++,
          std::string(expression),
          std::move(name),
          *schedule,
          std::make_shared<const Job>(std::move(job)),
          std::nullopt};
  // Before Start the time stays empty, and Start or Prime fills it in.
  if (loop_.joinable()) e.next = e.schedule.Next(futils::Now(), zone_);
  entries_.push_back(std::move(e));
  added_ = true;
  wake_.notify_all();
  return entries_.back().id;
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (loop_.joinable()) return;
  const TimePoint now = futils::Now();
  for (auto& e : entries_) e.next = e.schedule.Next(now, zone_);
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  std::jthread loop;
  {
    std::lock_guard lk(mu_);
    // The thread is taken out under the lock but joined without it. Loop also locks mu_, so
    // joining while holding it could deadlock.
    loop = std::move(loop_);
  }
  if (!loop.joinable()) return;
  loop.request_stop();
  loop.join();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lk(mu_);
  return loop_.joinable();
}

void Scheduler::Prime(TimePoint from) {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e.next = e.schedule.Next(from, zone_);
}

int Scheduler::RunDue(TimePoint now) {
  std::vector<std::pair<std::string, std::shared_ptr<const Job>>> due;
  {
    std::lock_guard lk(mu_);
    for (auto& e : entries_) {
      if (!e.next || *e.next > now) continue;
      due.emplace_back(e.name, e.job);
      e.next = e.schedule.Next(now, zone_);
    }
  }
  int started = 0;
  for (auto& [name, job] : due) {
    if (Launch(name, std::move(job))) ++started;
  }
  return started;
}

bool Scheduler::Launch(const std::string& name, std::shared_ptr<const Job> job) {
  const std::shared_ptr<Runs> runs = runs_;
  {
    std::lock_guard lk(runs->mu);
    // Counted before posting, because the job may finish before Post returns.
    ++runs->active;
  }
  // Holds its own reference to Runs, since the destructor may return as soon as the count is 0,
  // before notify_all is called.
  const auto done = [runs] {
    {
      std::lock_guard lk(runs->mu);
      --runs->active;
    }
    runs->idle.notify_all();
  };
  const bool posted = futils::Background().Post(name, [name, job = std::move(job), done] {
    // Whatever a job throws ends that run only.
    if (auto panic = futils::CatchPanic(*job)) {
      rplog::Error("{} scheduled job {} failed: {}", futils::GetCalleRuntime(), name, panic->value);
    }
    done();
  });
  if (!posted) {
    done();
    return false;
  }
  return true;
}

void Scheduler::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunDue(futils::Now());
    std::optional<TimePoint> earliest;
    {
      std::lock_guard lk(mu_);
      for (const auto& e : entries_) {
        if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
      }
    }
    std::chrono::milliseconds wait = max_sleep_;
    if (earliest) {
      // Rounded up so that the loop does not wake just before the entry is due and spin.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*earliest - futils::Now());
      if (until < wait)
        wait = until < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : until;
    }
    std::unique_lock lk(mu_);
    // Add sets the flag under mu_, so an entry added since the scan above ends this wait at once.
    wake_.wait_for(lk, stop, wait, [this] { return std::exchange(added_, false); });
  }
}

std::vector<Scheduler::EntryInfo> Scheduler::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.id, e.expression, e.name, e.next});
  return out;
}

bool Scheduler::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(runs_->mu);
  return runs_->idle.wait_for(lk, timeout, [this] { return runs_->active == 0; });
}

int Scheduler::RunsInProgress() const {
  std::lock_guard lk(runs_->mu);
  return runs_->active;
}

}  // namespace cron
