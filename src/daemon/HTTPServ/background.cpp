#include "daemon/HTTPServ/background.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "core/futils/jobpool.h"

namespace HTTPServ {
namespace {

// The route jobs queued or running, so that a test can wait for them alone.
class InFlight {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable idle_;
  int count_ = 0;
};

InFlight& Jobs() {
  static InFlight jobs;
  return jobs;
}

}  // namespace

bool Background(std::string name, std::function<void()> job) {
  // Counted until the last copy of the job goes: run, dropped by a stopping
  // pool, or refused.
  struct Counted {
    Counted() { Jobs().Add(); }
    ~Counted() { Jobs().Done(); }
  };
  auto counted = std::make_shared<Counted>();
  return futils::Background().Post(std::move(name), [job = std::move(job), counted] { job(); });
}

bool WaitBackgroundIdle(std::chrono::milliseconds timeout) { return Jobs().WaitIdle(timeout); }

}  // namespace HTTPServ
