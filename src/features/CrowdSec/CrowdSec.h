// The set of sites that take part in CrowdSec (site parameter EnableCrowdSec
// = 1), kept as a snapshot file so that the log road never queries nginx.db
// for it. Callers: the site cache refresh (forced) and the syslog listener.
#pragma once

#include <cstdint>
#include <map>

namespace CrowdSec {

inline constexpr const char* kSitesFile = "/home/zelmar/configs/nginx/CrowdSecSites.json";

// The snapshot as a map site id -> true; rebuilt with Dump when forced or
// when the file is missing. A file that is not JSON gives an empty map.
std::map<std::int64_t, bool> Sites(bool force);

// Reads nginx.db and rewrites the snapshot ({"3":true,"12":true}).
std::map<std::int64_t, bool> Dump();

// Fills sitehooks::CrowdSecSites with Sites.
void RegisterHooks();

}  // namespace CrowdSec
