// Text and number helpers.
#pragma once

#include <cstdint>
#include <string_view>

namespace futils {

// Removes white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view Trim(std::string_view s);

// Trimmed text as a signed decimal integer; a text with "." is read as a
// floating-point number and rounded toward minus infinity; 0 when it does
// not parse. StrToInt64("-3.9") == -4, StrToInt64("12,5") == 0.
std::int64_t StrToInt64(std::string_view text);

}  // namespace futils

#include <optional>
#include <string>

namespace futils {

// URL query unescaping: "+" becomes a blank and "%XX" its byte; nullopt when
// an escape is malformed. QueryUnescape("a%20b+c") == "a b c".
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace futils
