// Writer of the ADFS proxy site (type 13): publishes an Active Directory
// Federation Services server by passing only "/federationmetadata" and
// "/adfs" to its pool over HTTPS; every other path gets 403. It builds its
// whole server block itself. Called by the one-site build, staging first.
#pragma once

#include <string>

#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// Writes <BasePath>/reverse.d/0-<id>.conf and tests the tree's nginx.conf
// (unless ForceNoCheck). The result carries no text.
BuildResult SingleADFS(bool staging, NginxStructs::NginxSingleMainConf site);

// What the text of an ADFS site is made of, read before it is generated.
struct AdfsInputs {
  std::string upstream, tls;
  Filters filters;
  FrontFeatures features;
};

// The backends (the record takes what Backends::Build filled), the TLS
// section, the filters and the front's features.
AdfsInputs ReadAdfs(bool staging, NginxStructs::NginxSingleMainConf& site);

// The server file of the site; no I/O.
SiteTexts AdfsTexts(const NginxStructs::NginxSingleMainConf& site, const AdfsInputs& in);

// The body of both proxied locations. HostHeader empty gives "$host";
// ProxySslName (ProxySslServerName 1, 3 characters or more) is the TLS name,
// else the Host value. For site 7 with HostHeader "adfs.lan":
//   \t\tproxy_ssl_server_name on;
//   \t\tproxy_ssl_name adfs.lan;
//   \t\tproxy_set_header Host adfs.lan;
//   ...
//   \t\tproxy_pass https://backends7;
// A console value nginx cannot take safely is left out with a comment: the
// Host and TLS name fall back to $host, the X-MS-Proxy line and the
// redirect rewrite that names it are dropped.
std::string adfsProxyBody(const NginxStructs::NginxSingleMainConf& site);

}  // namespace nginxsites
