// The showcase of a reverse-proxy site: nginx serves the static copy of
// each host's pages from /home/nginx/vitrification/<id>/<host>/html instead
// of proxying. The reverse-proxy writer hands the whole build over to Build
// when the site's VitrificationEnabled is 1; it runs under the one-site
// build's staging lock.
#pragma once

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Vitrification {

// Writes the host map (maps.d/Vitrification.<id>.map) and the server file
// <BasePath>/reverse.d/0-<id>.conf, tests the tree's nginx.conf unless
// ForceNoCheck, and returns the record with BasePath, BuildedConf, ConfOK
// and ConfError set. Nothing is copied on a failed test.
NginxStructs::NginxSingleMainConf Build(bool staging, NginxStructs::NginxSingleMainConf site);

}  // namespace Vitrification
