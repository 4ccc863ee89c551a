/*
 * Decides whether a REST request may go on, from the caller's address and a shared key.
 * RestRestricts takes the address from the console header or from GetUserIP, reduces it with
 * CleanAddress and admits local callers at once. Other addresses are compared with the configured
 * list, or with the private ranges when that counts as empty, and a match still has to pass
 * RestRestrictsAPIKey. A refusal leaves status 403 and a body in the Context, while an admission
 * leaves the reply untouched for the handler.
 */
#include "daemon/HTTPServ/access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/ipclass/addresses.h"

namespace HTTPServ {
namespace {

// Tried in this order on the unix socket.
constexpr const char* kForwardedHeaders[] = {"Remote-Addr",     "HTTP_X_FORWARDED_FOR",
                                             "HTTP_X_REAL_IP",  "CF-Connecting-IP",
                                             "X-Forwarded-For", "X-Real-IP"};

// Stands in for a list that counts as empty, after the key alone has failed to admit the caller.
constexpr const char* kDefaultNetworks[] = {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
                                            "127.0.0.0/8"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares in constant time, so the reply time tells nothing about how much
// of a guessed key was right; the digests also hide the key's length.
bool SameKey(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // CRYPTO_memcmp needs two buffers of one length, which the digests give for keys of any size.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

void RefuseAddress(Context& ctx) {
  // Built at the first refusal and reused, since the body never varies.
  static const std::string kBody = [] {
    futils::JsonWriter w(2);
    w.BeginObject();
    w.Key("Status");
    w.Bool(false);
    w.Key("Error");
    w.String("Authentication failed");
    w.Key("Info");
    w.String("");
    w.EndObject();
    return w.Take();
  }();
  ctx.status = 403;
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.reply = kBody;
}

void RefuseKey(Context& ctx) {
  ctx.status = 403;
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.reply = "Forbidden";
}

// The network an entry reads as, for the debug line: "10.1.0.0/16" for
// "10.1.2.3/16", "<nil>" when it is no CIDR network.
std::string NetworkText(std::string_view entry) {
  if (!ipclass::isValidCIDR(entry)) return "<nil>";
  const std::size_t slash = entry.find('/');
  auto ip = InterfacesTools::ParseIP(entry.substr(0, slash));
  const int prefix = static_cast<int>(futils::StrToInt(entry.substr(slash + 1)));
  if (!ip) return "<nil>";
  int bits = prefix;
  if (ip->size() == 16) {
    // An IPv4-mapped address is shown as IPv4. Its prefix counts from the start of the 128 bits,
    // so the 96 bits in front are taken off: /112 becomes /16.
    if (auto v4 = InterfacesTools::To4(*ip)) {
      ip = std::move(v4);
      bits = prefix > 96 ? prefix - 96 : 0;
    }
  }
  for (std::size_t i = 0; i < ip->size(); ++i) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    (*ip)[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return InterfacesTools::IPString(*ip) + "/" + std::to_string(bits);
}

// The host's IPv4 addresses but loopback ones; an IPv4-mapped IPv6 address
// counts as IPv4.
std::vector<std::string> HostIPv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and RestRestrictsIsLocal then knows just the two loopback texts.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs reports interfaces without an address as a null pointer.
    if (a->ifa_addr == nullptr) continue;
    InterfacesTools::IP ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      auto v4 = InterfacesTools::To4(InterfacesTools::IP(b, b + 16));
      if (!v4) continue;
      ip = std::move(*v4);
    } else {
      continue;
    }
    if (ip[0] == 127) continue;
    out.push_back(InterfacesTools::IPString(ip));
  }
  ::freeifaddrs(list);
  return out;
}

// The caller's address as written, or "" when the text is no address.
// Only the canonical forms pass (what inet_pton takes, alone or followed by
// ":port", an IPv6 address then in brackets): the URL parser behind the
// host extraction also reads "0177.0.0.1", "127.1" and "127.0.0.1 " as
// 127.0.0.1, which would let a console header pass for a local caller.
std::string CleanAddress(const std::string& ip) {
  if (ip == "127.0.0.1" || ip == "::1") return ip;
  if (ip.empty() || ip == "-" || ip == "!nil" || ip == "0.0.0.0") return "";
  if (InterfacesTools::ParseIP(ip)) return ip;
  std::string host = ipclass::ExtractIPFromIpPort(ip);
  if (!InterfacesTools::ParseIP(host)) return "";
  const std::string written = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!ip.starts_with(written + ":")) return "";
  const std::string_view port = std::string_view(ip).substr(written.size() + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return "";
  }
  return host;
}

}  // namespace

std::map<std::string, std::string> RestParseHeaders(const Context& ctx) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : ctx.headers) out[Lower(futils::Trim(name))] = value;
  return out;
}

