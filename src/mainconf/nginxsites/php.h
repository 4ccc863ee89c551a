// The server file of a PHP site (type 1): nginx serves the static files of
// the site's PHP engine environment and hands every PHP script over FastCGI
// to that environment's process manager. The one-site build calls
// ReversePHP inside the site's lock and the staging lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/result.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

// Document root and FastCGI socket of PHP engine environment n (0 counts
// as 1), under the root prefix:
// PhpDocumentRoot(3) == "/home/zelmar/phpreverse/3/var/www",
// PhpSocket(0) == "/home/zelmar/phpreverse/1/var/run/php.sock".
std::string PhpDocumentRoot(std::int64_t engine);
std::string PhpSocket(std::int64_t engine);

// ReadPhp, PhpTexts, then the one write of every site type: writes
// <BasePath>/reverse.d/0-<id>.conf and has nginx test it; the
// result is the outcome. A site whose redirect rule gives lines
// only redirects; any other site gets its port-80 server (when it
// redirects to HTTPS), its production server with the PHP location, its
// root-directives file, web directory and, when missing, an index.php in
// the engine's document root. A web directory that CheckWebDirectory
// refuses stops the build before anything is written.
BuildResult ReversePHP(bool staging, NginxSingleMainConf site);

// What the text of a PHP site is made of, read before it is generated.
struct PhpInputs {
  LocalSiteBase base;
  std::string waf_in_config;
  // The rest belongs to a site that does not only redirect.
  std::string redirect_servers, debug_server, server_in_debug;
  ServerFeatures features;
  std::vector<std::string> webdav;  // the WebDAV location (its password file written)
  std::string locations;
  // The WAF's site loader, the status server and the cache-bypass map, for
  // the writer.
  std::vector<NamedText> side_files;
};

// Everything of ReversePHP before the text: the caches and PageSpeed files
// of the tree, the web directory, the engine's index.php and the WebDAV
// password file; the site's own files (header-hiding file, WAF loader,
// status server, the features' files, cache-bypass map) come back for the
// writer. Fills the record's defaults (TempBuild, WebDirectory, Phpengine,
// WebDavEnabled) on the way. Fails, with nothing more done, for a web
// directory that CheckWebDirectory refuses.
[[nodiscard]] futils::Result<PhpInputs> ReadPhp(bool staging, NginxSingleMainConf& site);

// The server file and "root-directives/<id>.conf" (none for a site that only
// redirects) of a site that ReadPhp prepared; no I/O.
SiteTexts PhpTexts(const NginxSingleMainConf& site, const PhpInputs& in);

// The body of the PHP location after the script check: the FastCGI cache
// lines, fastcgi_pass to the engine's socket, buffers, timeouts and the
// CGI parameters.
std::string fastcgiParams(NginxSingleMainConf site);

// fastcgiParams without the map, for an engine already counted (not 0).
std::string FastCgiBody(const NginxSingleMainConf& site);

// The FastCGI cache lines of the "php" zone (POST, WordPress log-in and
// PHPSESSID cookies and $bypass_cache<id> skip it) when Cgicache or
// NginxCachesDir is 1, writing the site's cache-bypass map on the way;
// otherwise "\t# fastcgi_cache() \"CacheFeature\" is not enabled".
std::string fastcgiCache(const NginxSingleMainConf& site);

// The lines of fastcgiCache, without the map.
std::string FastCgiCacheLines(const NginxSingleMainConf& site);

}  // namespace nginxsites
