// The host's own addresses and the bounded reverse lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/dnsclient/resolver.h"
#include "storage/ipclass/InterfacesTools/netlink.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"

namespace ipclass {

namespace nl = InterfacesTools::netlink;

namespace {

// Added to the steady clock at each call, so changes of the wall clock do not stretch or shorten
// the wait.
constexpr auto kReverseLookupWait = std::chrono::seconds(2);

bool IsLoopbackOrUnspecified(const IP& ip) {
  if (auto v4 = InterfacesTools::To4(ip)) {
    return (*v4)[0] == 127 || *v4 == IP{0, 0, 0, 0};
  }
  static const IP kLoopback = *InterfacesTools::ParseIP("::1");
  return ip == kLoopback || ip == IP(16, 0);
}

}  // namespace

// Compares text, not bytes, so the argument must be spelled the way IPString writes it. Failure to
// read the links or addresses also gives false.
bool IsLocalIPAddress(std::string_view address) {
  if (address.size() <= 2) return false;
  auto links = nl::Links();
  if (!links) return false;
  auto addrs = nl::Addresses(AF_UNSPEC);
  for (const auto& l : *links) {
    // The address dump is read once, before the loop, so a failure is logged once per link and the
    // result is false.
    if (!addrs) {
      rplog::Error("{} Error getting addresses: {}", futils::GetCalleRuntime(),
                   addrs.error().text());
      continue;
    }
    for (const auto& a : *addrs) {
      if (a.link_index != l.index) continue;
      const std::string text = InterfacesTools::IPString(a.ip);
      rplog::Debug("{}: Checking IP {} ({})", futils::GetCalleRuntime(),
                   fmt::format("{}/{}", text, a.prefix), text);
      if (text == address) return true;
    }
  }
  return false;
}

std::vector<std::string> AllLocalIPs() {
  const bool ipv6 = sockets::GET_INFO_INT("EnableipV6") != 0;
  std::vector<std::string> out;
  auto links = nl::Links();
  if (!links) return out;
  auto addrs = nl::Addresses(AF_UNSPEC);
  if (!addrs) return out;
  for (const auto& l : *links) {
    for (const auto& a : *addrs) {
      // Addresses come as one list for the whole host; the index ties each to its link, which
      // groups the result by link.
      if (a.link_index != l.index || IsLoopbackOrUnspecified(a.ip)) continue;
      std::string text = InterfacesTools::IPString(a.ip);
      if (!ipv6 && IsIPv6(text)) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<std::string> NetworkGetAllIPs() {
  static const RE2 kLocal(R"(\/[0-9]+\s+host LOCAL)");
  static const RE2 kLeaf(R"(\|--\s+([0-9\.]+))");
  constexpr const char* kPath = "/proc/net/fib_trie";
  std::ifstream in(kPath);
  if (!in.is_open()) {
    std::printf("Error opening file %s: %s\n", kPath, std::strerror(errno));
    return {};
  }
  std::set<std::string> found;
  std::string candidate;
  std::string line;
  while (std::getline(in, line)) {
    std::string leaf;
    if (RE2::PartialMatch(line, kLocal)) {
      if (!candidate.empty()) found.insert(candidate);
      candidate.clear();
    } else if (RE2::PartialMatch(line, kLeaf, &leaf)) {
      // A loopback leaf blanks the candidate, so its "host LOCAL" line adds nothing.
      candidate = (leaf == "127.0.0.0" || leaf == "127.0.0.1") ? "" : leaf;
    }
  }
  // The loop ends on end of file and on a read error alike; after an error the partial list is
  // dropped.
  if (in.bad()) {
    rplog::Error("{} Error reading file {}: {}", futils::GetCalleRuntime(), kPath,
                 std::strerror(errno));
    return {};
  }
  return {found.begin(), found.end()};
}

std::string Gethostbyaddr(std::string_view address) {
  // Only a literal address goes on to the resolver; a host name returns empty at once.
  if (!InterfacesTools::ParseIP(address)) return "";
  // The resolver itself gives up at the deadline: no lookup outlives the call.
  auto names =
      dnsclient::LookupAddr(address, std::chrono::steady_clock::now() + kReverseLookupWait);
  if (!names || names->empty()) return "";
  return names->front();
}

}  // namespace ipclass