std::string GetTokens(const Context& ctx) {
  const auto headers = RestParseHeaders(ctx);
  // The map holds lower-cased names, so the names asked for must be lower case too.
  const auto get = [&](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  std::string token = get("x-auth-token");
  // A shorter token does not end the search: with "ab" here, x-api-key is still read.
  if (token.size() > 2) return token;
  token = get("x-api-key");
  if (token.size() >= 3) return token;
  return "";
}

std::string GetUserIP(const Context& ctx, bool local) {
  if (local && (ctx.peer.empty() || ctx.peer == "127.0.0.1" || ctx.peer == "::1")) {
    return "127.0.0.1";
  }
  // Forwarded headers count on the unix socket alone; an HTTPS client could write them itself, so
  // there the peer decides.
  if (ctx.listener == Listener::kUnix) {
    for (const char* name : kForwardedHeaders) {
      std::string v = ctx.Header(name);
      if (!v.empty()) return v;
    }
  }
  return ctx.peer;
}

std::string GetVisitorIP(const Context& ctx) {
  if (ctx.listener == Listener::kUnix) {
    // GetUserIP would reach this header last, after others that a visitor may have sent.
    std::string real = ctx.Header("X-Real-IP");
    if (!real.empty()) return real;
  }
  return GetUserIP(ctx, false);
}

bool RestRestrictsIsLocal(std::string_view address) {
  if (address == "127.0.0.1" || address == "::1") return true;
  // Compares text with text, so the address must be in canonical form and without a port. The
  // interfaces are queried after the two loopback texts have failed to match.
  for (const std::string& own : HostIPv4()) {
    if (own == address) return true;
  }
  return false;
}

bool RestRestrictsAPIKey(Context& ctx) {
  const std::string key = sockets::GET_INFO_STR("ActiveDirectoryRestShellPass");
  // Without a configured key the matched address is enough, so this function must be called after
  // an address match and not in place of one.
  if (key.empty()) {
    rplog::Debug("RestRestrictsAPIKey: ActiveDirectoryRestShellPass is null, [TRUE]");
    return true;
  }
  if (SameKey(GetTokens(ctx), key)) return true;
  rplog::Debug("RestRestrictsAPIKey: ActiveDirectoryRestShellPass bad password, [FALSE]");
  rplog::Warn("X-Auth-Token bad password");
  RefuseKey(ctx);
  return false;
}

bool isRestrictsAPIKey(const Context& ctx) {
  const std::string key = sockets::GET_INFO_STR("ActiveDirectoryRestShellPass");
  // The opposite answer to RestRestrictsAPIKey: the key is the sole proof here, so with none
  // configured nobody can be admitted by it.
  if (key.empty()) {
    rplog::Debug("RestRestrictsAPIKey: API KEY is null, [FALSE]");
    return false;
  }
  if (SameKey(GetTokens(ctx), key)) return true;
  rplog::Debug("{}: BAD KEY", futils::GetCalleRuntime());
  return false;
}

bool RestRestricts(Context& ctx) {
  const std::string tag = futils::GetCalleRuntime();
  std::string caller;
  // On HTTPS the console header is ignored, as any client could claim a local address with it. On
  // the unix socket its presence counts, not its value: text that is no address becomes "" and is
  // not local, instead of falling back to the loopback shortcut of GetUserIP.
  if (ctx.listener == Listener::kUnix && ctx.HasHeader("X-ViaConsole")) {
    caller = ctx.Header("X-ViaConsole");
  } else {
    caller = GetUserIP(ctx, true);
  }
  const std::string ip = CleanAddress(caller);
  if (RestRestrictsIsLocal(ip)) return true;
  rplog::Info("{} [{}]", tag, ip);

  std::vector<std::string> allowed;
  const std::string list = sockets::GET_INFO_STR("ActiveDirectoryRestRestrict");
  // "8.8.8" has 5 characters and so counts as no list.
  if (list.size() > 5) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = list.find('\n', start);
      // Blank lines are kept as empty entries, and the piece after the last newline is taken too,
      // so a list that gets this far yields at least one entry.
      allowed.push_back(list.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  rplog::Debug("[{}]: RestRestricts: Authorized clients = {} items", ip, allowed.size());
  if (allowed.empty()) {
    if (isRestrictsAPIKey(ctx)) return true;
    allowed.assign(std::begin(kDefaultNetworks), std::end(kDefaultNetworks));
  }

  for (const std::string& entry : allowed) {
    rplog::Debug("[{}]: Checking Allowed IP: {} -> {}", ip, entry, NetworkText(entry));
    // The first matching entry settles the answer, even when the key is then refused. A network is
    // tested as written, so a blank in front spoils it, while a single address is trimmed. The
    // check for an empty ip keeps a blank line from matching a caller without a usable address.
    if (ipclass::isValidCIDR(entry)) {
      if (ipclass::IsIPInCIDR(ip, entry)) return RestRestrictsAPIKey(ctx);
    } else if (!ip.empty() && futils::Trim(entry) == ip) {
      return RestRestrictsAPIKey(ctx);
    }
    rplog::Debug("RestRestricts: {} != [{}] [FALSE]", entry, ip);
  }
  rplog::Warn("{} Address [{}/{}] is not allowed", tag, GetUserIP(ctx, true), ip);
  RefuseAddress(ctx);
  return false;
}

}  // namespace HTTPServ
