// The server file of a PHP site (type 1): nginx serves the static files of
// the site's PHP engine environment and hands every PHP script over FastCGI
// to that environment's process manager. The one-site build calls
// ReversePHP inside the site's lock and the staging lock.
#pragma once

#include <cstdint>
#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

// Document root and FastCGI socket of PHP engine environment n (0 counts
// as 1), under the root prefix:
// PhpDocumentRoot(3) == "/home/zelmar/phpreverse/3/var/www",
// PhpSocket(0) == "/home/zelmar/phpreverse/1/var/run/php.sock".
std::string PhpDocumentRoot(std::int64_t engine);
std::string PhpSocket(std::int64_t engine);

// Writes <BasePath>/reverse.d/0-<id>.conf and has nginx test it; the
// outcome is in ConfOK/ConfError. A site whose redirect rule gives lines
// only redirects; any other site gets its port-80 server (when it
// redirects to HTTPS), its production server with the PHP location, its
// root-directives file, web directory and, when missing, an index.php in
// the engine's document root. A web directory that CheckWebDirectory
// refuses stops the build before anything is written.
NginxSingleMainConf ReversePHP(bool staging, NginxSingleMainConf site);

// The body of the PHP location after the script check: the FastCGI cache
// lines, fastcgi_pass to the engine's socket, buffers, timeouts and the
// CGI parameters.
std::string fastcgiParams(NginxSingleMainConf site);

// The FastCGI cache lines of the "php" zone (POST, WordPress log-in and
// PHPSESSID cookies and $bypass_cache<id> skip it) when Cgicache or
// NginxCachesDir is 1, writing the site's cache-bypass map on the way;
// otherwise "\t# fastcgi_cache() \"CacheFeature\" is not enabled".
std::string fastcgiCache(NginxSingleMainConf site);

}  // namespace nginxsites
