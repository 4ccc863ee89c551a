// The first part of a site's server file: upstream pools, the optional
// port-80 server that sends visitors to HTTPS, the redirect servers of the
// extra server names, the status-server include and the opening of the
// main server block, up to where the site writer adds its locations. Also
// the header-hiding include file of every site, which comes back for the
// site writer to write. Called by the site writers inside one site build,
// under the site's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorFirstSection {

using NginxStructs::NginxSingleMainConf;

// The head text and, when the site has no server names, the error
// "<tag> No ServerNames for this site" beside the text gathered so far.
struct HeadResult {
  std::string text;
  std::optional<futils::Error> error;
  // For the writer, before the other files of the site, also after an error.
  std::vector<nginxsites::NamedText> side_files;
  bool ok() const { return !error.has_value(); }
};

// The head of the site's server file; the main server block stays open.
// Its side files: the header-hiding file, the WAF's site loader and the
// status server.
HeadResult Build(NginxSingleMainConf site);

// One redirect server per extra server name (RedirectsServerNames), or a
// comment when there is none. The WAF's side files of their lines are left
// to the caller's own ModSecurityInConfig.
std::string ServersBlockRedirects(const NginxSingleMainConf& site);

// The ACME http-01 challenge location, proxied to 127.0.0.1:2232.
std::string LetsEncryptPath(const NginxSingleMainConf& site);

// The line that lets log ingestion find the site again in access records:
// "\tset $proxy_upstream_name \"www-12\";" for site 12 named "www".
std::string UpstreamNameTag(const NginxSingleMainConf& site);

// "root-directives/RemoveHeaders.<id>.conf" for the writer; makes the tree's
// root-directives, given to www-data, on the way. A failed write is logged
// and fails the build through its journal.
nginxsites::NamedText Headers(const NginxSingleMainConf& site);

// The hiding lines of that file from the site's "proxy_hide_headers" rules
// (base64 of a PHP-serialized array) and the default hidden headers.
std::string hideHeaders(const NginxSingleMainConf& site);

// Path of the header-hiding file of a site.
std::string HeadersFile(const NginxSingleMainConf& site);

}  // namespace ConfiguratorFirstSection
