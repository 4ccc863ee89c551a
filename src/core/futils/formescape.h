// Form encoding of one URL query value, as HTML forms write it.
#pragma once

#include <string>
#include <string_view>

namespace futils {

// Letters, digits and "-._~" stay, a blank becomes "+", every other byte
// "%XX": FormEscape("a b/c") == "a+b%2Fc".
std::string FormEscape(std::string_view text);

}  // namespace futils
