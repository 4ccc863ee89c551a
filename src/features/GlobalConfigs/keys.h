// Keys that generated files carry (the challenge signing key, the PageSpeed
// URL signing key). A key built into the program would be the same on every
// appliance, so each lives in a setting and is drawn once per appliance.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace GlobalConfigs {

// The key held by the setting; when the setting is empty, 32 random bytes
// are drawn, stored as 64 lower-case hex digits and answered. Draw and store
// run under one process-wide lock, so builds running together answer the
// same key. The key is never logged.
[[nodiscard]] futils::Result<std::string> SettingKey(std::string_view setting);

}  // namespace GlobalConfigs
