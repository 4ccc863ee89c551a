/*
 * Runs a list of steps forwards to start them and backwards to stop them, with `started_` marking
 * how far the start has got. AddThread is an Add whose two callbacks drive a thread held in
 * `threads_`.
 */
#include "core/futils/lifecycle.h"

#include <utility>

namespace futils {

Lifecycle::~Lifecycle() { (void)StopAll(); }

void Lifecycle::Add(std::string name, std::function<void()> start, StopFn stop,
                    std::chrono::milliseconds limit) {
  steps_.push_back({std::move(name), std::move(start), std::move(stop), limit});
  if (start_done_ && !starting_) StartAll();
}

void Lifecycle::AddThread(std::string name, std::function<void(std::stop_token)> body,
                          std::chrono::milliseconds limit, int nice) {
  OwnedThread& thread = threads_.emplace_back();
  Add(
      std::move(name), [&thread, body = std::move(body), nice] { thread.Start(body, nice); },
      [&thread](std::chrono::milliseconds bound) { return thread.Stop(bound); }, limit);
}

void Lifecycle::StartAll() {
  if (starting_ || stopped_) return;
  start_done_ = true;
  starting_ = true;
  while (started_ < steps_.size()) {
    // Counted before its start runs. If that start adds steps, the nested Add leaves them to this
    // loop, and `step` stays valid because push_back on a deque moves no element.
    Step& step = steps_[started_++];
    if (step.start) step.start();
  }
  starting_ = false;
}

std::vector<std::string> Lifecycle::StopAll() {
  std::vector<std::string> late;
  // Set before the loop, so a step added by a stop callback is not started.
  stopped_ = true;
  while (started_ > 0) {
    Step& step = steps_[--started_];
    if (step.stop && !step.stop(step.limit)) late.push_back(step.name);
  }
  return late;
}

std::vector<std::string> Lifecycle::StopOrder() const {
  std::vector<std::string> order;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    if (step->stop) order.push_back(step->name);
  }
  return order;
}

}  // namespace futils
