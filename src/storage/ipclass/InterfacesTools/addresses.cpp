#include "storage/ipclass/InterfacesTools/addresses.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace InterfacesTools {

namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated text; no address text is this long.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) {
    IP ip(4);
    if (::inet_pton(AF_INET, buf, ip.data()) != 1) return std::nullopt;
    return ip;
  }
  IP ip(16);
  if (::inet_pton(AF_INET6, buf, ip.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IP> To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), ip.begin())) {
    return IP(ip.begin() + 12, ip.end());
  }
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (auto v4 = To4(ip)) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  if (ip.size() != 16) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) == nullptr) return "<nil>";
  return buf;
}

bool isValidIP(std::string_view text) { return text.size() > 2 && ParseIP(text).has_value(); }

bool IsIPAddress(std::string_view text) {
  if (text == "127.0.0.1" || text == "::1") return true;
  if (text.empty() || text == "-" || text == "!nil" || text == "0.0.0.0") return false;
  return isValidIP(text);
}

}  // namespace InterfacesTools
