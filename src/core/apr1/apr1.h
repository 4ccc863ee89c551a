// APR1 (Apache MD5-crypt) password hashes for the basic-authentication user
// files of protected sites. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace apr1 {

// "$apr1$" + an 8-character random salt + "$" + the 22-character hash; the
// same text `openssl passwd -apr1 -salt <salt> <password>` prints.
std::string GenApr1Password(std::string_view password);

// The steps under it, for tests.
// A salt of `length` characters from [a-zA-Z0-9], drawn from the
// cryptographic random source.
std::string generateSalt(std::size_t length);
// The 22-character hash of the password with the salt:
// encode("password", "saltsalt") == "yAAkm4libquA.ZWLHbSBq/".
std::string encode(std::string_view password, std::string_view salt);

}  // namespace apr1
