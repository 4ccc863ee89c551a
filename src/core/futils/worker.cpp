#include "core/futils/worker.h"

#include "core/futils/elasticpool.h"

namespace futils {

bool OwnedThread::Start(std::function<void(std::stop_token)> body, int nice) {
  std::lock_guard life(life_mu_);
  {
    std::lock_guard lk(mu_);
    if (running_) return false;
    running_ = true;
  }
  if (thread_.joinable()) thread_.join();  // an earlier body that ended
  thread_ = std::jthread([this, body = std::move(body), nice](std::stop_token stop) {
    // Marks the end however the body leaves.
    struct Ended {
      OwnedThread* self;
      ~Ended() {
        {
          std::lock_guard lk(self->mu_);
          self->running_ = false;
        }
        self->ended_.notify_all();
      }
    } ended{this};
    if (nice != 0) AdjustThreadPriority(nice);
    body(stop);
  });
  return true;
}

bool OwnedThread::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool OwnedThread::Stop(std::chrono::milliseconds limit) {
  std::lock_guard life(life_mu_);
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  {
    std::unique_lock lk(mu_);
    if (!ended_.wait_for(lk, limit, [this] { return !running_; })) return false;
  }
  thread_.join();
  return true;
}

}  // namespace futils
