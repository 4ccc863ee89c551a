// The main configuration build for a caller that must tell a tree nginx
// refused from a builder that was busy (the rule-set placement): a build
// that waits for its turn.
#pragma once

#include <chrono>

#include "core/futils/hook.h"

namespace NginxService {

enum class MainBuild { kBuilt, kFailed, kBusy };

// Build of GlobalConfigs (BuildMainConfig), first waiting up to the given
// time for a running build of the same mode to end. Off: kFailed.
inline futils::Hook<MainBuild(bool, std::chrono::milliseconds)> BuildMainConfigInTurn{
    "GlobalConfigs.BuildInTurn",
    [](bool, std::chrono::milliseconds) { return MainBuild::kFailed; }};

}  // namespace NginxService
