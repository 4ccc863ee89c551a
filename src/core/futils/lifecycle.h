// The one owner of the daemon's long-lived work. Each step (a thread it
// owns, a package's start and stop, or a stage of the orderly stop such as
// a save) is added once, in the order of the start; StartAll starts them in
// that order and StopAll stops the started ones in the reverse order, each
// within its own bound. startup builds one for the daemon and keeps it for
// the life of the process; one thread (the daemon's signal loop, a test)
// makes every call.
//
//   futils::Lifecycle life;
//   life.AddThread("VerdictIP.drain", &VerdictIP::DrainLoop, 2s);
//   life.Add("scheduler", [&] { s.Start(); }, [&](auto) { s.Stop(); return true; }, 5s);
//   life.StartAll();
//   ...
//   for (const auto& late : life.StopAll()) rplog::Warn("{} did not stop", late);
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/futils/worker.h"

namespace futils {

class Lifecycle {
 public:
  // Stops the step within `limit`; false when something of it outlasted it.
  using StopFn = std::function<bool(std::chrono::milliseconds limit)>;

  Lifecycle() = default;
  // Stops what is still started, each step within its bound.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Adds a step; either call may be empty (a stage with only a stop, such
  // as a save, or work that ends by itself). A step added after StartAll
  // (or by a start during it) starts at once, and so stops before the steps
  // added earlier.
  void Add(std::string name, std::function<void()> start, StopFn stop,
           std::chrono::milliseconds limit);
  // Adds a thread this owner holds: started with `body` (nice value raised
  // by `nice`), asked to stop and joined within `limit`.
  void AddThread(std::string name, std::function<void(std::stop_token)> body,
                 std::chrono::milliseconds limit, int nice = 0);

  // Starts every step not yet started, in the order added; nothing once
  // StopAll ran.
  void StartAll();
  // Stops the started steps in the reverse order and returns the names of
  // those that did not stop within their bound (a thread among them is
  // left running, still owned). Later calls do nothing.
  std::vector<std::string> StopAll();
  // The names of the steps with a stop, in the order StopAll calls them
  // once every step started.
  std::vector<std::string> StopOrder() const;

 private:
  struct Step {
    std::string name;
    std::function<void()> start;
    StopFn stop;
    std::chrono::milliseconds limit;
  };
  // A deque: a start may add steps (a package giving the owner its threads)
  // while StartAll walks the steps.
  std::deque<Step> steps_;
  std::size_t started_ = 0;  // steps_[0, started_) were started
  bool start_done_ = false;
  bool starting_ = false;  // within StartAll
  bool stopped_ = false;   // StopAll ran: nothing starts again
  // The threads of AddThread; a deque keeps each in place.
  std::deque<OwnedThread> threads_;
};

}  // namespace futils
