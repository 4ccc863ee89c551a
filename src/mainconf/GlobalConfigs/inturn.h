// Build (GlobalConfigs.h) for callers that wait for their turn.
#pragma once

#include <chrono>

#include "control/nginxtools/NginxService/inturn.h"

namespace GlobalConfigs {

// Build that first waits up to `wait` for a running build of the same mode
// to end, instead of refusing at once: kBusy only when one still runs then,
// kFailed when this build ran and failed.
NginxService::MainBuild BuildInTurn(bool staging, std::chrono::milliseconds wait);

// True while a build of the mode runs.
bool Building(bool staging);

}  // namespace GlobalConfigs
