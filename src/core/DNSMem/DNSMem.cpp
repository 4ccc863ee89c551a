/*
 * Keeps one process-wide cache behind free functions. Each of them reaches it through Cache(),
 * which builds it and reads the file on first use, so Get and Set work without a prior Init.
 */
#include "core/DNSMem/DNSMem.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/futils/root.h"

namespace DNSMem {

namespace {

constexpr std::string_view kFile = "/var/db/zelmar-core/dns.cache";

// Made and loaded at the first use.
CacheMem::ExpiringCache& Cache() {
  static std::unique_ptr<CacheMem::ExpiringCache> cache = [] {
    auto c = std::make_unique<CacheMem::ExpiringCache>(std::chrono::minutes(3),
                                                       std::chrono::minutes(10));
    (void)c->LoadFile(futils::Root(kFile));
    return c;
  }();
  return *cache;
}

}  // namespace

void Init() {
  CacheMem::ExpiringCache& cache = Cache();
  // LoadFile skips keys that are still live in memory, so without Clear they would win over the
  // file's entries.
  cache.Clear();
  (void)cache.LoadFile(futils::Root(kFile));
}

CacheMem::ExpiringCache::Value Get(std::string_view key) { return Cache().Get(key); }

void Set(std::string_view key, nlohmann::json value) {
  Cache().Set(key, std::move(value), std::chrono::minutes(3));
}

futils::Result<> SaveCache() { return Cache().SaveFile(futils::Root(kFile)); }

}  // namespace DNSMem
