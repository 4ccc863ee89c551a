// The maintenance form of a site of any type: its head (listen lines,
// names, TLS, redirect servers) stays, and every request is answered 503
// with the site's maintenance page from /home/nginx/maintenance/<id>, where
// the administrator's style sheets, scripts and images are served as they
// are. The one-site build calls it whenever the site's MaintenanceSite is 1.
#pragma once

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// Live directory of the maintenance pages, shared by both trees.
inline constexpr std::string_view kMaintenanceDir = "/home/nginx/maintenance";

// Writes <BasePath>/reverse.d/0-<id>.conf, copies the page of error code
// 901 to <maintenance dir>/<id>/maintenance.html (only when the head
// succeeded) and tests the tree's main configuration.
NginxStructs::NginxSingleMainConf MaintenanceSite(bool staging,
                                                  NginxStructs::NginxSingleMainConf site);

}  // namespace nginxsites
