/*
 * Links the start-up pass to RunForce through a function hook.
 */
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "sites/DumpInfos/DumpInfos.h"

namespace DumpInfos {

void RegisterHooks() { NginxSettings::RunForce.Set(&RunForce); }

}  // namespace DumpInfos
