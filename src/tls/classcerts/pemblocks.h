// PEM text as the certificate code reads it: a walk over the blocks of a
// text, where a block that cannot be decoded is passed over and the walk goes
// on, and the encoder of one block. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace classcerts {

struct PemBlock {
  std::string type;   // the word(s) after "-----BEGIN "
  std::string bytes;  // the decoded body
};

// Every decodable block of the text, in order.
std::vector<PemBlock> PemBlocks(std::string_view text);

// The first decodable block; nullopt when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// PemEncode("CERTIFICATE", der) returns "-----BEGIN CERTIFICATE-----\n",
// the base64 body in lines of 64 characters, then "-----END CERTIFICATE-----\n".
std::string PemEncode(std::string_view type, std::string_view bytes);

}  // namespace classcerts
