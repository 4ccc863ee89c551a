// The head-site snapshot "ReverseHeadSites.json": one summary record per row
// of nginx_services (identity, type, state, web-content fields) with the
// global WAF white list, from which a site's record is seeded before the
// site loader fills it. The site cache refresh rewrites it; the site JSON
// cache reads it. No lock: each write replaces the file in one step.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace HeadSites {

inline constexpr std::string_view kSnapshotFile = "/home/zelmar/configs/nginx/ReverseHeadSites.json";

// Rebuilds the snapshot from nginx_services on `db`. A query or row error
// leaves the previous file in place and is returned.
[[nodiscard]] futils::Result<> Set(const NginxStructs::DbHandle& db);

// The snapshot's record of `id`. A missing snapshot, or one without the
// site, is built again from nginx.db first; the record is empty when the
// site is not there either. The only error is that of opening nginx.db.
[[nodiscard]] futils::Result<NginxStructs::NginxSingleMainConf> Get(std::int64_t id);

// The snapshot as decoded so far: a damaged file gives what came before the
// damage. Shared with the refresh's own reader.
std::map<std::int64_t, NginxStructs::NginxSingleMainConf> ReadSnapshot();

}  // namespace HeadSites
