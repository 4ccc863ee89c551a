// Standard base64 (RFC 4648 alphabet, with padding), in which the web console
// stores serialized option maps and rule sets in site rows and parameters.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Base64Encode("ab") == "YWI=".
std::string Base64Encode(std::string_view bytes);

// Base64Decode("YWI=") == "ab". White space around and line breaks inside are
// tolerated; anything else that is not base64 fails with
// "illegal base64 data". The empty text decodes to the empty text.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace futils
