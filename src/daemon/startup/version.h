// The daemon's version, printed by "-version" and stored at every start.
#pragma once

#include <string_view>

namespace startup {

inline constexpr std::string_view kVersion = "1.1.32";

}  // namespace startup
