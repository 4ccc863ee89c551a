// Which interfaces and alias labels the host has, read live from the kernel.
// An alias is a text with ":" that does not begin with "Relay:" (eth0:1);
// its link is the part before the first ":".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace InterfacesTools {

// What the kernel says of one alias label and its link; every field empty
// or 0 when the alias is not found.
struct VirtualAliasInfo {
  std::string MACAddress;  // of the link, "aa:bb:..." in lower case
  std::string Interface;   // the link's name
  std::string IPv4;        // the address labelled with the alias
  std::string State;       // "up" or "down"
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t Dropped = 0;  // transmit plus receive drops
};

// True when the text is an alias whose address has at least 3 characters,
// or, for other texts of at least 2 characters, a link of that name.
bool IsInterfaceExists(std::string_view name);

// Every link in the kernel's order, each followed by the labels of its
// addresses that differ from its name: {"lo", "eth0", "eth0:1"}.
std::vector<std::string> AllInterfacesAndAliases();

// The alias's address text, empty when not found (logged at error level).
std::string getVirtualAliasInfo(std::string_view alias);

// The whole record of an alias; logs like getVirtualAliasInfo.
VirtualAliasInfo LookupVirtualAlias(std::string_view alias);

// True for a text with ":" that does not begin with "Relay:".
bool IsAliasName(std::string_view name);

}  // namespace InterfacesTools
