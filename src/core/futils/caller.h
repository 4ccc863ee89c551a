// The caller tag that begins nearly every log message of the daemon.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace futils {

// std::source_location, or, where the compiler lacks it (clang 14 with
// libstdc++ 12, used for the fuzzers), the same from the builtins.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// "<file>[<package>.<function>:<line>]" of the function that calls it, e.g.
// "config.cpp[GlobalConfigs.Build:120]" for a call in GlobalConfigs::Build.
std::string GetCalleRuntime(SourceLocation loc = SourceLocation::current());

// The tag of GetCalleRuntimeAll's own position, the same wherever it is called.
std::string GetCalleRuntimeAll();

// The formatting behind the tag. `file` is the source path, `function` the
// compiler's function_name() text: CallerTag("/src/mainconf/GlobalConfigs/
// build.cpp", "bool GlobalConfigs::Build(bool)", 7) returns
// "build.cpp[GlobalConfigs.Build:7]". Empty when the position is unknown.
std::string CallerTag(std::string_view file, std::string_view function, std::uint_least32_t line);

}  // namespace futils
