// The status server of a site: a second server block of nginx that listens
// only on "unix:/run/nginx/status-servs/<id>.sock", answers every request
// 200 and stamps it with the site id and the time its configuration was
// generated, so that the SLA watchdog can tell that the running nginx
// serves the current configuration of the site. The server-block head and
// the site writers call Build through sitehooks::DebugServer while a site
// builds; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace DebugServer {

inline constexpr const char* kSocketDir = "/run/nginx/status-servs";

// "include <BasePath>/root-directives/ServerDebug.<id>.conf;" and that file,
// after the site's access map (ConfiguratorMaps::StreamAccess) it reads, for
// the writer (makes the socket directory on the way). A site without
// host names (the default site excepted) gets no status server: the removal
// of its file and "# No ServerNames for <site name>".
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::DebugServer with Build.
void RegisterHooks();

}  // namespace DebugServer
