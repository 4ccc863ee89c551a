// The system resolver as the DNS helpers use it, on c-ares: the hosts file
// and the name servers of /etc/resolv.conf, or, when REVERSE_PROXY_DNS_SERVER
// names an address:port, that server alone. Every call makes its own
// channel and ends by its deadline; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace dnsclient {

using Deadline = std::chrono::steady_clock::time_point;

// The PTR names of an address, without their trailing dot.
[[nodiscard]] futils::Result<std::vector<std::string>> LookupAddr(std::string_view address,
                                                                  Deadline deadline);

// Every IPv4 and IPv6 address of a host name, in the resolver's order.
[[nodiscard]] futils::Result<std::vector<std::string>> LookupIP(std::string_view host,
                                                                Deadline deadline);

// The texts of the TXT records of a name, one per record (the record's
// strings joined), in the answer's order.
[[nodiscard]] futils::Result<std::vector<std::string>> LookupTXT(std::string_view name,
                                                                 Deadline deadline);

// The answer of one server to one UDP query: no retry, no TCP, answers of
// any response code passed back. `server` is "address:port" ("[v6]:port").
[[nodiscard]] futils::Result<std::string> ExchangeUDP(const std::string& server,
                                                      const std::string& query,
                                                      std::chrono::milliseconds timeout);

// The test seam's server, empty in production.
std::string SeamServer();

}  // namespace dnsclient
