// The caller tag that begins nearly every log message of the daemon.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace futils {

// "<file>[<package>.<function>:<line>]" of the function that calls it, e.g.
// "config.cpp[GlobalConfigs.Build:120]" for a call in GlobalConfigs::Build.
std::string GetCalleRuntime(std::source_location loc = std::source_location::current());

// The tag of GetCalleRuntimeAll's own position, the same wherever it is called.
std::string GetCalleRuntimeAll();

// The formatting behind the tag. `file` is the source path, `function` the
// compiler's function_name() text: CallerTag("/src/mainconf/GlobalConfigs/
// build.cpp", "bool GlobalConfigs::Build(bool)", 7) returns
// "build.cpp[GlobalConfigs.Build:7]". Empty when the position is unknown.
std::string CallerTag(std::string_view file, std::string_view function, std::uint_least32_t line);

}  // namespace futils
