// The site cache refresh: rebuilds in one pass every JSON file derived from
// nginx.db in "/home/zelmar/configs/nginx" (backend list, host-to-site dumps,
// head-site snapshot, site JSON caches, CrowdSec site list, parameter files).
// Run on whole rebuilds (forced); RunSite, which touches one site's entries
// only, before every one-site build; RunForce at start-up and on the REST
// API's rebuild routes. Passes may overlap: each file is replaced whole, and
// the writers of a shared file take its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace DumpInfos {

inline constexpr std::string_view kEnabledServicesFile =
    "/home/zelmar/configs/nginx/EnabledServices.json";

// A failing step is logged and the later steps still run.
void Run(const NginxStructs::DbHandle& db, bool force);

// Run (not forced) for the site `id`: its entries of the backend list,
// host-to-site dumps, head-site snapshot and parameter files, and its JSON
// cache, follow nginx.db; the other sites' entries stay as they are. A
// shared file that this process did not write last is rebuilt whole.
void RunSite(const NginxStructs::DbHandle& db, std::int64_t id);

// Deletes the host-to-site dumps and runs the forced pass on the reader
// handle of nginx.db; only logs when that handle cannot be had.
void RunForce();

// The head record of `id` (empty when the snapshot holds none), decoding
// no other; a missing snapshot first runs RunForce. The error is always
// none.
[[nodiscard]] futils::Result<NginxStructs::NginxSingleMainConf> GetHeadSites(std::int64_t id);

// site id -> name of the enabled sites, from EnabledServices.json (written
// first by the host-to-site cache when missing).
std::map<std::int64_t, std::string> ListEnabledServices();

// Fills the start-up pass's RunForce hook.
void RegisterHooks();

}  // namespace DumpInfos
