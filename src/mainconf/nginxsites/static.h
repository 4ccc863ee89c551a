// The static web site (site type 9): nginx serves the files of a local web
// directory, filled from the zip archive uploaded with the site or over the
// site's WebDAV share. The one-site build calls ReverseLocalHTML through
// the site-type registry.
#pragma once

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// Writes the site's server file into the staging or the live tree and has
// nginx test it; the outcome is in ConfOK and ConfError. Also prepares the
// web directory (WebDirectory defaults to "/home/www/<id>"), unpacks the
// archive into it and writes the WebDAV password file. A refused web
// directory ("web directory not allowed") or an archive that does not
// unpack ("Unable to uncompress data to <dir> <error>") ends the build
// before any server file is written.
NginxStructs::NginxSingleMainConf ReverseLocalHTML(bool staging,
                                                   NginxStructs::NginxSingleMainConf site);

}  // namespace nginxsites
