// Calls of the listener into the two roads it feeds, the access fan-out and
// the error-line dispatch. The daemon fills them at start-up; until then a
// datagram of either kind is counted and classified, then left.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/futils/hook.h"

namespace SyslogUnix {

// parseNginxAccess.
inline futils::Hook<void(std::string_view)> AccessRoad{"SyslogUnix.parseNginxAccess",
                                                       [](std::string_view) {}};
// parseNginxError.
inline futils::Hook<void(std::string_view)> ErrorRoad{"SyslogUnix.parseNginxError",
                                                      [](std::string_view) {}};
}  // namespace SyslogUnix
