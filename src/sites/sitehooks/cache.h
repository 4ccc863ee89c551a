// Calls of the site cache refresh into the subsystems above the site model:
// the host-to-site cache of the statistics subsystem, the WAF's global white
// list and the CrowdSec site list. The daemon fills them at start-up; until
// then each does nothing and answers what an empty feature gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace sitehooks {

// SetCache of HostToID: rewrites the host-to-site dumps (EnabledServices.json
// among them) and reloads the host cache.
inline futils::Hook<void()> HostToIDSetCache{"HostToID.SetCache", [] {}};

// SetSite of HostToID: brings one site's entries of those dumps up to date
// and answers its record of the WriteConfigs list. Off: no record.
inline futils::Hook<std::optional<NginxStructs::NginxSingleMainConf>(std::int64_t)> HostToIDSetSite{
    "HostToID.SetSite",
    [](std::int64_t) { return std::optional<NginxStructs::NginxSingleMainConf>(); }};

// CleanCache of HostToID: deletes the host-to-site dumps.
inline futils::Hook<void()> HostToIDCleanCache{"HostToID.CleanCache", [] {}};

// WriteConfigsLoad of HostToID: every site with ID, Servicename, Hosts,
// Enabled, Type and MaintenanceSite filled. Off: no site.
inline futils::Hook<std::vector<NginxStructs::NginxSingleMainConf>()> WriteConfigsLoad{
    "HostToID.WriteConfigsLoad", [] { return std::vector<NginxStructs::NginxSingleMainConf>(); }};

// GlobalWhiteListString of the WAF on the given handle of nginx.db. Off:
// both texts empty.
inline futils::Hook<NginxStructs::ModSecurityWhite(NginxStructs::DbHandle)> GlobalWhiteListString{
    "ModSecurity.GlobalWhiteListString",
    [](NginxStructs::DbHandle) { return NginxStructs::ModSecurityWhite(); }};

// Sites of CrowdSec: rebuilds its site list when forced or missing.
inline futils::Hook<void(bool)> CrowdSecSites{"CrowdSec.Sites", [](bool) {}};

}  // namespace sitehooks
