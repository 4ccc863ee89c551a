/*
 * Answers questions about interfaces by reading the kernel through netlink, and combines the
 * answers into one live configuration. Links and addresses are read separately and joined by link
 * index; a second path, the label map built by interfaces(), serves names that are labels rather
 * than links. InterfaceToIPv4 moves between both paths and ends at the loopback address when
 * neither helps. Nothing is kept between calls, so the fields of a live configuration come from
 * successive reads, not from one snapshot.
 */
#include "storage/ipclass/interfaces.h"

#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <strings.h>

#include <memory>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "storage/ipclass/InterfacesTools/netlink.h"
#include "storage/ipclass/addresses.h"

namespace ipclass {

namespace nl = InterfacesTools::netlink;

namespace {

// The sequence number of an address dump: each dump has a socket of its own
// and reads every answer on it, so one fixed number serves; 0 would ask
// libnl to number it.
constexpr std::uint32_t kDumpSeq = 1;

// The IPv4 form is tried first, so mapped loopback addresses count as well.
bool IsLoopback(const IP& ip) {
  if (auto v4 = InterfacesTools::To4(ip)) return (*v4)[0] == 127;
  return ip == *InterfacesTools::ParseIP("::1");
}

// The addresses of one link, in the kernel's order.
futils::Result<std::vector<nl::Address>> LinkAddresses(int index) {
  // Reads the addresses of all links and filters here; a link without addresses gives an empty
  // list, not an error.
  auto all = nl::Addresses(AF_UNSPEC);
  if (!all) return all.error();
  std::vector<nl::Address> out;
  for (auto& a : *all) {
    if (a.link_index == index) out.push_back(std::move(a));
  }
  return out;
}

// Takes eight prefix bits per address byte. For an IPv4 /20 the bytes are ff, ff, then (0xff << 4)
// & 0xff = f0, then 00, giving "fffff000". An IPv6 address yields 32 digits, and both that and
// "<nil>" become empty text in HexToNetmask.
std::string MaskHex(const nl::Address& a) {
  std::string out;
  int bits = a.prefix;
  for (std::size_t i = 0; i < a.ip.size(); ++i, bits -= 8) {
    const unsigned byte = bits >= 8 ? 0xff : bits <= 0 ? 0 : (0xff << (8 - bits)) & 0xff;
    fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  }
  return out.empty() ? "<nil>" : out;
}

// Carries results out of the libnl callback; error stays 0 or holds a negative libnl code.
struct DumpState {
  std::map<std::string, IP> labels;
  int error = 0;
};

// Runs once for each valid message of the dump: NL_OK goes on to the next one, NL_STOP ends the
// reading.
int OnAddress(nl_msg* msg, void* arg) {
  auto* state = static_cast<DumpState*>(arg);
  nlmsghdr* h = nlmsg_hdr(msg);
  if (h->nlmsg_type != RTM_NEWADDR) return NL_OK;
  nlattr* tb[IFA_MAX + 1];
  if (int err = nlmsg_parse(h, sizeof(ifaddrmsg), tb, IFA_MAX, nullptr); err < 0) {
    // NL_STOP is not a failure to the receiving call, so the code has to travel through the state.
    state->error = err;
    return NL_STOP;
  }
  // Entries without a label are passed over, which is the normal case for IPv6 addresses.
  if (tb[IFA_LOCAL] == nullptr || tb[IFA_LABEL] == nullptr) return NL_OK;
  const auto* p = static_cast<const std::uint8_t*>(nla_data(tb[IFA_LOCAL]));
  IP ip(p, p + nla_len(tb[IFA_LOCAL]));
  // The attribute's length counts its closing NUL. Left in, it would become part of the key and a
  // search for "eth0" would miss.
  std::string label(static_cast<const char*>(nla_data(tb[IFA_LABEL])), nla_len(tb[IFA_LABEL]));
  while (!label.empty() && label.back() == '\0') label.pop_back();
  if (!ip.empty() && !label.empty()) state->labels[label] = std::move(ip);
  return NL_OK;
}

}  // namespace

bool IsInterfaceExists(std::string_view name) { return InterfacesTools::IsInterfaceExists(name); }

std::vector<std::string> LocalInterfaces() { return InterfacesTools::AllInterfacesAndAliases(); }

VirtualAliasInfo GetVirtualAliasInfo(std::string_view alias) {
  return InterfacesTools::LookupVirtualAlias(alias);
}

// Sends one dump request and lets OnAddress fill the map while the answers are received. The smart
// pointers free socket and message on every return path.
futils::Result<std::map<std::string, IP>> interfaces(int family) {
  std::unique_ptr<nl_sock, decltype(&nl_socket_free)> sock(nl_socket_alloc(), &nl_socket_free);
  if (!sock) return futils::Fail("cannot allocate a netlink socket");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0)
    return futils::Fail(nl_geterror(err));
  // A dump ends with its own closing message, so no extra acknowledgement is requested.
  nl_socket_disable_auto_ack(sock.get());
  // The request carries kDumpSeq instead of the socket's own counter, so libnl's check would
  // reject the answers as out of sequence.
  nl_socket_disable_seq_check(sock.get());

  std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(
      nlmsg_alloc_simple(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP), &nlmsg_free);
  if (!msg) return futils::Fail("cannot allocate a netlink message");
  nlmsg_hdr(msg.get())->nlmsg_seq = kDumpSeq;
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  if (int err = nlmsg_append(msg.get(), &ifa, sizeof ifa, NLMSG_ALIGNTO); err < 0) {
    return futils::Fail(nl_geterror(err));
  }
  if (int err = nl_send_auto(sock.get(), msg.get()); err < 0) return futils::Fail(nl_geterror(err));

