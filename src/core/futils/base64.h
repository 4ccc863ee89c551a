// Standard base64 (RFC 4648 alphabet, "=" padding), which the web console
// uses for serialized rule sets and options in per-site parameters.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace futils {

// Base64Decode("YWI=") == "ab". White space inside the text is skipped;
// nullopt for any other byte outside the alphabet or a bad padding.
std::optional<std::string> Base64Decode(std::string_view text);

// Base64Encode("ab") == "YWI=".
std::string Base64Encode(std::string_view bytes);

}  // namespace futils
