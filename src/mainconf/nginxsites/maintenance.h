// The maintenance form of a site of any type: its head (listen lines,
// names, TLS, redirect servers) stays, and every request is answered 503
// with the site's maintenance page from /home/nginx/maintenance/<id>, where
// the administrator's style sheets, scripts and images are served as they
// are. The one-site build calls it whenever the site's MaintenanceSite is 1.
#pragma once

#include <string>

#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// Live directory of the maintenance pages, shared by both trees.
inline constexpr std::string_view kMaintenanceDir = "/home/nginx/maintenance";

// Writes <BasePath>/reverse.d/0-<id>.conf, copies the page of error code
// 901 to <maintenance dir>/<id>/maintenance.html (only when the head
// succeeded) and tests the tree's main configuration.
BuildResult MaintenanceSite(bool staging, NginxStructs::NginxSingleMainConf site);

// "<maintenance dir>/<id>" under the root prefix.
std::string MaintenanceDir(const NginxStructs::NginxSingleMainConf& site);

// What the text of a site in maintenance is made of. After a passing head
// the maintenance directory is made, the page saved and copied into it (a
// failed copy fails the build through the journal of `files`).
struct MaintenanceInputs {
  ConfiguratorFirstSection::HeadResult head;
  std::string page;  // the saved page the copy came from
  std::string acme;
};
MaintenanceInputs ReadMaintenance(const NginxStructs::NginxSingleMainConf& site,
                                  const SiteFiles& files);

// The server file (the head's error file after a failed head); no I/O.
SiteTexts MaintenanceTexts(const NginxStructs::NginxSingleMainConf& site,
                           const MaintenanceInputs& in);

}  // namespace nginxsites
