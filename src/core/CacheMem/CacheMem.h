// The process's memory caches: the general cache (statistics buckets, bot
// and fingerprint records), the persistent cache (program paths of
// FindProgram, crawler checks per user agent and address), both
// saved to disk at stop and read back at start, and LookupCache (crawler
// verdicts, IP information), which is never saved. The caches are created
// once, on first use, and are safe for any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "core/CacheMem/expiring.h"

namespace CacheMem {

// Empties the general and program-path caches (creating them when needed),
// then loads "/var/db/zelmar-core/reverproxy.cache" and "reverproxy6.cache"
// from there when present. Load failures are ignored.
void Init();
// The same for the program-path cache alone.
void Init6();

// The general cache: 24 hours (Set) or 10 minutes (Set10Mins).
ExpiringCache::Value Get(std::string_view key);
void Set(std::string_view key, nlohmann::json value);
void Set10Mins(std::string_view key, nlohmann::json value);
// A lifetime of the caller's, for a value it keeps live elsewhere and puts
// back with what is left of its 24 hours.
void SetFor(std::string_view key, nlohmann::json value, ExpiringCache::Clock::duration lifetime);
// The entry with its expiry, or nothing when absent or expired.
std::optional<ExpiringCache::Item> GetItem(std::string_view key);
void DeleteKey(std::string_view key);

// The program path remembered under a name, or the empty text.
std::string GetBinCache(std::string_view name);
// Remembers a program path for 30 minutes.
void SetBin(std::string_view name, std::string_view path);

// Creates "/var/db/zelmar-core" and writes each cache that exists to its
// file; errors are ignored.
void SaveCache();

// The cache of crawler verdicts and IP lookups; lifetimes are its users'.
ExpiringCache& LookupCache();

// The persistent cache itself (the program paths of GetBinCache and the
// crawler check's user agents), saved as "reverproxy6.cache"; loaded from
// that file on first use. Lifetimes are its users'.
ExpiringCache& PersistentCache();

}  // namespace CacheMem
