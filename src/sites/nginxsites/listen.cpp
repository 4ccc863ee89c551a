/*
 * Writes the listen lines of an nginx server block together with the real_ip and http2 lines that
 * depend on them. CurrentListenEnv gathers what does not depend on the site, namely the nginx
 * build, its version and two global settings, and ListenPortsDirective combines this with the
 * site's ports. The overload that takes a ListenEnv asks neither nginx nor the stored parameters,
 * but still looks up interfaces on the host. The probed version is kept for the whole process
 * behind a mutex, keyed by the identity of the binary.
 */
#include "sites/nginxsites/listen.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Params/Params.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"

namespace nginxsites {

using NginxStructs::NginxPorts;
using NginxStructs::NginxSingleMainConf;

namespace {

using NginxStructs::kDefaultSite;
using NginxStructs::kStreamSite;

using futils::Join;

// The "a.b.c" of a version as numbers; missing parts are 0.
std::array<long, 3> VersionParts(std::string_view version) {
  std::array<long, 3> parts{0, 0, 0};
  std::size_t i = 0;
  // "1.25.1" gives {1, 25, 1} and "1.26" gives {1, 26, 0}. Reading ends at the first part that has
  // no digits or no dot after it.
  for (auto& p : parts) {
    long n = 0;
    bool any = false;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      n = n * 10 + (version[i] - '0');
      // The cap keeps a long run of digits from overflowing n.
      if (n > 1000000) n = 1000000;
      any = true;
      ++i;
    }
    if (!any) break;
    p = n;
    if (i >= version.size() || version[i] != '.') break;
    ++i;
  }
  return parts;
}

// The address prefix of a port, or nullopt when the port gets no line.
std::optional<std::string> AddressPrefix(const NginxPorts& port) {
  rplog::Debug("{} Interface:{} Port:{}", futils::GetCalleRuntime(), port.Interface, port.Port);
  // A name of three characters or fewer counts as no interface: the empty prefix makes the port
  // listen on all addresses.
  if (port.Interface.size() <= 3) return std::string();
  if (!ipclass::IsInterfaceExists(port.Interface)) {
    rplog::Warn("{} Interface:{} not exists", futils::GetCalleRuntime(), port.Interface);
    return std::nullopt;
  }
  const std::string address = ipclass::InterfaceToIPv4(port.Interface);
  static const std::array<std::string_view, 6> kUnusable = {"127.0.0.1", "::1",  "0.0.0.0",
                                                            "-",         "!nil", ""};
  bool usable = ipclass::isValidIP(address);
  // A loopback, wildcard or placeholder address drops the port, even where it parses as a valid
  // IP.
  for (auto bad : kUnusable) usable = usable && address != bad;
  if (!usable) {
    rplog::Warn("{} Interface:{} resolv to a wrong IP ADDRESS {}", futils::GetCalleRuntime(),
                port.Interface, address);
    return std::nullopt;
  }
  return address + ":";
}

// The installed nginx as a version probe saw it: the same path, inode and
// time mean the same binary, so its version is not asked again.
struct NginxBinary {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  off_t size = 0;

