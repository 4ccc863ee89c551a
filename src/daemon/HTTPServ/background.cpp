#include "daemon/HTTPServ/background.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace HTTPServ {
namespace {

struct Job {
  std::string name;
  std::function<void()> run;
};

class Runner {
 public:
  Runner() {
    for (int i = 0; i < kBackgroundWorkers; ++i) workers_.emplace_back([this] { Work(); });
  }

  bool Post(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        dropped_.fetch_add(1);
        rplog::Error("{} background stopping: {} dropped", futils::GetCalleRuntime(), job.name);
        return false;
      }
      if (queue_.size() >= kBackgroundQueue) {
        dropped_.fetch_add(1);
        rplog::Error("{} background queue full: {} dropped", futils::GetCalleRuntime(), job.name);
        return false;
      }
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  std::uint64_t dropped() const { return dropped_.load(); }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_.empty(); });
  }

  bool Stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (!queue_.empty()) {
      rplog::Warn("{} background stopping: {} waiting jobs dropped", futils::GetCalleRuntime(),
                  queue_.size());
      queue_.clear();
    }
    ready_.notify_all();
    if (!idle_.wait_for(lock, bound, [this] { return running_.empty(); })) {
      std::string left;
      for (const std::string& name : running_) left += (left.empty() ? "" : ", ") + name;
      rplog::Warn("{} background jobs still running after {}ms: {}", futils::GetCalleRuntime(),
                  bound.count(), left);
      return false;
    }
    lock.unlock();
    for (std::jthread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    return true;
  }

 private:
  void Work() {
    for (;;) {
      Job job;
      std::multiset<std::string>::iterator mine;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping
        job = std::move(queue_.front());
        queue_.pop_front();
        mine = running_.insert(job.name);
      }
      RunGuarded(job);
      {
        std::lock_guard lock(mu_);
        running_.erase(mine);
        if (running_.empty()) idle_.notify_all();
      }
    }
  }

  static void RunGuarded(const Job& job) {
    const std::string tag = futils::GetCalleRuntime();
    try {
      job.run();
    } catch (const std::exception& e) {
      rplog::Error("{} background job {} failed: {}", tag, job.name, e.what());
    } catch (...) {
      rplog::Error("{} background job {} failed: unknown failure", tag, job.name);
    }
  }

  std::mutex mu_;  // guards queue_, running_ and stopping_
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::multiset<std::string> running_;  // the names of the jobs running
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  // Joined by Stop; in a process that never calls it (a test) they wait
  // for work on a runner that is never destroyed.
  std::vector<std::jthread> workers_;
};

Runner& TheRunner() {
  static auto* runner = new Runner;
  return *runner;
}

}  // namespace

bool Background(std::string name, std::function<void()> job) {
  return TheRunner().Post(Job{std::move(name), std::move(job)});
}

std::uint64_t BackgroundDropped() { return TheRunner().dropped(); }

bool WaitBackgroundIdle(std::chrono::milliseconds timeout) { return TheRunner().WaitIdle(timeout); }

bool StopBackground(std::chrono::milliseconds bound) { return TheRunner().Stop(bound); }

}  // namespace HTTPServ
