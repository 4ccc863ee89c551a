// Which site serves a host name, at the rate of the log stream, and the JSON
// dumps of the site table under "/home/zelmar/configs/nginx" that other
// packages read. Callers: the syslog workers and error-line parsers, the WAF
// report parsers (Convert), the site dump pass (SetCache, CleanCache), the
// REST handlers and rebuilds (GetCachedServices, WriteConfigsLoad) and the
// backend probes (GetAllHosts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/dbpool/dbpool.h"

namespace HostToID {

inline constexpr const char* kDumpDir = "/home/zelmar/configs/nginx";
inline constexpr const char* kWebHostToIDFile = "/home/zelmar/configs/nginx/WebHostToID.json";
inline constexpr const char* kIDToServiceFile = "/home/zelmar/configs/nginx/IDToService.json";
inline constexpr const char* kEnabledServicesFile =
    "/home/zelmar/configs/nginx/EnabledServices.json";
inline constexpr const char* kReverseAllHostsFile =
    "/home/zelmar/configs/nginx/reverseAllHosts.json";
inline constexpr const char* kWriteConfigsFile = "/home/zelmar/configs/nginx/WriteConfigs.json";

// Site id of the one entry of a host map built from a table without hosts:
// the map is never empty, so it is not rebuilt on every lookup.
inline constexpr std::int64_t kPlaceholderID = 999999;
// Under the reserved ".invalid" domain: no real site can be named so.
inline constexpr const char* kPlaceholderHost = "no-site.hosttoid.invalid";
// Names remembered as unknown per cache generation.
inline constexpr std::size_t kMaxNegative = 10000;

using HostMap = std::map<std::string, std::int64_t>;

// Convert(" WWW.Example.COM ") gives the id of the site listed as
// "example.com" or "www.example.com"; 0 when no site serves the name.
// Lock-free for known names; the first call loads the cache and starts its
// 5-minute refresh (a job of the background pool, until its stop).
std::int64_t Convert(std::string_view host);

// Rewrites four dump files from "nginx.db" and reloads the cache in the
// background.
void SetCache();
// Empties the cache and the in-memory maps and deletes four dump files
// ("WriteConfigs.json" stays).
void CleanCache(futils::SourceLocation caller = futils::SourceLocation::current());

// "WebHostToID.json" when it holds entries, else the map built from the site
// table (then saved to that file in the background).
HostMap GetCached();
// GetCached, or the map built from the site table when that is empty.
HostMap WebHostToID();
// Site id -> service name.
std::map<std::int64_t, std::string> GetCachedServices();
// The raw host texts ("a.com||b.com>10.0.0.1") of a site; empty when unknown.
std::vector<std::string> GetAllHosts(std::int64_t id);
// The host entries of a site: HostsToMap(id) of "a.com|| b.com>x ||" gives
// {"a.com", "b.com>x"}.
std::vector<std::string> HostsToMap(std::int64_t id);
// The site records of "WriteConfigs.json" (made first when missing); only
// ID, service_name, hosts, enabled, type and MaintenanceSite are set.
std::vector<NginxStructs::NginxSingleMainConf> WriteConfigsLoad();

// One read of nginx_services: rewrites "WriteConfigs.json",
// "IDToService.json", "EnabledServices.json" and "reverseAllHosts.json" and
// returns site id -> raw host texts. Touches no host map; keeps the dumps'
// members for SetSite.
std::map<std::int64_t, std::vector<std::string>> LoadAllHost(const dbpool::HandlePtr& db);

// SetCache for one site: its entries of the four dumps follow its row (and
// go with it); the other entries stay. Dumps not written last by this
// process, or a site new to the list or moved in it (zorder), take a whole
// LoadAllHost. The cache is reloaded in the background unless it holds
// what "WebHostToID.json" holds now. Answers the site's record of
// "WriteConfigs.json" as WriteConfigsLoad gives it; none when the list has
// no such site.
std::optional<NginxStructs::NginxSingleMainConf> SetSite(std::int64_t id);

// Fills the hooks through which the site and main-configuration pieces
// reach this cache. The daemon calls it at start-up.
void RegisterHooks();

namespace internal {
// Exposed for tests.
HostMap loadFromDB(futils::SourceLocation caller = futils::SourceLocation::current());
void reloadCacheInternal();
// Names in the negative set of the current cache.
std::size_t NegativeSize();
// How many reloads actually ran since the process started.
std::uint64_t ReloadCount();
// Waits until no background task of the package runs.
void WaitBackground();
// Drops the current cache and the in-memory maps, as at process start
// (the one-time start stays done).
void ResetForTest();
}  // namespace internal

}  // namespace HostToID
