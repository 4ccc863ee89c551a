// The site type codes of the `type` column: which writer builds a site.
// The values are stored in the site database and travel in the site
// record's JSON; they never change. Other codes build nothing.
#pragma once

#include <cstdint>

namespace NginxStructs {

// Unscoped on purpose: the record's Type stays the stored integer, compared
// with these as `site.Type == NginxStructs::kDohSite`.
enum SiteType : std::int64_t {
  kPhpSite = 1,
  kReverseProxySite = 2,
  kWebConsoleSite = 4,  // proxy to the local web console
  kStreamSite = 5,      // TCP/UDP forwarder
  kStaticSite = 9,
  kAdfsSite = 13,
  kDefaultSite = 14,
  kDohSite = 15,         // DNS over HTTPS
  kAgentSite = 16,       // local agent
  kMattermostSite = 19,  // proxy to a local Mattermost
};

}  // namespace NginxStructs
