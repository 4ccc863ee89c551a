// An in-memory map from text keys to JSON values with a lifetime per entry,
// which can be written to a CBOR file and read back. CacheMem and DNSMem
// keep their caches in it; any record with a JSON form can be stored.
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace CacheMem {

// Safe for any number of threads. Expiry follows futils::Now().
class ExpiringCache {
 public:
  using Clock = std::chrono::system_clock;
  using Value = std::shared_ptr<const nlohmann::json>;

  ExpiringCache(Clock::duration default_lifetime, Clock::duration cleanup_every);
  ~ExpiringCache();
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The value stored under the key, or null when absent or expired. The
  // value is shared, not copied: large maps stay cheap to read.
  Value Get(std::string_view key) const;
  void Set(std::string_view key, nlohmann::json value);  // default lifetime
  void Set(std::string_view key, nlohmann::json value, Clock::duration lifetime);
  void Delete(std::string_view key);
  // Removes every entry.
  void Clear();
  // Removes the expired entries; Set also does it once per clean-up interval.
  void DeleteExpired();
  std::size_t ItemCount() const;

  struct Item {
    std::string key;
    Value value;
    Clock::time_point expires;
  };
  // The entries that have not expired, for a user that keeps a live copy of
  // its own and needs the expiry times back after LoadFile.
  std::vector<Item> Items() const;
  // One entry with its expiry; empty when absent or expired.
  std::optional<Item> GetItem(std::string_view key) const;

  // Writes every entry with its absolute expiry, and the `extra` entries
  // that have not expired, to a temporary file beside `path`, then renames it
  // over `path`.
  [[nodiscard]] futils::Result<> SaveFile(const std::string& path,
                                          const std::vector<Item>& extra = {}) const;
  // Adds the file's entries whose key is absent here or has expired; loaded
  // entries keep their saved expiry.
  [[nodiscard]] futils::Result<> LoadFile(const std::string& path);

 private:
  struct Entry {
    Value value;
    Clock::time_point expires;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  void MaybeCleanup(Clock::time_point now);

  const Clock::duration default_lifetime_;
  const Clock::duration cleanup_every_;
  std::atomic<std::int64_t> next_cleanup_ns_;
  mutable std::shared_mutex mu_;  // guards items_
  boost::unordered_flat_map<std::string, Entry, Hash, Eq> items_;
};

}  // namespace CacheMem
