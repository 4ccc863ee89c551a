#include "storage/ipclass/InterfacesTools/interfaces.h"

#include <net/if.h>
#include <sys/socket.h>

#include <unordered_map>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/ipclass/InterfacesTools/netlink.h"

namespace InterfacesTools {

bool IsAliasName(std::string_view name) {
  return name.find(':') != std::string_view::npos && !name.starts_with("Relay:");
}

VirtualAliasInfo LookupVirtualAlias(std::string_view alias) {
  if (!IsAliasName(alias)) return {};
  const std::string_view link_name = alias.substr(0, alias.find(':'));
  auto link = netlink::LinkByName(link_name);
  if (!link) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), alias, link.error().text());
    return {};
  }
  auto addrs = netlink::Addresses(AF_UNSPEC);
  if (!addrs) {
    rplog::Error("{} {} Could not list addresses for interface {}: {}", futils::GetCalleRuntime(),
                 alias, link_name, addrs.error().text());
    return {};
  }
  for (const auto& a : *addrs) {
    if (a.link_index != link->index || a.label != alias) continue;
    VirtualAliasInfo info;
    info.MACAddress = netlink::HardwareText(link->hw);
    info.Interface = link->name;
    info.IPv4 = IPString(a.ip);
    info.State = (link->flags & IFF_UP) != 0 ? "up" : "down";
    info.TxBytes = link->tx_bytes;
    info.RxBytes = link->rx_bytes;
    info.Dropped = link->tx_dropped + link->rx_dropped;
    return info;
  }
  rplog::Error("{} Alias {} not found on interface {}", futils::GetCalleRuntime(), alias,
               link_name);
  return {};
}

std::string getVirtualAliasInfo(std::string_view alias) { return LookupVirtualAlias(alias).IPv4; }

bool IsInterfaceExists(std::string_view name) {
  if (IsAliasName(name)) return getVirtualAliasInfo(name).size() >= 3;
  if (name.size() < 2) return false;
  return netlink::LinkByName(name).has_value();
}

std::vector<std::string> AllInterfacesAndAliases() {
  auto links = netlink::Links();
  if (!links) return {};
  // One address dump for all links; when it fails every link stands alone.
  std::unordered_map<int, std::vector<std::string>> labels;
  if (auto addrs = netlink::Addresses(AF_UNSPEC)) {
    for (auto& a : *addrs) {
      if (!a.label.empty()) labels[a.link_index].push_back(std::move(a.label));
    }
  }
  std::vector<std::string> out;
  for (const auto& l : *links) {
    out.push_back(l.name);
    const auto it = labels.find(l.index);
    if (it == labels.end()) continue;
    for (const auto& label : it->second) {
      if (label != l.name) out.push_back(label);
    }
  }
  return out;
}

}  // namespace InterfacesTools
