// The server file of a reverse-proxy site (site types 2, 4 and 19): the
// server-block head, the filters, the WAF, the per-site features, location /
// with the proxy location body (kept in root-directives/<id>.conf) and the
// named locations of split backends. The one-site build calls Build, staging
// tree first, under its staging lock; a showcase site is handed over to
// Vitrification::Build.
#pragma once

#include <string>
#include <string_view>

#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorReverseProxySingle {

using NginxStructs::NginxSingleMainConf;

// The browser-challenge gate that location / runs when the site's JsBC is on.
inline constexpr std::string_view kAccessGate = "/etc/nginx/lua/access_gate.lua";

// Writes <BasePath>/reverse.d/0-<id>.conf and root-directives/<id>.conf,
// tests the tree's nginx.conf (unless ForceNoCheck) and returns the
// outcome. A failed
// test leaves the tested nginx.conf and the site file in
// "/etc/nginx-failed-config"; a failed live build then puts the site's live
// files back (nginxsites::TestSiteFile).
nginxsites::BuildResult Build(bool staging, NginxSingleMainConf site);

// What the text of a site is made of, read before it is generated: the
// features, the WAF and the head write their side files on the way.
struct Inputs {
  std::vector<nginxsites::NamedText> side_files;  // the cookie map, for the writer
  ConfiguratorFirstSection::HeadResult head;
  nginxsites::Filters filters;
  nginxsites::ServerFeatures features;
  std::string security;
  nginxsites::ContextText proxy_body, fingerprinting;
  std::string trap_files, locations, enforce_browsers, split_backends;
};

// Writes the caches and PageSpeed files of the tree and reads the rest (the
// site's cookie map comes back for the writer); after a failed head,
// nothing more. `site` has BasePath and Proxy_pass set.
Inputs Read(bool staging, const NginxSingleMainConf& site);

// The server file and "root-directives/<id>.conf" of the site, without I/O;
// a failed head gives the error file alone.
nginxsites::SiteTexts Texts(const NginxSingleMainConf& site, const Inputs& in);

// The backend-metrics log block of location / for an active health check
// with balancing method `method`.
std::string BackendMetricsBlock(std::int64_t method);

// The sticky-cookie response block of location /.
std::string StickyResponseBlock();

struct RootLocation {
  std::string body;       // the root-directives file text
  std::string gate_line;  // entry of location / where the gate goes
};

// The root-directives text ("<sub_filter rules>\n<proxy body>\n") and the
// gate entry of location /. nginx runs a location's own access handler
// instead of the server's: when the gate is on or the body brings access
// checks, and there is more than one check in all, the checks of
// `server_level` (as the server's text holds them), the gate and the body's
// become one block in the body, in that order, and the gate entry turns into
// a comment saying so.
RootLocation MergeRootLocation(const NginxSingleMainConf& site,
                               const nginxsites::ContextText& server_level,
                               std::string_view stub_rules,
                               const nginxsites::ContextText& proxy_body);

}  // namespace ConfiguratorReverseProxySingle
