// Pieces shared by the status builder and its watchdog; not for callers.
#pragma once

#include <cstdint>

#include "control/zelmarunix/status.h"
#include "core/futils/caller.h"

namespace zelmarunix::statusimpl {

// 1 when ForceEnabled is 1, else the setting; 1 whatever it says when
// AlwaysEnabled is set.
std::int64_t EnableValue(const StatusIniSpec& spec,
                         futils::SourceLocation caller = futils::SourceLocation::current());

}  // namespace zelmarunix::statusimpl
