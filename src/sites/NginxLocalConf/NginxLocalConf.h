// The site JSON cache: one file "<id>.json" per site in
// "/home/zelmar/configs/nginx" with the fully loaded site record, and the
// SLA URI file "/home/nginx/slauris/<id>" beside it. The REST API and the
// SLA watchdog read sites from here and store their verdicts; the site cache
// refresh keeps the files up to date. No lock of its own: every write
// replaces a file in one step, so readers see old or new content whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace NginxLocalConf {

using NginxStructs::NginxSingleMainConf;

inline constexpr std::string_view kConfigDir = "/home/zelmar/configs/nginx";
inline constexpr std::string_view kSlaUrisDir = "/home/nginx/slauris";

// "/home/zelmar/configs/nginx/12.json" under the root prefix.
std::string ConfigPath(std::int64_t id);

// The site's record as its file holds it; a missing file is first written
// from nginx.db. Id 0 gives an empty record and touches nothing.
NginxSingleMainConf GetConfig(std::int64_t id,
                              futils::SourceLocation caller = futils::SourceLocation::current());

// Writes the record indented (owner www-data) and, when SlaUris is longer
// than 3 characters, its SLA URI file.
[[nodiscard]] futils::Result<> SetConfig(const NginxSingleMainConf& record);

// Rebuilds the site's file from nginx.db, forgetting its cached parameters.
void FlushConf(std::int64_t id);

// Brings every site's file up to date from the host-to-site list.
void WriteConfigs();

// WriteConfigs for one record of that list: the site's file only.
void WriteSiteConfig(const NginxSingleMainConf& site);

// Full paths of the site files, in directory order. Removes "0.json" and
// stray non-JSON files; leaves the files being replaced alone.
std::vector<std::string> ListConfigs();

std::vector<NginxSingleMainConf> GetBackendsOK();
std::vector<NginxSingleMainConf> GetBackendsBAD();
std::vector<NginxSingleMainConf> GetFrontendErrOk();
std::vector<NginxSingleMainConf> GetFrontendErrBAD();

// True for "12.json"; false for "0.json", "backends.12.json", "a.json".
bool IsSiteFile(std::string_view name);

}  // namespace NginxLocalConf
