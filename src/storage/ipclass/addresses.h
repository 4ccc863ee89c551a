// Pure address helpers: which texts are addresses, networks or ranges,
// IPv4 numbers, and the netmask arithmetic of the live interface
// configuration. Nothing here touches the system. Callers: the site
// builders, the REST access check, certificates, WAF and firewall sets,
// statistics, the HTTP client and the DNS helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/futils/result.h"
#include "storage/ipclass/InterfacesTools/addresses.h"

namespace ipclass {

using InterfacesTools::IP;

// The usable-address rule (see InterfacesTools::IsIPAddress).
bool IsIPAddress(std::string_view text);

// At least 3 characters and parses as an address.
bool isValidIP(std::string_view text);

// True for a text (blanks around it ignored) that parses as an IPv6 address
// that is not IPv4-mapped. Four dotted groups of 1 to 3 digits are never
// IPv6, valid or not: IsIPv6("999.1.1.1") is false, IsIPv6(" fe80::1 ") true.
bool IsIPv6(std::string_view text);

// "address/prefix" with a prefix length that fits the address family.
bool isValidCIDR(std::string_view text);
// An address or a CIDR network.
bool IsValidIpOrCDIR(std::string_view text);
// A CIDR network, an address, or a textual range of digits and dots around
// one "-" (only the characters are checked: "1-2" passes).
bool IsValidIPorCDIRorRange(std::string_view text);
// Both parse and the network holds the address.
bool IsIPInCIDR(std::string_view address, std::string_view cidr);
// Loopback (127.0.0.0/8, ::1) or private (10/8, 172.16/12, 192.168/16, fc00::/7).
bool IsLocalIP(const IP& ip);

// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d. Errors: "Need support IPv6: <text>",
// "invalid IP address: <text>", "not an IPv4 address: <text>".
[[nodiscard]] futils::Result<std::uint32_t> Ip2long(std::string_view text);
// Long2IP(3232235777) == "192.168.1.1".
std::string Long2IP(std::uint32_t number);

// The host of "address:port": ExtractIPFromIpPort("[::1]:80") == "::1";
// a bare address comes back unchanged; empty when it is no URL host.
std::string ExtractIPFromIpPort(std::string_view text);

// Hex netmask to dotted text: HexToNetmask("ffffff00") == "255.255.255.0";
// empty when the text is not hex of at most 32 bits ("<nil>", IPv6 masks).
std::string HexToNetmask(std::string_view hex);

// (first host, broadcast) of an IPv4 address and dotted netmask. The first
// host is the network with its last byte plus one, without carry:
// ("10.0.0.255", "255.255.255.255") gives ("10.0.0.0", "10.0.0.255").
// Errors: "invalid IP address: <address>", "invalid subnet mask: <netmask>".
[[nodiscard]] futils::Result<std::pair<std::string, std::string>> calculateNetworkAndBroadcast(
    std::string_view address, std::string_view netmask);

// The IPv4 address one below, with borrow: 10.1.0.0 gives "10.0.255.255".
// Error "not a valid IPv4 address" for anything but IPv4 or IPv4-mapped.
[[nodiscard]] futils::Result<std::string> decrementIP(const IP& ip);

}  // namespace ipclass
