// Address values and the "usable address" rule that every setting, site row
// and request goes through before an address reaches a configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace InterfacesTools {

// An address value: 4 bytes for IPv4, 16 for IPv6. An IPv4 address in
// 16-byte form is the IPv4-mapped form (::ffff:a.b.c.d).
using IP = std::vector<std::uint8_t>;

// Parses dotted IPv4 or any IPv6 text form (the whole text, no blanks, no
// zone); IPv4 comes back as 4 bytes, IPv6 as 16. ParseIP("10.0.0.05") fails.
std::optional<IP> ParseIP(std::string_view text);

// The 4-byte form of an IPv4 or IPv4-mapped value, nullopt otherwise.
std::optional<IP> To4(const IP& ip);

// Dotted text for IPv4 and IPv4-mapped values, RFC 5952 text for IPv6,
// "<nil>" for an empty value. IPString(*ParseIP("::ffff:10.0.0.1")) == "10.0.0.1".
std::string IPString(const IP& ip);

// True when the text is longer than 2 characters and parses as an address.
bool isValidIP(std::string_view text);

// The usable-address rule: "127.0.0.1" and "::1" are addresses; the empty
// text and the placeholders "-", "!nil" and "0.0.0.0" are not; any other
// text is one when isValidIP says so. IsIPAddress("::") is false.
bool IsIPAddress(std::string_view text);

}  // namespace InterfacesTools
