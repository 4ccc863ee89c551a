// The listen block that opens every server block of a site: one listen line
// per usable port, the real-IP lines of the proxy protocol and the site-wide
// HTTP/2 line. The one-site build computes it once (under the site's lock)
// and keeps it in the record's Listen_port_directive; the server-block head
// and the site writers insert it unchanged. Also the installed nginx
// version, which decides how HTTP/2 is switched on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// The version of the installed nginx ("1.22.1"), from "nginx -v"; empty
// when nginx cannot be found or run. Asked once per binary: again only when
// the program found has another path, inode, time or size.
std::string NginxVersion();

// True from nginx 1.25.1 on, where HTTP/2 is the "http2 on;" directive;
// below it (and for an unknown version) HTTP/2 is a listen parameter.
// Http2Directive("1.25.1") is true, Http2Directive("1.22.1") false.
bool Http2Directive(std::string_view version);

// What the listen block depends on besides the site record.
struct ListenEnv {
  bool http2_module = false;        // "http_v2_module" among the build features
  bool http2_directive = false;     // Http2Directive(NginxVersion())
  std::size_t real_ip_from = 0;     // bytes of the global "set_real_ip_from"
  std::int64_t proxy_protocol = 0;  // global "NginxProxyProtocol"
};

// Reads the build features, the nginx version and the two global parameters.
ListenEnv CurrentListenEnv();

// The listen block (lines joined with "\n", no trailing line break), or the
// error "<tag> No listen and interfaces ports defined for type:<type>" when
// no port gives a listen line and the site is not the default site (14).
[[nodiscard]] futils::Result<std::string> ListenPortsDirective(
    const NginxStructs::NginxSingleMainConf& site);
[[nodiscard]] futils::Result<std::string> ListenPortsDirective(
    const NginxStructs::NginxSingleMainConf& site, const ListenEnv& env);

// The site's HTTP/2 line: "\thttp2 on;" / "\thttp2 off;" from nginx 1.25.1,
// a comment in their place below it; empty for a stream site (type 5).
std::string TokenHTTP2(const NginxStructs::NginxSingleMainConf& site, const ListenEnv& env);

}  // namespace nginxsites
