// Facts about the host's network, read live from the kernel on every call:
// interfaces and alias labels, their addresses, the default interface and
// gateway, the live configuration of one interface, the host's own
// addresses and a bounded reverse lookup. Nothing is cached; every function
// may run from any thread. Callers: the site builders (listen and
// proxy_bind lines), the REST listener, the HTTP client's bind address,
// notifications, certificates, the firewall sets and the IP information.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "storage/ipclass/InterfacesTools/addresses.h"
#include "storage/ipclass/InterfacesTools/interfaces.h"

namespace ipclass {

using InterfacesTools::IP;
using InterfacesTools::VirtualAliasInfo;

// One interface of the host's list.
struct Interface {
  int Index = 0;
  std::string Name;
  unsigned Flags = 0;  // IFF_* bits
};

// The live configuration of one interface; texts stay empty when their
// source fails.
struct LiveConfig {
  std::string IPv4;
  std::string MACAddress;
  std::string Netmask;  // dotted
  std::string Gateway;
  bool Wireless = false;
  std::string Broadcast;
  std::string State;  // "up", "down" or empty
  std::string FirstHost;
  std::string LastHost;
};

// An alias (eth0:1) whose label carries an address, or a link of that name.
bool IsInterfaceExists(std::string_view name);
// Links in the kernel's order, each followed by its alias labels.
std::vector<std::string> LocalInterfaces();

// The IPv4 address of an interface or alias label. "127.0.0.1" for
// "default", "lo", "!nil", names shorter than 2 characters, unknown names,
// addresses given as names and interfaces without IPv4. `caller` names the
// call site in the warning about an unknown interface.
std::string InterfaceToIPv4(std::string_view name,
                            futils::SourceLocation caller = futils::SourceLocation::current());

VirtualAliasInfo GetVirtualAliasInfo(std::string_view alias);

// Label -> local address from one rtnetlink address dump of `family`
// (AF_INET is the only one used); for a label on several addresses the
// kernel's last one wins.
[[nodiscard]] futils::Result<std::map<std::string, IP>> interfaces(int family);

LiveConfig GetLiveConfig(std::string_view name);
// Hardware address of the interface named so, without regard to case:
// "52:20:47:e3:10:52"; empty when none.
std::string GetMACAddress(std::string_view name);
// Mask of the interface's first address as hex: "ffffff00"; empty when the
// interface or an address is missing.
std::string GetNetmask(std::string_view name);
// "up", "down", or empty when there is no such interface.
std::string GetInterfaceState(std::string_view name);
bool IsWirelessInterface(std::string_view name);

// Default gateway of the interface, empty when none. Asks rtnetlink first,
// then the output of "ip route show table all", matching the whole
// interface name.
std::string Getgateway(std::string_view name);
// Gateway of the first main-table default route on the interface.
[[nodiscard]] futils::Result<std::string> DefaultGateway(std::string_view name);
// Gateway of the first IPv4 main-table default route of the link. Errors:
// "could not get interface <name>: ...", "could not get routes for
// interface <name>: ...", "default gateway not found for interface <name>".
[[nodiscard]] futils::Result<std::string> getDefaultGateway2(std::string_view name);

// The link of the IPv4 default route; without one, the interface that
// holds the outbound address, else the first usable interface. Empty when
// none is found.
std::string DefaultInterface();
// The local address the kernel picks for traffic to the Internet. A
// datagram connect: no packet leaves the host and it returns at once.
[[nodiscard]] futils::Result<IP> GetOutboundIP();
// Name of the interface holding GetOutboundIP's address; empty on failure.
std::string DetectsInternetOutgoingInterface();
// The first interface holding `ip`; error "no interface found for IP <ip>".
[[nodiscard]] futils::Result<Interface> GetNetworkInterface(const IP& ip);

// True when one of the host's addresses has exactly this text.
bool IsLocalIPAddress(std::string_view address);
// The host's addresses but loopback and unspecified ones, IPv6 only when
// the setting EnableipV6 is on.
std::vector<std::string> AllLocalIPs();
// The local IPv4 addresses of the kernel's routing tables
// ("/proc/net/fib_trie"), each once, loopback left out.
std::vector<std::string> NetworkGetAllIPs();
// First reverse-DNS name of the address (hosts file, then the name
// servers); empty on failure or after 2 seconds, when the lookup ends.
std::string Gethostbyaddr(std::string_view address);

}  // namespace ipclass
