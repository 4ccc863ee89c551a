/*
 * Keeps JSON values under text keys, each with an absolute expiry, and carries whole caches to and
 * from CBOR files. One mutex guards the map: lookups, listings and saves share it, changes hold it
 * alone. Values are shared pointers to constant JSON, so a reader may go on using one after its
 * entry was replaced or deleted. An expired entry is hidden from lookups at once but stays in the
 * map until it is overwritten, deleted or swept, and sweeps start from Set.
 */
#include "core/CacheMem/expiring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/futils/jsondecode.h"
#include "core/futils/root.h"

namespace CacheMem {

namespace {

// Nanoseconds since the epoch serve both the atomic sweep time and the "e" field of a file:
// 1700000000 seconds become 1700000000000000000. A signed 64-bit count lasts until the year 2262.
std::int64_t ToNs(ExpiringCache::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

ExpiringCache::Clock::time_point FromNs(std::int64_t ns) {
  return ExpiringCache::Clock::time_point(
      std::chrono::duration_cast<ExpiringCache::Clock::duration>(std::chrono::nanoseconds(ns)));
}

futils::Error SysError(const std::string& what, const std::string& path) {
  return futils::Fail(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// Equal text hashes alike as a string and as a view, so a lookup needs no temporary std::string.
std::size_t ExpiringCache::Hash::operator()(std::string_view s) const {
  return std::hash<std::string_view>{}(s);
}

ExpiringCache::ExpiringCache(Clock::duration default_lifetime, Clock::duration cleanup_every)
    : default_lifetime_(default_lifetime),
      cleanup_every_(cleanup_every),
      next_cleanup_ns_(ToNs(futils::Now() + cleanup_every)) {}

ExpiringCache::~ExpiringCache() = default;

ExpiringCache::Value ExpiringCache::Get(std::string_view key) const {
  const auto now = futils::Now();
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  // An entry is already gone at the very instant of its expiry. It is not erased here, since the
  // lock is only shared.
  if (it == items_.end() || it->second.expires <= now) return nullptr;
  return it->second.value;
}

void ExpiringCache::Set(std::string_view key, nlohmann::json value) {
  Set(key, std::move(value), default_lifetime_);
}

void ExpiringCache::Set(std::string_view key, nlohmann::json value, Clock::duration lifetime) {
  const auto now = futils::Now();
  // Must come before the lock: a sweep takes the same mutex, which is not recursive, and would
  // deadlock.
  MaybeCleanup(now);
  Entry entry{std::make_shared<const nlohmann::json>(std::move(value)), now + lifetime};
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) {
    // Replaces value and expiry together, so setting a key again restarts its lifetime.
    it->second = std::move(entry);
  } else {
    items_.emplace(std::string(key), std::move(entry));
  }
}

void ExpiringCache::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) items_.erase(it);
}

void ExpiringCache::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
}

void ExpiringCache::MaybeCleanup(Clock::time_point now) {
  // Relaxed order is enough, as this number only picks who sweeps and the mutex protects the map.
  // With a 10-minute interval, a cache made at minute 0 and next set at minute 11 sweeps then, and
  // not again before minute 21.
  std::int64_t due = next_cleanup_ns_.load(std::memory_order_relaxed);
  if (ToNs(now) < due) return;
  // One caller wins the sweep; the others go on.
  if (!next_cleanup_ns_.compare_exchange_strong(due, ToNs(now + cleanup_every_))) return;
  DeleteExpired();
}

void ExpiringCache::DeleteExpired() {
  const auto now = futils::Now();
  std::unique_lock lock(mu_);
  boost::unordered::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
}

// Counts expired entries that no sweep has removed yet.
std::size_t ExpiringCache::ItemCount() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

// Returns a snapshot that shares the values, so the caller can delete from the cache while walking
// the result.
std::vector<ExpiringCache::Item> ExpiringCache::Items() const {
  const auto now = futils::Now();
  std::vector<Item> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, entry] : items_) {
    if (entry.expires > now) out.push_back(Item{key, entry.value, entry.expires});
  }
  return out;
}

std::optional<ExpiringCache::Item> ExpiringCache::GetItem(std::string_view key) const {
  const auto now = futils::Now();
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second.expires <= now) return std::nullopt;
  return Item{it->first, it->second.value, it->second.expires};
}

futils::Result<> ExpiringCache::SaveFile(const std::string& path,
                                         const std::vector<Item>& extra) const {
  nlohmann::json doc = nlohmann::json::object();
  const auto now = futils::Now();
  // Extra items go in first, so under an equal key the cache's own entry, written below, wins.
  for (const Item& item : extra) {
    if (item.value != nullptr && item.expires > now) {
      doc[item.key] = {{"v", *item.value}, {"e", ToNs(item.expires)}};
    }
  }
  {
    std::shared_lock lock(mu_);
    // Expired entries are written too; their saved expiry keeps them hidden after a load.
    for (const auto& [key, entry] : items_) {
      doc[key] = {{"v", *entry.value}, {"e", ToNs(entry.expires)}};
    }
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = nlohmann::json::to_cbor(doc);
  } catch (const std::exception& e) {
    return futils::Fail(std::string("encode cache: ") + e.what());
  }
  // Unique per save, so that two saves of one file never share a temporary.
  static std::atomic<unsigned> serial{0};
  // For "x.cache" in process 42 the first save uses "x.cache.tmp42.0". The temporary sits beside
  // its target because rename cannot cross file systems.
  const std::string tmp =
      fmt::format("{}.tmp{}.{}", path, ::getpid(), serial.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", tmp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close and unlink, which may change errno.
      auto err = SysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = SysError("sync", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename swaps the file in one step: a reader finds the old cache or the new one, never a
  // half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = SysError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

futils::Result<> ExpiringCache::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SysError("open", path);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading and decoding finish before the lock is taken, so other threads are not held up and a
  // file that fails to decode changes nothing.
  auto decoded = futils::DecodeCbor(bytes, futils::kStateMaxDepth);
  if (!decoded) return futils::Fail("decode " + path + ": " + decoded.error().text());
  nlohmann::json& doc = *decoded;
  if (!doc.is_object()) return futils::Fail("decode " + path + ": not a cache file");
  const auto now = futils::Now();
  std::unique_lock lock(mu_);
  for (auto& [key, item] : doc.items()) {
    // A malformed entry is skipped alone; the rest of the file still loads.
    if (!item.is_object() || !item.contains("v") || !item.contains("e") ||
        !item["e"].is_number_integer()) {
      continue;
    }
    auto it = items_.find(key);
    // What is live in memory is taken as newer than the file; only absent or expired keys are
    // filled from it.
    if (it != items_.end() && it->second.expires > now) continue;
    Entry entry{std::make_shared<const nlohmann::json>(std::move(item["v"])),
                FromNs(item["e"].get<std::int64_t>())};
    if (it != items_.end()) {
      it->second = std::move(entry);
    } else {
      items_.emplace(key, std::move(entry));
    }
  }
  return {};
}

}  // namespace CacheMem
