// Calls from the proxy location body and the shared site pieces up into the
// per-site features: the response-header generators and the location part of
// the expert cache. The daemon fills them at start-up; left empty, each
// answers the empty text, the feature being off.
#pragma once

#include <string>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace sitehooks {

using SiteText = std::string(const NginxStructs::NginxSingleMainConf&);

// The site's security response-header lines, one tab before each.
inline futils::Hook<SiteText> HeadersSecurity{
    "ConfiguratorHeaders.Security",
    [](const NginxStructs::NginxSingleMainConf&) { return std::string(); }};

// The site's custom response-header rules and its X-service-id line.
inline futils::Hook<SiteText> HeadersDirectives{
    "ConfiguratorHeaders.Directives",
    [](const NginxStructs::NginxSingleMainConf&) { return std::string(); }};

// The expert-cache lines of the site's proxy location.
inline futils::Hook<SiteText> PerSiteExpertCacheInLocation{
    "ConfiguratorCaches.PerSiteExpertCacheInLocation",
    [](const NginxStructs::NginxSingleMainConf&) { return std::string(); }};

}  // namespace sitehooks
