/*
 * Looks up A records by plain UDP DNS and holds the address helpers this needs. QueryDNSA turns
 * its arguments into a query name and a server address, then passes the bytes through PackQuery,
 * ExchangeUDP and Unpack. The response code decides between addresses, an empty string, a
 * broadcast address and an error. Callers must therefore treat an empty success as "no address
 * found".
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/dnsclient/dnsclient.h"
#include "storage/dnsclient/resolver.h"

namespace dnsclient {

// Text under three characters is refused outright, so "::" fails while "::1" passes. The copy
// provides the terminating zero that inet_pton needs.
bool isValidIP(std::string_view text) {
  if (text.size() < 3) return false;
  const std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string ReverseIP(std::string_view address) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = address.find('.', start);
    // For the last part dot is npos; the huge length is cut off at the end of the text.
    parts.push_back(address.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 4) {
    rplog::Warn("Error ReverseIP({}) len of array is not 3", address);
    return {};
  }
  return fmt::format("{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0]);
}

// Keeps the file's order. A file that cannot be opened gives an empty list, and a line without an
// address is skipped.
std::vector<std::string> nameServersIn(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("nameserver")) continue;
    std::istringstream fields(line);
    std::string key, address;
    if (!(fields >> key >> address)) continue;
    if (address.starts_with("127.0.0")) continue;
    out.push_back(address);
  }
  return out;
}

std::vector<std::string> dnsFromResolvConf() { return nameServersIn("/etc/resolv.conf"); }

// Takes the first A record owned by `name` itself, comparing without the owner's final dot. An
// address listed under a CNAME's target has another owner and is passed over.
std::string queryDNSAextractARecords(const Message& message, std::string_view name) {
  for (const Record& r : message.answers) {
    if (r.type != kTypeA) continue;
    std::string_view owner = r.name;
    if (owner.ends_with('.')) owner.remove_suffix(1);
    if (owner == name) return r.address;
  }
  return {};
}

std::string queryDNSAextractALLARecords(const Message& message) {
  std::string out;
  for (const Record& r : message.answers) {
    if (r.type != kTypeA) continue;
    if (!out.empty()) out += ',';
    out += r.address;
  }
  return out;
}

// The server comes from the argument, else from SeamServer, else from the first usable entry in
// resolv.conf. A port inside the server text overrides `port`.
futils::Result<std::string> QueryDNSA(std::string_view name_in, std::string_view server_in,
                                      std::string_view zone_in, std::int64_t port,
                                      std::int64_t timeOut, bool all, bool nxdomainIsBroadcast) {
  if (name_in.empty()) return futils::Fail("no Query sent to this function");
  std::string name(name_in);
  std::string zone(zone_in);
  if (zone.size() > 3) {
    for (std::size_t at; (at = zone.find("rbl://")) != std::string::npos;) zone.erase(at, 6);
    // Only an address is reversed and put under the zone; any other name is asked unchanged.
    if (isValidIP(name)) name = fmt::format("{}.{}", ReverseIP(name), zone);
  }
  std::string server(server_in);
  if (server.empty()) {
    // The seam stands for the system's name servers.
    server = SeamServer();
    if (server.empty()) {
      const std::vector<std::string> servers = dnsFromResolvConf();
      if (!servers.empty()) server = servers.front();
    }
  }
  rplog::Debug("QueryDNS: Performing DNS Query to Domain [{}] Against Server [{}] Type [{}]", name,
               server, "A");
  std::string host = server;
  if (const std::size_t colon = server.find(':'); colon != std::string::npos) {
    host = server.substr(0, colon);
    const std::size_t end = server.find(':', colon + 1);
    port = futils::StrToInt(server.substr(colon + 1, end - colon - 1));
    rplog::Debug("QueryDNS: {} splitted to {} / {}", server, host, port);
  }
  if (port == 0) port = 53;
  const std::string target = fmt::format("{}:{}", host, port);
  rplog::Debug("QueryDNS: resolver {}:{}", host, port);
  rplog::Debug("resolver {}", target);

  // Seconds to milliseconds, with 0 meaning 5 seconds. The host lookup and the exchange each get
  // the whole limit.
  const std::chrono::milliseconds limit(1000 * (timeOut == 0 ? 5 : timeOut));
  std::string address = host;
  if (!isValidIP(address)) {
    auto found = LookupIP(host, std::chrono::steady_clock::now() + limit);
    if (!found) return found.error();
    address = found->front();
  }
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";

  auto query = PackQuery(name);
  if (!query) return query.error();
  auto wire = ExchangeUDP(fmt::format("{}:{}", address, port), *query, limit);
  if (!wire) return wire.error();
  auto message = Unpack(*wire);
  if (!message) return message.error();

  const int code = message->Rcode();
  switch (code) {
    case 0:
      return all ? queryDNSAextractALLARecords(*message) : queryDNSAextractARecords(*message, name);
    // A name that does not exist gives the broadcast address if the caller asked for that;
    // otherwise it ends like a server failure, as an empty success.
    case 3:
      if (nxdomainIsBroadcast) return std::string("255.255.255.255");
      [[fallthrough]];
    case 2:
      rplog::Debug("QueryDNS: Response received Code: {} [{}]", code, RcodeName(code));
      return std::string();
    default:
      return futils::Fail(
          fmt::format("DNS Response Error: from {} {} ({})", target, RcodeName(code), code));
  }
}

}  // namespace dnsclient
