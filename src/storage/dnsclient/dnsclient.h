// Asking DNS for the SLA watchdog: one A query over DNS over HTTPS
// (DOHQuery, RFC 8484, optionally in the reversed form of a block list) and
// one plain A query over UDP to a chosen server (QueryDNSA). No state;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "storage/dnsclient/message.h"

namespace dnsclient {

struct DOHQueryParams {
  std::string Domain;  // resolver's host name (HTTP Host); the zone in block-list mode
  std::string Path;    // "/dns-query" when shorter than 2 characters
  std::string IP;      // resolver's address; looked up from Domain when not usable
  std::string Query;   // the name asked for; an address in block-list mode
  bool RBL = false;
  std::int64_t TimeOut = 0;  // seconds for the whole exchange; 5 when 0
  bool Post = false;
};

// The settings naming the public DoH service that is asked by POST and by
// its host name whenever a caller gives its address.
inline constexpr std::string_view kPublicDoHAddressKey = "DoHPublicResolverAddress";
inline constexpr std::string_view kPublicDoHHostKey = "DoHPublicResolverHostName";
inline constexpr std::string_view kPublicDoHAddressDefault = "1.1.1.1";
inline constexpr std::string_view kPublicDoHHostDefault = "cloudflare-dns.com";

// The first A address of the answer; empty, without error, when there is
// none.
[[nodiscard]] futils::Result<std::string> DOHQuery(DOHQueryParams params);

// The packed query of params.Query as unpadded base64url (GET form).
[[nodiscard]] futils::Result<std::string> dOhBuilder(const DOHQueryParams& params);
// The packed query of params.Query (POST body).
[[nodiscard]] futils::Result<std::string> dOhPack(const DOHQueryParams& params);

// The first A address of the answer section. Records before it are printed
// on standard output, one line each ("CNAME record: a. -> b.").
std::string parseDNSAnswer(const Message& message);

// ReverseIP("10.1.2.3") == "3.2.1.10"; empty, with a warning, for texts
// with fewer than four dot-separated parts.
std::string ReverseIP(std::string_view address);

// At least 3 characters and parses as an address.
bool isValidIP(std::string_view text);

// An A query for `name` (for an address and a zone of 4 or more
// characters: <reversed address>.<zone>, "rbl://" dropped from the zone)
// to `server` ("host" or "host:port"; empty: the first name server of
// /etc/resolv.conf). Port 0 is 53, time-out 0 is 5 seconds. SERVFAIL and
// NXDOMAIN give an empty answer, NXDOMAIN "255.255.255.255" when
// `nxdomainIsBroadcast`. `all`: every A address joined with ",";
// otherwise the one owned by the name.
[[nodiscard]] futils::Result<std::string> QueryDNSA(std::string_view name, std::string_view server,
                                                    std::string_view zone, std::int64_t port,
                                                    std::int64_t timeOut, bool all,
                                                    bool nxdomainIsBroadcast);

// The address of the first A record owned by `name` (the owner compared
// without its trailing dot, letter case counting); empty when none.
std::string queryDNSAextractARecords(const Message& message, std::string_view name);
// Every A address of the answer section joined with ",".
std::string queryDNSAextractALLARecords(const Message& message);

// The name servers of /etc/resolv.conf in file order, loopback ones
// (127.0.0.x) left out; empty when the file cannot be read.
std::vector<std::string> dnsFromResolvConf();
// The same for another file.
std::vector<std::string> nameServersIn(const std::string& path);

}  // namespace dnsclient
