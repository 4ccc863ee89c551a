// The load guard of a site: nginx's sysguard module sends the site's
// requests to its fallback location "/loadlimit<id>" (which the server-block
// head always writes, answering 503) while load, swap use or free memory
// pass the site's thresholds. The head calls Build through
// sitehooks::SysGuard; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace SysGuard {

// The site's sysguard lines, zero thresholds replaced by load 5, swap ratio
// 50% and 500M free:
//   "\tsysguard on;\n\tsysguard_mode or;\n\tsysguard_load load=5 action=/loadlimit7;\n..."
// Empty when the site's guard is off, and for every site when nginx has no
// sysguard module (setting NgxSysguardModule 0; logged at info level).
std::string Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::SysGuard with Build.
void RegisterHooks();

}  // namespace SysGuard
