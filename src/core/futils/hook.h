// Hooks: how a lower package calls up into a subsystem above it (the nginx
// start calling the main configuration build, a site head calling the TLS
// section). The lower package owns the hook and its "off" behaviour; the
// daemon fills it at start-up, tests fill it with recorders.
//
//   inline futils::Hook<bool(bool)> BuildMainConfig{"GlobalConfigs.Build",
//                                                   [](bool) { return false; }};
//   BuildMainConfig.Set(&GlobalConfigs::Build);   // at start-up
//   bool ok = BuildMainConfig(true);              // the call site
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.h"

namespace futils {

template <typename Sig>
class Hook;

template <typename R, typename... A>
class Hook<R(A...)> {
 public:
  using Function = std::function<R(A...)>;

  // `off` is what the call does while nothing fills the hook: the behaviour
  // of the feature being off.
  Hook(std::string name, Function off) : name_(std::move(name)), off_(std::move(off)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Fills the hook; an empty function empties it again.
  void Set(Function f) {
    if (f) {
      fn_.store(std::make_shared<const Function>(std::move(f)));
    } else {
      fn_.store(nullptr);
    }
  }
  void Reset() { fn_.store(nullptr); }
  bool IsSet() const { return fn_.load() != nullptr; }

  R operator()(A... args) const {
    if (auto f = fn_.load()) return (*f)(std::forward<A>(args)...);
    if (!logged_.exchange(true)) {
      rplog::Warn("{} is not available: treated as off", name_);
    }
    return off_(std::forward<A>(args)...);
  }

 private:
  const std::string name_;
  const Function off_;
  std::atomic<std::shared_ptr<const Function>> fn_;
  mutable std::atomic<bool> logged_{false};
};

}  // namespace futils