  bool operator==(const NginxBinary& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
  }
};

std::string ProbeNginxVersion(const std::string& nginx) {
  // nginx prints its version to stderr, hence the redirect.
  const auto run = futils::ExecuteShell(nginx + " -v 2>&1");
  if (!run.ok()) {
    rplog::Error("{} Unable to get -NgInx version {}", futils::GetCalleRuntime(), run.output);
    return "";
  }
  static const re2::RE2 kVersion("nginx version:.*?([0-9.]+)");
  std::size_t start = 0;
  // The last line ends at size(), which moves start to size() + 1 and stops the loop, also for
  // empty output.
  while (start <= run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    const std::string_view line =
        futils::Trim(std::string_view(run.output).substr(start, end - start));
    std::string version;
    // "nginx version: nginx/1.25.3" yields "1.25.3". A match of one character is not taken as a
    // version.
    if (line.size() >= 2 && RE2::PartialMatch(line, kVersion, &version) && version.size() >= 2) {
      return version;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string NginxVersion() {
  const std::string nginx = futils::FindProgram("nginx");
  if (nginx.size() <= 2) return "";
  struct stat st {};
  // Without file data there is no key to compare, so the answer is not kept.
  if (::stat(nginx.c_str(), &st) != 0) return ProbeNginxVersion(nginx);
  const NginxBinary binary{nginx, st.st_dev, st.st_ino, st.st_mtim, st.st_size};
  struct Probed {
    std::mutex mu;
    NginxBinary binary;
    std::string version;
  };
  // Allocated once and not destroyed, so the mutex stays usable while the process exits.
  static auto* probed = new Probed;
  std::lock_guard lock(probed->mu);
  // An empty version is not reused, so a failed probe is tried again on the next call. The lock is
  // held during the probe, and callers arriving meanwhile wait for its result.
  if (!probed->version.empty() && probed->binary == binary) return probed->version;
  probed->version = ProbeNginxVersion(nginx);
  // The file data was read before the probe. If the binary is replaced in between, the next call
  // sees a different key and probes again.
  probed->binary = binary;
  return probed->version;
}

bool Http2Directive(std::string_view version) {
  const auto v = VersionParts(version);
  // Arrays compare part by part: 1.25.0 is below the limit and 1.26.0 above it. An unknown version
  // reads as {0, 0, 0} and gives false.
  return v >= std::array<long, 3>{1, 25, 1};
}

ListenEnv CurrentListenEnv() {
  ListenEnv env;
  env.http2_module = nginxtools::ConfigureArguments().count("http_v2_module") > 0;
  env.http2_directive = Http2Directive(NginxVersion());
  // Just the length is kept; the lines built here need to know whether addresses are set, not
  // which.
  env.real_ip_from = Params::GETinfo("set_real_ip_from", 0).size();
  env.proxy_protocol = futils::StrToInt(Params::GETinfo("NginxProxyProtocol", 0));
  return env;
}

futils::Result<std::string> ListenPortsDirective(const NginxSingleMainConf& site) {
  return ListenPortsDirective(site, CurrentListenEnv());
}

futils::Result<std::string> ListenPortsDirective(const NginxSingleMainConf& site,
                                                 const ListenEnv& env) {
  const std::string tag = futils::GetCalleRuntime();
  const std::vector<NginxPorts> ports = site.ListentPorts.value_or(std::vector<NginxPorts>{});
  if (env.http2_module) {
    rplog::Debug("{} {} http_v2_module is compiled", tag, site.Servicename);
  } else {
    rplog::Warn("{} {} http_v2_module is not compiled", tag, site.Servicename);
  }
  rplog::Debug("{} {} rows", tag, ports.size());

  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("#\t{}: {} rows, Default server:{}", tag, ports.size(), site.IsDefault));

  const std::size_t real_ip_len = env.real_ip_from;
  // Without set_real_ip_from addresses the global switch counts as 0, and that clears
  // proxy_protocol on the ports below.
  const std::int64_t global_pp = real_ip_len != 0 ? env.proxy_protocol : 0;
  // Resets of the site's value stay for the later ports.
  std::int64_t site_pp = site.NginxProxyProtocol;
  std::map<std::string, std::string> real_ip;
  int produced = 0;

  // A copy, because the loop clears flags that must not change in the site record.
  for (NginxPorts port : ports) {
    if (port.Port == 0) continue;
    if (site.Type == kStreamSite) {
      site_pp = 0;
      port.Proxy_protocol = 0;
      port.Http2 = 0;
      port.Ssl = 0;
    }
    if (global_pp == 0) {
      site_pp = 0;
      port.Proxy_protocol = 0;
    }
    // The skipped port is not counted in produced, so a site whose only port is 80 fails below
    // unless it is of the default type.
    if (port.Port == 80 && site.Type != kStreamSite && site.Redirect80To443 == 1) {
      lines.push_back(fmt::format("#\t{} Skipped 80 port (Redirect80To443)", tag));
      continue;
    }
    std::vector<std::string> options;
    if (port.Udp == 1) options.emplace_back("udp");
    // The port's flag alone is not enough: the site must have frontend SSL on and a certificate
    // value of at least three characters.
    const bool ssl = site.IsFrontendSSL && site.Ssl_certificate.size() >= 3 && port.Ssl == 1;
    if (ssl) {
      options.emplace_back("ssl");
      // Below nginx 1.25.1 HTTP/2 exists only as a listen parameter.
      if (port.Http2 == 1 && env.http2_module && !env.http2_directive) {
        options.emplace_back("http2");
      }
    }
    if (site.IsDefault == 1) options.emplace_back("default_server");
    if (site_pp == 1 || port.Proxy_protocol == 1) options.emplace_back("proxy_protocol");
    if (port.Http2 == 1 && !env.http2_module) {
      lines.push_back(fmt::format(
          "#\t{} Port: {} http_v2_module not compiled, turn to 0 http2 option", tag, port.Port));
    }
    // A port without a usable address is left out and not counted, while the other ports are still
    // written.
    const auto prefix = AddressPrefix(port);
    if (!prefix) continue;
    lines.push_back(fmt::format("\tlisten {}{} {};", *prefix, port.Port, Join(options, " ")));
    if (site.Type != kStreamSite) {
      lines.push_back(
          fmt::format("#\tIs Global NginxProxyProtocol={} NginxConfig.NginxProxyProtocol={} "
                      "Config.Proxy_protocol={}  ? {}",
                      global_pp, site_pp, port.Proxy_protocol, tag));
      lines.push_back(fmt::format("#\tNginxLBIpaddr={}bytes {} ", real_ip_len, tag));
      // A value of 1 to 4 bytes still allows proxy_protocol above, but writes no real_ip lines.
      if (real_ip_len > 4) {
        rplog::Debug("{} NginxLBIpaddr={}bytes Enter into Proxy Protocol", tag, real_ip_len);
        if (site_pp == 1 || port.Proxy_protocol == 1) {
          rplog::Debug("{} adding real_ip_header,real_ip_recursive", tag);
          real_ip["real_ip_header"] = "proxy_protocol";
          real_ip["real_ip_recursive"] = "on";
        }
        // The map holds one choice for the whole server, and one port with proxy_protocol decides
        // it. If port 80 without it comes first, X-Forwarded-For is set and a later 443 with it
        // overwrites that; in the other order this test keeps proxy_protocol.
        if (real_ip["real_ip_header"] != "proxy_protocol") {
          rplog::Debug("{} proxy_protocol not set, adding X-Forwarded-For", tag);
          real_ip["real_ip_header"] = "X-Forwarded-For";
          real_ip["real_ip_recursive"] = "on";
        }
      }
    }
    ++produced;
  }

  // A server block without a listen line would fall back to the nginx default port, so this is an
  // error except for the default site.
  if (produced == 0 && site.Type != kDefaultSite) {
    return futils::Fail(
        fmt::format("{} No listen and interfaces ports defined for type:{}", tag, site.Type));
  }
  for (const auto& [name, value] : real_ip) {
    if (!value.empty()) lines.push_back(fmt::format("\t{} {};", name, value));
  }
  if (site.Type != kStreamSite) {
    lines.push_back(fmt::format("#\tIs HTTP2 ? {}", tag));
    lines.push_back(TokenHTTP2(site, env));
  }
  return Join(lines, "\n");
}

std::string TokenHTTP2(const NginxSingleMainConf& site, const ListenEnv& env) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.Type == kStreamSite) return "";
  if (!env.http2_module) return fmt::format("#\t http_v2_module is not compiled {}", tag);
  rplog::Debug("{} {} http_v2_module is compiled", tag, site.Servicename);
  bool on = false;
  if (site.IsFrontendSSL && site.ListentPorts) {
    // One port with both SSL and HTTP/2 turns the directive on, since it applies to the whole
    // server. The ports are read as stored, so one that got no listen line counts too.
    for (const auto& port : *site.ListentPorts) {
      if (port.Port != 0 && port.Ssl == 1 && port.Http2 == 1) on = true;
    }
  }
  // An nginx below 1.25.1 rejects the http2 directive as unknown, so a comment line takes its
  // place.
  if (!env.http2_directive) {
    return fmt::format("#\thttp2 {}; is a listen parameter below nginx 1.25.1", on ? "on" : "off");
  }
  return on ? "\thttp2 on;" : "\thttp2 off;";
}

}  // namespace nginxsites
