#include "core/futils/worker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/futils/elasticpool.h"

namespace futils {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");

// A futex rather than a condition variable: the producers wake the napper
// without a lock, and the kernel compares the word as it puts the napper to
// sleep, so a wake-up that comes just before the sleep is not lost.
void NapOn(std::atomic<int>& word, std::chrono::nanoseconds d, int value) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((d - secs).count());
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, &ts, nullptr, 0);
}

void WakeNapper(std::atomic<int>& word, int nappers) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, nappers, nullptr, nullptr,
            0);
}

bool OwnedThread::Start(std::function<void(std::stop_token)> body, int nice) {
  // A body that posts more work calls Start on its own thread: it must not
  // wait for a Stop that waits for that very body.
  if (Running()) return false;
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
