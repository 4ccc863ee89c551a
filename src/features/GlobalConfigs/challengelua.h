// Pieces shared by the challenge scripts (package-internal).
#pragma once

#include <string>
#include <string_view>

namespace GlobalConfigs::challengelua {

// The head of every challenge script: `crypto` (SHA-256, HMAC-SHA-256 and
// random bytes from the libcrypto nginx has loaded, through the FFI; set up
// once per worker), `esc` for request values in log lines, and `bd_key()`,
// the challenge key with `fallback` as its last choice.
std::string Prelude(std::string_view fallback);

}  // namespace GlobalConfigs::challengelua
