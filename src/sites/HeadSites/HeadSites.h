// The head-site snapshot "ReverseHeadSites.json": one summary record per row
// of nginx_services (identity, type, state, web-content fields) with the
// global WAF white list, from which a site's record is seeded before the
// site loader fills it. The site cache refresh rewrites it; the site JSON
// cache reads it. Each write replaces the file in one step; one lock keeps
// the writers of this process apart and guards the records kept in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace HeadSites {

inline constexpr std::string_view kSnapshotFile =
    "/home/zelmar/configs/nginx/ReverseHeadSites.json";

// Rebuilds the snapshot from nginx_services on `db`. A query or row error
// leaves the previous file in place and is returned.
[[nodiscard]] futils::Result<> Set(const NginxStructs::DbHandle& db);

// Brings the record of `id` up to date from its row (removes it when the
// row is gone); the other records stay as they are. A snapshot that this
// process did not write last is rebuilt whole with Set. A row error leaves
// the file as it was and is returned.
[[nodiscard]] futils::Result<> SetSite(const NginxStructs::DbHandle& db, std::int64_t id);

// The snapshot's record of `id` (decoded as far as it goes), without
// decoding the others while the snapshot is the one this process wrote;
// none when the snapshot lacks the site.
std::optional<NginxStructs::NginxSingleMainConf> Find(std::int64_t id);

// The snapshot's record of `id`. A missing snapshot, or one without the
// site, is built again from nginx.db first; the record is empty when the
// site is not there either. The only error is that of opening nginx.db.
[[nodiscard]] futils::Result<NginxStructs::NginxSingleMainConf> Get(std::int64_t id);

// The snapshot as decoded so far: a damaged file gives what came before the
// damage. Shared with the refresh's own reader.
std::map<std::int64_t, NginxStructs::NginxSingleMainConf> ReadSnapshot();

}  // namespace HeadSites
