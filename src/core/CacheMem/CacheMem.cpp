#include "core/CacheMem/CacheMem.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"

namespace CacheMem {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kDir = "/var/db/zelmar-core";
constexpr std::string_view kMemFile = "/var/db/zelmar-core/reverproxy.cache";
constexpr std::string_view kBinFile = "/var/db/zelmar-core/reverproxy6.cache";

// A cache made once on first use. `made` lets SaveCache skip the caches that
// nothing has touched.
struct LazyCache {
  LazyCache(ExpiringCache::Clock::duration lifetime, ExpiringCache::Clock::duration cleanup)
      : lifetime(lifetime), cleanup(cleanup) {}
  // Creates it; `fresh` is true for the call that did.
  ExpiringCache& Get(bool* fresh = nullptr) {
    std::call_once(once, [&] {
      cache = std::make_unique<ExpiringCache>(lifetime, cleanup);
      made.store(true, std::memory_order_release);
      if (fresh != nullptr) *fresh = true;
    });
    return *cache;
  }
  bool Exists() const { return made.load(std::memory_order_acquire); }

  const ExpiringCache::Clock::duration lifetime;
  const ExpiringCache::Clock::duration cleanup;
  std::once_flag once;
  std::atomic<bool> made{false};
  std::unique_ptr<ExpiringCache> cache;
};

// The three caches, in one object, each with the once of its first load.
// Never destroyed: threads that outlive main (the crawler check's
// aggregator) may still use them while the process exits.
struct Caches {
  LazyCache mem{hours(24), hours(6)};
  LazyCache bin{hours(24), hours(2)};
  LazyCache lookup{hours(24), hours(1)};
  std::once_flag mem_init;
  std::once_flag bin_init;
  std::mutex parts_mu;  // guards parts
  std::vector<PersistentPart> parts;
};
Caches& All() {
  static auto* c = new Caches();
  return *c;
}
LazyCache& MemCache() { return All().mem; }
LazyCache& BinCache() { return All().bin; }
LazyCache& Lookup() { return All().lookup; }

void LoadIfPresent(ExpiringCache& cache, std::string_view file);

std::vector<PersistentPart> Parts() {
  std::lock_guard lock(All().parts_mu);
  return All().parts;
}

// Hands each part the entries under its prefix and takes them out of `bin`.
void TakeParts(ExpiringCache& bin, const std::vector<PersistentPart>& parts) {
  if (parts.empty()) return;
  for (const ExpiringCache::Item& item : bin.Items()) {
    for (const PersistentPart& part : parts) {
      if (!item.key.starts_with(part.prefix)) continue;
      part.take(item);
      bin.Delete(item.key);
      break;
    }
  }
}

// Empties the program-path cache and its parts, then loads its file.
void ReloadBin(ExpiringCache& bin) {
  const std::vector<PersistentPart> parts = Parts();
  bin.Clear();
  for (const PersistentPart& part : parts) part.clear();
  LoadIfPresent(bin, kBinFile);
  TakeParts(bin, parts);
}

// Loads the general cache's file before its first use when Init has not run.
// Only that cache: emptying the others here would drop what they already
// hold (crawler verdicts, program paths) on the general cache's first use.
ExpiringCache& Mem() {
  std::call_once(All().mem_init, [] {
    if (MemCache().Exists()) return;
    bool fresh = false;
    ExpiringCache& mem = MemCache().Get(&fresh);
    if (fresh) LoadIfPresent(mem, kMemFile);
  });
  return MemCache().Get();
}

// `created` tells the call that made the cache through Init6.
ExpiringCache& Bin(bool* created = nullptr) {
  std::call_once(All().bin_init, [&] {
    if (BinCache().Exists()) return;
    Init6();
    if (created != nullptr) *created = true;
  });
  return BinCache().Get();
}

// Trims the path, drops every quote and makes it with its parents (0755).
void MakeDir(std::string_view path) {
  std::string p(futils::Trim(path));
  p.erase(std::remove_if(p.begin(), p.end(), [](char c) { return c == '\'' || c == '"'; }),
          p.end());
  p = std::string(futils::Trim(p));
  if (p.empty() || futils::FileExists(p)) return;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (!ec) ::chmod(p.c_str(), 0755);
}

void LoadIfPresent(ExpiringCache& cache, std::string_view file) {
  const std::string path = futils::Root(file);
  if (!futils::FileExists(path)) return;
  (void)cache.LoadFile(path);
}

}  // namespace

void Init() {
  ExpiringCache& mem = MemCache().Get();
  ExpiringCache& bin = BinCache().Get();
  Lookup().Get().Clear();
  mem.Clear();
  LoadIfPresent(mem, kMemFile);
  ReloadBin(bin);
}

void Init6() { ReloadBin(BinCache().Get()); }

ExpiringCache::Value Get(std::string_view key) { return Mem().Get(key); }

void Set(std::string_view key, nlohmann::json value) {
  Mem().Set(key, std::move(value), hours(24));
}

void Set10Mins(std::string_view key, nlohmann::json value) {
  Mem().Set(key, std::move(value), minutes(10));
}

void SetFor(std::string_view key, nlohmann::json value, ExpiringCache::Clock::duration lifetime) {
  Mem().Set(key, std::move(value), lifetime);
}

std::optional<ExpiringCache::Item> GetItem(std::string_view key) { return Mem().GetItem(key); }

void DeleteKey(std::string_view key) { Mem().Delete(key); }

std::string GetBinCache(std::string_view name) {
  bool created = false;
  ExpiringCache& bin = Bin(&created);
  // The call that creates the cache answers nothing, as at start-up.
  if (created) return "";
  auto v = bin.Get(name);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

void SetBin(std::string_view name, std::string_view path) {
  Bin().Set(name, std::string(path), minutes(30));
}

void SaveCache() {
  MakeDir(futils::Root(kDir));
  if (BinCache().Exists()) {
    std::vector<ExpiringCache::Item> extra;
    for (const PersistentPart& part : Parts()) {
      std::vector<ExpiringCache::Item> items = part.items();
      extra.insert(extra.end(), std::make_move_iterator(items.begin()),
                   std::make_move_iterator(items.end()));
    }
    (void)BinCache().Get().SaveFile(futils::Root(kBinFile), extra);
  }
  if (MemCache().Exists()) (void)MemCache().Get().SaveFile(futils::Root(kMemFile));
}

ExpiringCache& LookupCache() { return Lookup().Get(); }

ExpiringCache& PersistentCache() { return Bin(); }

void AddPersistentPart(PersistentPart part) {
  {
    std::lock_guard lock(All().parts_mu);
    All().parts.push_back(part);
  }
  TakeParts(Bin(), {part});
}

}  // namespace CacheMem
