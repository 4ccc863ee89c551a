// The process's memory caches: the general cache (statistics buckets, bot
// and fingerprint records), the persistent cache (program paths of
// FindProgram, crawler checks per user agent and address), both
// saved to disk at stop and read back at start, and LookupCache (crawler
// verdicts, IP information), which is never saved. The caches are created
// once, on first use, and are safe for any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The persistent cache itself (the program paths of GetBinCache; the crawler
// checks are a part of it that BotNets keeps), saved as "reverproxy6.cache";
// loaded from that file on first use. Lifetimes are its users'.
ExpiringCache& PersistentCache();

// A part of the persistent cache that its user keeps in a compact form of
// its own (the crawler checks: tens of thousands of small records, which as
// JSON values cost a kilobyte each). The file holds the part's entries as
// JSON beside the others, under keys that begin with `prefix`: SaveCache
// writes what `items` gives, and what a load brings under the prefix goes to
// `take` and leaves the persistent cache. Init and Init6 call `clear` before
// they load.
struct PersistentPart {
  std::string prefix;
  std::function<std::vector<ExpiringCache::Item>()> items;
  std::function<void(const ExpiringCache::Item&)> take;
  std::function<void()> clear;
};
// Registers the part and hands it what the persistent cache already holds
// under its prefix.
void AddPersistentPart(PersistentPart part);

}  // namespace CacheMem
