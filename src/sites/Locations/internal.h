// Helpers shared by the files of Locations; not for other packages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Locations::internal {

// Standard base64 with padding; CR and LF are skipped. nullopt when the text
// does not decode.
std::optional<std::string> Base64Decode(std::string_view text);

// A directory's options: base64 of a PHP-serialized map; empty when either
// layer does not decode.
std::map<std::string, std::string> DirectoryOptions(std::string_view options);

// A path or regular expression as one nginx token. Left as entered when
// nginx reads it back unchanged unquoted (a backslash is allowed before any
// byte that nginx does not unescape: "\.php$" stays), else NginxQuote.
// Check the value with CheckNginxValue(value, true) first.
std::string PatternToken(std::string_view value);

}  // namespace Locations::internal
