// The static web site (site type 9): nginx serves the files of a local web
// directory, filled from the zip archive uploaded with the site or over the
// site's WebDAV share. The one-site build calls ReverseLocalHTML through
// the site-type registry.
#pragma once

#include <string>
#include <vector>

#include "core/futils/result.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// Writes the site's server file into the staging or the live tree and has
// nginx test it; the result is the outcome. Also prepares the
// web directory (WebDirectory defaults to "/home/www/<id>"), unpacks the
// archive into it and writes the WebDAV password file. A refused web
// directory ("web directory not allowed") or an archive that does not
// unpack ("Unable to uncompress data to <dir> <error>") ends the build
// before any server file is written.
BuildResult ReverseLocalHTML(bool staging, NginxStructs::NginxSingleMainConf site);

// What the text of a static site is made of, read before it is generated.
struct StaticInputs {
  LocalSiteBase base;
  std::string redirect_servers, waf_in_config, debug_server;
  // The port-80 server's listen lines and redirect rule (Redirect80To443 only).
  std::string listen_http;
  futils::Result<std::string> redirect_rule = std::string();
  ServerFeatures features;
  std::vector<std::string> webdav;  // the WebDAV location (its password file written)
  ContextText fingerprinting;
  std::string locations;
  std::vector<NamedText> side_files;  // the WAF's site loader and the status server
};

// Everything of ReverseLocalHTML before the text: the caches and PageSpeed
// files of the tree, the web directory and its content, the WebDAV password
// file; the site's own files (header-hiding file, WAF loader, status server,
// the features' files) come back for the writer. Fills the record's
// defaults (WebDirectory, WebDavEnabled). Fails, with nothing more done, for
// a refused web directory or an archive that does not unpack.
[[nodiscard]] futils::Result<StaticInputs> ReadStatic(bool staging,
                                                      NginxStructs::NginxSingleMainConf& site);

// The server file and "root-directives/<id>.conf" of a site that
// ReadStatic prepared; no I/O.
SiteTexts StaticTexts(const NginxStructs::NginxSingleMainConf& site, const StaticInputs& in);

}  // namespace nginxsites
