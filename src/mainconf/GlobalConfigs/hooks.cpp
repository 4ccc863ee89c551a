#include "control/nginxtools/NginxService/NginxService.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"

namespace GlobalConfigs {

void RegisterHooks() { NginxService::BuildMainConfig.Set(&Build); }

}  // namespace GlobalConfigs
