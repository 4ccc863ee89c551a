// Pieces that the static and the PHP site writers share: the WebDAV share
// of a site's web directory (its location block, address list and password
// file) and the blocked administration and database-dump paths of
// location /. Called inside one site build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// "<BasePath>/root-directives/<id>.auth.allow".
std::string WebDavPasswordFile(const NginxStructs::NginxSingleMainConf& site);

// The allow/deny lines of the site's WebDAV share from nginx.db
// (webdav_access, by zorder), joined with "\n": item "*" gives
// "\t\tdeny all;" with allow 0, "10.0.0.0/8" with allow 1 gives
// "\t\tallow 10.0.0.0/8;". Empty when there is none or on a database error.
// An item that cannot stand as one nginx token is left out with a comment.
std::string WebDavAccess(const NginxStructs::NginxSingleMainConf& site);

// The twenty blocked-path lines, "\t\tif ($uri ~ Msd1244/index){ return 444;}"
// and the like, joined with "\n".
std::string securityOfPaths();

// The entries of the WebDAV location at /webdav<id> for a site whose
// WebDavEnabled is 1 (user name and password checked by the caller), and
// its password file, written 0640 root:www-data with an apr1 hash of the
// password. A user name holding ":" or a control byte cannot stand in that
// file: the location is then replaced by a comment and a warning.
std::vector<std::string> WebDavLocation(const NginxStructs::NginxSingleMainConf& site,
                                        std::string_view web_directory);

}  // namespace nginxsites
