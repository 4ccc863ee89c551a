#include "storage/ipclass/InterfacesTools/netlink.h"

#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <memory>

namespace InterfacesTools::netlink {

namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

futils::Error NlError(int err) { return futils::Fail(nl_geterror(err < 0 ? -err : err)); }

futils::Result<Sock> Connect() {
  Sock sock(nl_socket_alloc());
  if (!sock) return futils::Fail("cannot allocate a netlink socket");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return NlError(err);
  return sock;
}

IP AddrBytes(nl_addr* a) {
  if (a == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(a));
  return IP(p, p + nl_addr_get_len(a));
}

template <typename Fn>
void ForEach(nl_cache* cache, Fn&& fn) {
  for (nl_object* o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) fn(o);
}

}  // namespace

futils::Result<std::vector<Link>> Links() {
  auto sock = Connect();
  if (!sock) return sock.error();
  nl_cache* raw = nullptr;
  if (int err = rtnl_link_alloc_cache(sock->get(), AF_UNSPEC, &raw); err < 0) return NlError(err);
  Cache cache(raw);
  std::vector<Link> links;
  ForEach(raw, [&](nl_object* o) {
    auto* l = reinterpret_cast<rtnl_link*>(o);
    Link link;
    link.index = rtnl_link_get_ifindex(l);
    if (const char* n = rtnl_link_get_name(l)) link.name = n;
    link.flags = rtnl_link_get_flags(l);
    link.hw = AddrBytes(rtnl_link_get_addr(l));
    link.tx_bytes = rtnl_link_get_stat(l, RTNL_LINK_TX_BYTES);
    link.rx_bytes = rtnl_link_get_stat(l, RTNL_LINK_RX_BYTES);
    link.tx_dropped = rtnl_link_get_stat(l, RTNL_LINK_TX_DROPPED);
    link.rx_dropped = rtnl_link_get_stat(l, RTNL_LINK_RX_DROPPED);
    links.push_back(std::move(link));
  });
  return links;
}

futils::Result<std::vector<Address>> Addresses(int family) {
  auto sock = Connect();
  if (!sock) return sock.error();
  nl_cache* raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(sock->get(), &raw); err < 0) return NlError(err);
  Cache cache(raw);
  std::vector<Address> out;
  ForEach(raw, [&](nl_object* o) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    const int fam = rtnl_addr_get_family(a);
    if (family != AF_UNSPEC && fam != family) return;
    if (fam != AF_INET && fam != AF_INET6) return;
    Address addr;
    addr.link_index = rtnl_addr_get_ifindex(a);
    addr.family = fam;
    addr.ip = AddrBytes(rtnl_addr_get_local(a));
    addr.prefix = rtnl_addr_get_prefixlen(a);
    if (const char* label = rtnl_addr_get_label(a)) addr.label = label;
    if (addr.ip.size() == 4 || addr.ip.size() == 16) out.push_back(std::move(addr));
  });
  return out;
}

futils::Result<std::vector<Route>> MainRoutes(int family) {
  auto sock = Connect();
  if (!sock) return sock.error();
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock->get(), family, 0, &raw); err < 0) return NlError(err);
  Cache cache(raw);
  std::vector<Route> out;
  // The dump comes in family order already when all families are asked for,
  // but keep IPv4 first whatever the kernel does.
  for (int pass : {AF_INET, AF_INET6}) {
    if (family != AF_UNSPEC && family != pass) continue;
    ForEach(raw, [&](nl_object* o) {
      auto* r = reinterpret_cast<rtnl_route*>(o);
      if (rtnl_route_get_family(r) != pass || rtnl_route_get_table(r) != RT_TABLE_MAIN) return;
      Route route;
      route.family = pass;
      nl_addr* dst = rtnl_route_get_dst(r);
      route.dst_len = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
      if (rtnl_route_get_nnexthops(r) > 0) {
        rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
        route.link_index = rtnl_route_nh_get_ifindex(nh);
        route.gateway = AddrBytes(rtnl_route_nh_get_gateway(nh));
      }
      out.push_back(std::move(route));
    });
  }
  return out;
}

futils::Result<Link> LinkByName(std::string_view name) {
  auto links = Links();
  if (!links) return links.error();
  for (auto& l : *links) {
    if (l.name == name) return std::move(l);
  }
  return futils::Fail("Link not found");
}

std::string HardwareText(const std::vector<std::uint8_t>& hw) {
  std::string out;
  for (std::size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out += ':';
    fmt::format_to(std::back_inserter(out), "{:02x}", hw[i]);
  }
  return out;
}

}  // namespace InterfacesTools::netlink
