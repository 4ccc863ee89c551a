/*
 * Reads facts about the host from /proc, getloadavg and the C library's interface calls, and turns
 * them into numbers or text for display. Nothing is cached, so a query reads the system anew, and
 * the functions share no state. TotalMemorymb leaves its rounding to BytesToMiB. LoadAvg5min and
 * InterfacesReport both go through ReadLoad, but where the first logs a failed read, the report
 * just leaves its load line out.
 */
#include "core/zelmarsys/zelmarsys.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/log/log.h"

namespace zelmarsys {

namespace {

// The three load averages, or nothing when they cannot be read.
bool ReadLoad(double (&loads)[3]) { return ::getloadavg(loads, 3) == 3; }

}  // namespace

double BytesToMiB(std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / 1048576.0;
  // 3221230592 bytes are about 3072.0049 MiB: times 100 that is 307200.49, which rounds to 307200
  // and gives back 3072.
  return std::round(mib * 100.0) / 100.0;
}

double TotalMemorymb() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    unsigned long long kib = 0;
    // The blank in the format skips the padding before the number. The kernel counts here in units
    // of 1024 bytes, hence the factor.
    if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) return BytesToMiB(kib * 1024);
  }
  return 0;
}

std::string KernelVersion() {
  std::ifstream in("/proc/version");
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // Split at every single blank: empty fields count.
  std::size_t start = 0;
  // In "Linux version 6.1.0 (..." the first two rounds move `start` past "Linux" and "version",
  // and the third returns "6.1.0". Without a third blank the rest of the text is returned.
  for (int field = 0; field < 3; ++field) {
    const auto blank = text.find(' ', start);
    if (field == 2)
      return text.substr(start, blank == std::string::npos ? text.npos : blank - start);
    if (blank == std::string::npos) return "";
    start = blank + 1;
  }
  return "";
}

double LoadAvg5min() {
  double loads[3];
  if (!ReadLoad(loads)) {
    rplog::Error("{} Unable to get the current machine load: {}", futils::GetCalleRuntime(),
                 "open /proc/loadavg: " + std::string(std::strerror(errno)));
    return 0;
  }
  return loads[1];
}

std::string InterfacesReport() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return "";
  std::vector<std::pair<unsigned, std::string>> interfaces;
  for (auto* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    // The name is copied because the array is freed before the report is built.
    interfaces.emplace_back(n->if_index, n->if_name);
  }
  ::if_freenameindex(names);

  // Addresses per interface, IPv4 before IPv6 as the kernel lists them.
  std::map<std::string, std::vector<std::string>> v4, v6;
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) == 0) {
    for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      // getifaddrs leaves ifa_addr null for an interface without an address.
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      std::string name = a->ifa_name;
      // An IPv4 alias label ("eth0:1") belongs to its interface.
      if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
      char text[INET6_ADDRSTRLEN] = {0};
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof(text));
        v4[name].push_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                    sizeof(text));
        v6[name].push_back(text);
      }
    }
    ::freeifaddrs(addrs);
  }

  std::vector<std::string> lines;
  double loads[3];
  if (ReadLoad(loads)) {
    lines.push_back(
        fmt::format("Current Load: {}  {} (5Min) {} (15Mins)", loads[0], loads[1], loads[2]));
  }
  lines.push_back("------ Your server Network:");
  for (const auto& [index, name] : interfaces) {
    // An interface without addresses gets two empty lists from operator[] and so no line.
    for (const auto* list : {&v4[name], &v6[name]}) {
      for (const std::string& addr : *list) {
        if (addr.rfind("127.0.", 0) == 0) continue;
        lines.push_back(fmt::format("\t{} - {}", name, addr));
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace zelmarsys
