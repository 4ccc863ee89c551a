// The appliance's trusted networks, read from the table networks_infos of
// "interfaces.db" (another program's database, read only). The web-server
// firewall allows them.
#pragma once

#include <set>
#include <string>

namespace MyNets {

// The networks of trusted, enabled rows, "/255.255.255.0" written "/24";
// rows that are no address, network or range (or "0.0.0.0/0.0.0.0") are
// left out. With no row at all, the three private IPv4 networks. An
// unreadable database gives none.
std::set<std::string> TrustedNets();

}  // namespace MyNets
