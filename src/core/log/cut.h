// Bounds on what one log line carries: the logger cuts every message to
// kMaxMessageBytes, and a caller that quotes a value from outside (a request
// body, a file's content) cuts it to a few KB with Cut first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rplog {

// The longest message (and error field) a line carries; the rest is cut, so
// that no value from outside can blow one line up to megabytes.
inline constexpr std::size_t kMaxMessageBytes = 16 << 10;

// A value from outside cut for a log line, at a character boundary, with
// the number of bytes left out: Cut("abcdef", 3) == "abc...[3 bytes cut]".
std::string Cut(std::string_view text, std::size_t max = 4096);

}  // namespace rplog
