// The temp cache: a process-wide table whose entries expire one hour after
// they were set. The settings store answers repeated reads from it; a few
// other packages keep their own keys in the same table.
#pragma once

#include <any>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace sockets {

struct Item {
  std::any Value;
  // Unix time in nanoseconds after which the entry is gone; 0 or less never expires.
  std::int64_t Expiration = 0;
};

// An expiring table. A write removes the expired entries when `interval`
// passed since the last such sweep: no thread of its own, so nothing to
// stop.
class Cache {
 public:
  explicit Cache(std::chrono::nanoseconds interval);
  ~Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores the value for one hour.
  void Set(std::string_view key, std::any value);
  std::optional<std::any> Get(std::string_view key) const;
  // Copies the entry out only when it holds a text: the hot path of settings reads.
  std::optional<std::string> GetText(std::string_view key) const;
  void Delete(std::string_view key);
  void Flush();
  // Removes the expired entries, as each sweep does.
  void DeleteExpired();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  mutable std::shared_mutex mutex_;  // guards data_
  boost::unordered_flat_map<std::string, Item, Hash, Eq> data_;
  const std::int64_t interval_;           // nanoseconds between sweeps
  std::atomic<std::int64_t> next_sweep_;  // Unix nanoseconds of the next sweep
};

// Operations on the process-wide temp cache (created on first use, swept
// every hour).
std::optional<std::any> TempGet(std::string_view key);
void SetTemp(std::string_view key, std::any value);
// Removes a setting everywhere: temp entry, server entry, settings file, and
// the "SET:" forms of the key.
void DeleteTemp(std::string_view key);
void ResetMemoryCache();
Cache& TempCache();

}  // namespace sockets
