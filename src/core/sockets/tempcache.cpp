/*
 * Keeps values of any type in memory under text keys, each for one hour after it was set. Readers
 * share the lock and writers hold it alone. An expired entry counts as absent on reading but stays
 * in memory until a sweep, which a later write starts when one is due. The free functions work on
 * one table for the whole process; removing a setting also reaches the server entry and the
 * settings file.
 */
#include "core/sockets/tempcache.h"

#include "core/futils/root.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/settings.h"

namespace sockets {

namespace {
constexpr std::chrono::hours kLifetime{1};

// Takes the time from futils::Now, which tests can shift, so expiry can be tried without waiting.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(futils::Now().time_since_epoch())
      .count();
}
}  // namespace

Cache::Cache(std::chrono::nanoseconds interval)
    : interval_(interval.count()), next_sweep_(NowNanos() + interval.count()) {}

void Cache::Set(std::string_view key, std::any value) {
  const std::int64_t now = NowNanos();
  const std::int64_t exp =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count();
  {
    // The lock ends with this block, before the sweep: DeleteExpired locks the same mutex, which
    // is not recursive.
    std::unique_lock lock(mutex_);
    data_.insert_or_assign(std::string(key), Item{std::move(value), exp});
  }
  // One writer sweeps; the others go on.
  std::int64_t due = next_sweep_.load(std::memory_order_relaxed);
  // When two writers see the same due time, the first moves it on by one interval; the exchange
  // then fails for the second, which skips the sweep.
  if (now >= due && next_sweep_.compare_exchange_strong(due, now + interval_)) DeleteExpired();
}

std::optional<std::any> Cache::Get(std::string_view key) const {
  const std::int64_t now = NowNanos();
  std::shared_lock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  if (it->second.Expiration > 0 && now > it->second.Expiration) return std::nullopt;
  return it->second.Value;
}

std::optional<std::string> Cache::GetText(std::string_view key) const {
  const std::int64_t now = NowNanos();
  std::shared_lock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  if (it->second.Expiration > 0 && now > it->second.Expiration) return std::nullopt;
  // The pointer form of any_cast gives null for another type instead of throwing.
  if (const auto* s = std::any_cast<std::string>(&it->second.Value)) return *s;
  return std::nullopt;
}

void Cache::Delete(std::string_view key) {
  std::unique_lock lock(mutex_);
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
}

void Cache::Flush() {
  std::unique_lock lock(mutex_);
  data_.clear();
}

void Cache::DeleteExpired() {
  const std::int64_t now = NowNanos();
  std::unique_lock lock(mutex_);
  boost::unordered::erase_if(data_, [now](const auto& kv) {
    return kv.second.Expiration > 0 && now > kv.second.Expiration;
  });
}

Cache& TempCache() {
  // Never destroyed: other threads may still read settings while the process ends.
  static Cache* cache = new Cache(std::chrono::hours(1));
  return *cache;
}

std::optional<std::any> TempGet(std::string_view key) { return TempCache().Get(key); }

void SetTemp(std::string_view key, std::any value) { TempCache().Set(key, std::move(value)); }

void DeleteTemp(std::string_view key) {
  TempCache().Delete(key);
  (void)ValkeyDelKey(key);
  // Runs whatever the server delete above returned, so an unreachable server does not keep the
  // file.
  DELETE_KEY(key);
  if (key.substr(0, 4) != "SET:") {
    const std::string prefixed = "SET:" + std::string(key);
    TempCache().Delete(prefixed);
    (void)ValkeyDelKey(prefixed);
  }
}

void ResetMemoryCache() { TempCache().Flush(); }

}  // namespace sockets
