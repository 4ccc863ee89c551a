// Loader of a site's published directories (rows of ngx_directories with
// their allow/deny items and sub_filter rules) into the site record. The
// one-site build calls GetDirectories inside the site's lock; the location
// text comes from Locations::Build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/dbpool/handle.h"

namespace nginxsites {

// The record with the site's enabled directories appended to Directories,
// ordered by path; the directory "/" (and an empty one, which would be "/")
// is never loaded. Failures are logged and keep what was loaded.
NginxStructs::NginxSingleMainConf GetDirectories(dbpool::Handle& db,
                                                 NginxStructs::NginxSingleMainConf record);

// The trimmed, non-empty allow/deny items of a directory in zorder order.
std::vector<std::string> getSubDirectories(dbpool::Handle& db, std::int64_t directory);

// The directory's sub_filter rule set; empty when missing or unreadable.
std::string getSubfilter(dbpool::Handle& db, std::int64_t directory);

}  // namespace nginxsites
