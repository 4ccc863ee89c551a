// Locks by name (a tree's main configuration, an application), made on
// first use and never freed, so that a reference stays valid for the life
// of the table. Any thread may call Get.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace futils {

class NamedLocks {
 public:
  std::mutex& Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;  // guards locks_
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace futils
