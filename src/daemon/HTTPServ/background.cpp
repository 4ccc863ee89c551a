#include "daemon/HTTPServ/background.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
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
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      RunGuarded(job);
      {
        std::lock_guard lock(mu_);
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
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

  std::mutex mu_;  // guards queue_ and running_
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  int running_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  // Never joined: the daemon ends through _exit, and nothing waits for
  // background work at the stop.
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

}  // namespace HTTPServ
