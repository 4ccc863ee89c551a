// Snapshots of the kernel's links, addresses and main-table routes, read
// through rtnetlink on every call (one dump each, nothing cached). Shared by
// ipclass and InterfacesTools; callers hold plain values, never libnl objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/ipclass/InterfacesTools/addresses.h"

namespace InterfacesTools::netlink {

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;             // IFF_* bits
  std::vector<std::uint8_t> hw;   // hardware address as the kernel gives it
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_dropped = 0;
  std::uint64_t rx_dropped = 0;
};

struct Address {
  int link_index = 0;
  int family = 0;  // AF_INET or AF_INET6
  IP ip;           // the local address (4 or 16 bytes)
  int prefix = 0;
  std::string label;  // IPv4 only; empty for IPv6
};

struct Route {
  int family = 0;
  int dst_len = 0;
  int link_index = 0;  // of the first next hop; 0 when none
  IP gateway;          // empty when the route has no gateway
};

// Every link in the kernel's order.
[[nodiscard]] futils::Result<std::vector<Link>> Links();
// Every address of `family` (AF_UNSPEC: IPv4 first, then IPv6) in the
// kernel's order.
[[nodiscard]] futils::Result<std::vector<Address>> Addresses(int family);
// The routes of the main table of `family` (AF_UNSPEC: IPv4 first).
[[nodiscard]] futils::Result<std::vector<Route>> MainRoutes(int family);

// The link named exactly `name`, or the error "Link not found".
[[nodiscard]] futils::Result<Link> LinkByName(std::string_view name);

// "aa:bb:cc:dd:ee:ff" in lower case; empty for no bytes.
std::string HardwareText(const std::vector<std::uint8_t>& hw);

}  // namespace InterfacesTools::netlink
