// Default routes, gateways and the interface that carries outbound traffic.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/ipclass/InterfacesTools/netlink.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"

namespace ipclass {

namespace nl = InterfacesTools::netlink;

namespace {

// Any Internet address will do: a datagram connect only asks the kernel
// for a route and a source address.
constexpr const char* kOutboundProbe = "8.8.8.8";
// Nothing is sent to this port. connect needs an address and port to choose a route, and the error
// texts show them.
constexpr int kOutboundPort = 443;
constexpr int kOutboundTimeoutMs = 2000;

// The pieces are views into the caller's text, so they must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The gateway of "default via <gw> ... dev <name> ..." lines of
// "ip route show table all"; the device must be the whole name.
std::string GatewayFromIpRoute(std::string_view output, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = futils::Trim(output.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("default via")) continue;
    const auto fields = Fields(line);
    // Stops one field early, because "dev" as the last word has no name after it.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "dev" && fields[i + 1] == name) return fields.size() > 2 ? std::string(fields[2]) : "";
    }
  }
  return "";
}

// An index without a link gives an empty name, which callers treat as no interface.
std::string LinkName(const std::vector<nl::Link>& links, int index) {
  for (const auto& l : links) {
    if (l.index == index) return l.name;
  }
  return "";
}

}  // namespace

// Looks only at IPv4 routes of the main table and takes the first match in the order the kernel
// lists them. An unknown interface and an interface without a default route fail with different
// texts.
futils::Result<std::string> getDefaultGateway2(std::string_view name) {
  auto link = nl::LinkByName(name);
  if (!link) {
    return futils::Wrap(fmt::format("could not get interface {}: {}", name, link.error().text()),
                        link.error());
  }
  auto routes = nl::MainRoutes(AF_INET);
  if (!routes) {
    return futils::Wrap(
        fmt::format("could not get routes for interface {}: {}", name, routes.error().text()),
        routes.error());
  }
  for (const auto& r : *routes) {
    // A default route without a gateway (a point-to-point link) has none to give.
    if (r.link_index == link->index && r.dst_len == 0 && !r.gateway.empty()) {
      return InterfacesTools::IPString(r.gateway);
    }
  }
  return futils::Fail(fmt::format("default gateway not found for interface {}", name));
}

// Asks for both address families, so the answer can be an IPv6 gateway. All links are fetched once
// and the names looked up in that list, which saves a kernel query per route.
futils::Result<std::string> DefaultGateway(std::string_view name) {
  auto routes = nl::MainRoutes(AF_UNSPEC);
  if (!routes) return routes.error();
  auto links = nl::Links();
  if (!links) return links.error();
  for (const auto& r : *routes) {
    // A prefix length of 0 marks a default route. Routes that name no link or no gateway cannot
    // answer the question.
    if (r.dst_len != 0 || r.link_index <= 0 || r.gateway.empty()) continue;
    if (LinkName(*links, r.link_index) == name) return InterfacesTools::IPString(r.gateway);
  }
  // Repeats the search for IPv4 only. When that finds nothing either, its error names the
  // interface.
  return getDefaultGateway2(name);
}

// Tries the main table first and starts the ip program only when that fails, since its output
// covers the other tables too. Any failure ends in an empty text, so callers cannot tell an
// unknown interface from one without a gateway.
std::string Getgateway(std::string_view name) {
  if (auto gw = DefaultGateway(name)) return *gw;
  const std::string ip = futils::FindProgram("ip");
  if (ip.empty()) return "";
  const auto run = futils::ExecuteShell(fmt::format("{} route show table all", ip));
  if (!run.ok()) return "";
  return GatewayFromIpRoute(run.output, name);
}

// Goes from the strongest evidence to the weakest: the first IPv4 default route, then the
// interface the kernel would use for outbound traffic, then the first local interface that looks
// usable.
std::string DefaultInterface() {
  auto routes = nl::MainRoutes(AF_INET);
  if (!routes) return "";
  for (const auto& r : *routes) {
    if (r.dst_len != 0) continue;
    auto links = nl::Links();
    // The first default route settles the answer, even if its link cannot be named. Neither link
    // state nor carrier is checked here.
    return links ? LinkName(*links, r.link_index) : "";
  }
  if (std::string name = DetectsInternetOutgoingInterface(); !name.empty()) return name;
  for (const auto& name : LocalInterfaces()) {
    if (name == "lo") continue;
    const LiveConfig c = GetLiveConfig(name);
    if (c.State != "down" && !c.IPv4.starts_with("127.0") && isValidIP(c.IPv4)) return name;
  }
  return "";
}

futils::Result<IP> GetOutboundIP() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return futils::Fail(fmt::format("socket: {}", std::strerror(errno)));
  // Closes the socket on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kOutboundPort);
  ::inet_pton(AF_INET, kOutboundProbe, &dst.sin_addr);
  const std::string target = fmt::format("{}:{}", kOutboundProbe, kOutboundPort);
  // With no matching route the connect fails at once, and the kernel's reason, such as "Network is
  // unreachable", goes into the error text.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    if (errno != EINPROGRESS) {
      return futils::Fail(fmt::format("dial udp {}: connect: {}", target, std::strerror(errno)));
    }
    // Datagram connects finish at once on Linux; bound the wait all the same.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kOutboundTimeoutMs) <= 0) {
      return futils::Fail(fmt::format("dial udp {}: i/o timeout", target));
    }
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return futils::Fail(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(&local.sin_addr);
  return IP(b, b + 4);
}

futils::Result<Interface> GetNetworkInterface(const IP& ip) {
  auto links = nl::Links();
  if (!links) return links.error();
  auto addrs = nl::Addresses(AF_UNSPEC);
  if (!addrs) return addrs.error();
  // Brings an IPv4 address held in a longer form down to four bytes, so that it can equal the
  // kernel's entry. Where To4 gives nothing, the address is compared as it is.
  const auto want = InterfacesTools::To4(ip).value_or(ip);
  for (const auto& l : *links) {
    for (const auto& a : *addrs) {
      // Links form the outer loop, so if two links hold the same address, the one listed first
      // wins.
      if (a.link_index == l.index && a.ip == want) return Interface{l.index, l.name, l.flags};
    }
  }
  return futils::Fail(fmt::format("no interface found for IP {}", InterfacesTools::IPString(ip)));
}

std::string DetectsInternetOutgoingInterface() {
  auto ip = GetOutboundIP();
  if (!ip) {
    // A host without a route ends here, so this is logged for debugging only. The failure below is
    // an error, because the kernel has just named that address as a local source.
    rplog::Debug("{} Failed to get outbound IP {}", futils::GetCalleRuntime(), ip.error().text());
    return "";
  }
  auto iface = GetNetworkInterface(*ip);
  if (!iface) {
    rplog::Error("{} Failed to get network interface: {}", futils::GetCalleRuntime(),
                 iface.error().text());
    return "";
  }
  return iface->Name;
}

}  // namespace ipclass