  DumpState state;
  // Must be set before receiving starts; the state it points to outlives the receive call below.
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, OnAddress, &state);
  const int err = nl_recvmsgs_default(sock.get());
  // Checked first, because the receive call can report success after the callback stopped on an
  // error.
  if (state.error < 0) return futils::Fail(nl_geterror(state.error));
  if (err < 0) return futils::Fail(nl_geterror(err));
  // A member of a local object is not moved implicitly, so without std::move the map would be
  // copied.
  return std::move(state.labels);
}

std::string InterfaceToIPv4(std::string_view name, futils::SourceLocation caller) {
  constexpr const char* kLoopback = "127.0.0.1";
  if (name == "default" || name == "lo" || name == "!nil" || name.size() < 2) return kLoopback;
  // A name with a colon is settled by the alias lookup alone and never reaches the link or label
  // searches below.
  if (name.find(':') != std::string_view::npos) {
    std::string ip = GetVirtualAliasInfo(name).IPv4;
    return ip.size() > 3 ? ip : kLoopback;
  }
  const std::string tag = futils::GetCalleRuntime();
  // Falls back on the label map: it also knows labels that are no link name.
  auto from_map = [&](bool after_lookup) -> std::string {
    auto map = interfaces(AF_INET);
    if (!map) {
      rplog::Warn(
          "interfaces(netlink.FAMILY_V4) =>Interface {} not exist err={}, return 127.0.0.1 line {}",
          name, map.error().text(), tag);
      return kLoopback;
    }
    const auto it = map->find(std::string(name));
    if (it == map->end()) {
      if (after_lookup) {
        rplog::Warn("ifis[interfaceName] =>Interface {} not exist, return 127.0.0.1 line {}", name,
                    tag);
      } else {
        rplog::Warn("{}: ifis[interfaceName] =>Interface {} not exist, return 127.0.0.1", tag,
                    name);
      }
      return kLoopback;
    }
    if (after_lookup && it->second.size() != 4 && it->second.size() != 16) {
      rplog::Warn("net.ParseIP() =>Invalid IP {} for Interface {} , return 127.0.0.1 line {}",
                  InterfacesTools::IPString(it->second), name, tag);
      return kLoopback;
    }
    // Before the link lookup a hit returns empty text, meaning "carry on". A label that is no link
    // name then fails in LinkByName, and the second call, with true, returns its address.
    return after_lookup ? InterfacesTools::IPString(it->second) : std::string();
  };

  if (!IsInterfaceExists(name)) {
    rplog::Warn(
        "{} => Interface {} not exist, try netlink {}", tag, name,
        futils::CallerTag(caller.file_name(), caller.function_name(), caller.line()) + ": ");
    // Text here can only be the loopback fallback: the label map failed or does not know the name
    // either.
    std::string r = from_map(false);
    if (!r.empty()) return r;
  }
  auto link = nl::LinkByName(name);
  if (!link) {
    rplog::Warn("InterfaceByName() => Interface {} not exist err={}, try netlink line {}", name,
                link.error().text(), tag);
    return from_map(true);
  }
  auto addrs = LinkAddresses(link->index);
  if (!addrs) {
    rplog::Info("iface.Addrs() => {} try netlink, return 127.0.0.1 line {}", addrs.error().text(),
                tag);
    return from_map(true);
  }
  for (const auto& a : *addrs) {
    if (a.family == AF_INET && !IsLoopback(a.ip)) return InterfacesTools::IPString(a.ip);
  }
  return kLoopback;
}

std::string GetMACAddress(std::string_view name) {
  auto links = nl::Links();
  if (!links) return "";
  for (const auto& l : *links) {
    // Lengths are compared first, since the bounded comparison alone would take "eth1" for the
    // start of "eth10".
    if (l.name.size() != name.size() ||
        ::strncasecmp(l.name.c_str(), std::string(name).c_str(), name.size()) != 0) {
      continue;
    }
    // An all-zero address (loopback) is no hardware address.
    for (auto b : l.hw) {
      if (b != 0) return nl::HardwareText(l.hw);
    }
    return "";
  }
  return "";
}

std::string GetNetmask(std::string_view name) {
  auto link = nl::LinkByName(name);
  if (!link) return "";
  auto addrs = LinkAddresses(link->index);
  if (!addrs || addrs->empty()) return "";
  return MaskHex(addrs->front());
}

std::string GetInterfaceState(std::string_view name) {
  auto link = nl::LinkByName(name);
  if (!link) return "";
  // IFF_UP is the administrative state; an interface without a cable can still be "up".
  return (link->flags & IFF_UP) != 0 ? "up" : "down";
}

bool IsWirelessInterface(std::string_view name) {
  // The kernel's sysfs shows this entry for wireless devices, so its presence decides.
  return futils::FileExists(fmt::format("/sys/class/net/{}/wireless", name));
}

LiveConfig GetLiveConfig(std::string_view name) {
  LiveConfig c;
  c.IPv4 = InterfaceToIPv4(name);
  c.MACAddress = GetMACAddress(name);
  c.Netmask = HexToNetmask(GetNetmask(name));
  c.Gateway = Getgateway(name);
  c.Wireless = IsWirelessInterface(name);
  // Without a usable netmask this fails, and first host, broadcast and last host all stay empty.
  if (auto r = calculateNetworkAndBroadcast(c.IPv4, c.Netmask)) {
    c.FirstHost = r->first;
    c.Broadcast = r->second;
  }
  c.State = GetInterfaceState(name);
  if (auto broadcast = InterfacesTools::ParseIP(c.Broadcast)) {
    if (auto last = decrementIP(*broadcast)) c.LastHost = *last;
  }
  return c;
}

}  // namespace ipclass
