// AES-CFB encryption of short texts for the statistics subsystem's
// exchanges with the maker's services: the cloud monitoring push
// (EncryptString) and the outside domain check (EncryptForPHP).
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace aencryption {

// Base64 of a fresh random 16-byte vector followed by the CFB-128 ciphertext
// of `plain` under `key` (16, 24 or 32 bytes). Empty on failure (logged).
std::string EncryptString(std::string_view plain, std::string_view key);

// Base64 of the CFB-128 ciphertext of `plain` under the key of the setting
// OutsideCheckCipherKey (base64 of 16 bytes) and the vector the remote check
// service expects. The same text always gives the same result.
[[nodiscard]] futils::Result<std::string> EncryptForPHP(std::string_view plain);

}  // namespace aencryption
