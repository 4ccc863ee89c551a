#include "storage/ipclass/addresses.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <memory>

#include "core/futils/text.h"

namespace ipclass {

namespace {

using InterfacesTools::ParseIP;
using InterfacesTools::To4;

struct Network {
  IP ip;  // 4 bytes for IPv4 networks, 16 otherwise
  int prefix = 0;
};

std::optional<Network> ParseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  int prefix = 0;
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > static_cast<int>(ip->size()) * 8) return std::nullopt;
  // An IPv4-mapped network is an IPv4 network: its mask's last 32 bits count.
  if (ip->size() == 16) {
    if (auto v4 = To4(*ip)) return Network{*v4, prefix > 96 ? prefix - 96 : 0};
  }
  return Network{*ip, prefix};
}

bool PrefixMatches(const IP& a, const IP& b, int prefix) {
  for (std::size_t i = 0; prefix > 0; ++i, prefix -= 8) {
    const std::uint8_t mask = prefix >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - prefix));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IsIPAddress(std::string_view text) { return InterfacesTools::IsIPAddress(text); }

bool isValidIP(std::string_view text) { return InterfacesTools::isValidIP(text); }

bool IsIPv6(std::string_view text) {
  static const RE2 kDotted(R"(^(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})$)");
  const std::string_view trimmed = futils::Trim(text);
  if (RE2::FullMatch(trimmed, kDotted)) return false;
  const auto ip = ParseIP(trimmed);
  return ip && !To4(*ip);
}

bool isValidCIDR(std::string_view text) { return ParseCIDR(text).has_value(); }

bool IsValidIpOrCDIR(std::string_view text) {
  return ParseIP(text).has_value() || isValidCIDR(text);
}

bool IsValidIPorCDIRorRange(std::string_view text) {
  static const RE2 kRange(R"(^([0-9.]+)-([0-9.]+)$)");
  if (text.find('/') != std::string_view::npos && isValidCIDR(text)) return true;
  if (ParseIP(text)) return true;
  return RE2::PartialMatch(text, kRange);
}

bool IsIPInCIDR(std::string_view address, std::string_view cidr) {
  auto ip = ParseIP(address);
  const auto net = ParseCIDR(cidr);
  if (!ip || !net) return false;
  if (net->ip.size() == 4) {
    auto v4 = To4(*ip);
    if (!v4) return false;
    ip = std::move(v4);
  } else if (ip->size() != 16) {
    return false;
  }
  return PrefixMatches(*ip, net->ip, net->prefix);
}

bool IsLocalIP(const IP& ip) {
  if (auto v4 = To4(ip)) {
    const auto& b = *v4;
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  if (ip.size() != 16) return false;
  static const IP kLoopback = *ParseIP("::1");
  return ip == kLoopback || (ip[0] & 0xfe) == 0xfc;
}

futils::Result<std::uint32_t> Ip2long(std::string_view text) {
  if (IsIPv6(text)) return futils::Fail(fmt::format("Need support IPv6: {}", text));
  const auto ip = ParseIP(text);
  if (!ip) return futils::Fail(fmt::format("invalid IP address: {}", text));
  const auto v4 = To4(*ip);
  if (!v4) return futils::Fail(fmt::format("not an IPv4 address: {}", text));
  const auto& b = *v4;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::string Long2IP(std::uint32_t n) {
  return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

std::string ExtractIPFromIpPort(std::string_view text) {
  const std::string url = "http://" + std::string(futils::Trim(text));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

std::string HexToNetmask(std::string_view hex) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return "";
  return Long2IP(n);
}

futils::Result<std::pair<std::string, std::string>> calculateNetworkAndBroadcast(
    std::string_view address, std::string_view netmask) {
  const auto parsed = ParseIP(address);
  // An IPv6 address has no IPv4 network to compute: refused like a bad text.
  const auto ip = parsed ? To4(*parsed) : std::nullopt;
  if (!ip) return futils::Fail(fmt::format("invalid IP address: {}", address));
  const auto parsed_mask = ParseIP(netmask);
  const auto mask = parsed_mask ? To4(*parsed_mask) : std::nullopt;
  if (!mask) return futils::Fail(fmt::format("invalid subnet mask: {}", netmask));
  IP network(4), broadcast(4);
  for (int i = 0; i < 4; ++i) {
    network[i] = (*ip)[i] & (*mask)[i];
    broadcast[i] = network[i] | static_cast<std::uint8_t>(~(*mask)[i]);
  }
  IP first = network;
  first[3] = static_cast<std::uint8_t>(first[3] + 1);
  return std::pair{InterfacesTools::IPString(first), InterfacesTools::IPString(broadcast)};
}

futils::Result<std::string> decrementIP(const IP& ip) {
  auto v4 = To4(ip);
  if (!v4) return futils::Fail("not a valid IPv4 address");
  for (int i = 3; i >= 0; --i) {
    if ((*v4)[i] != 0) {
      --(*v4)[i];
      break;
    }
    (*v4)[i] = 255;
  }
  return InterfacesTools::IPString(*v4);
}

}  // namespace ipclass
