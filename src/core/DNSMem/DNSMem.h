// Reverse-DNS answers kept for 3 minutes, saved to
// "/var/db/zelmar-core/dns.cache" at stop. GetPTR of the DNS helpers is its
// user. Safe for any number of threads.
#pragma once

#include <string_view>

#include "core/CacheMem/expiring.h"
#include "core/futils/result.h"

namespace DNSMem {

// Empties the cache (creating it when needed) and loads the file; a missing
// or unreadable file leaves it empty.
void Init();

CacheMem::ExpiringCache::Value Get(std::string_view key);
void Set(std::string_view key, nlohmann::json value);

// Writes the cache to its file and answers the write's error.
[[nodiscard]] futils::Result<> SaveCache();

}  // namespace DNSMem
