// Small per-site text generators of the main configuration package that the
// server-block head and some site writers use: the outgoing address
// binding, the port-80 server that sends visitors to HTTPS and the
// site-wide redirect rule. Pure text from a copy of the site record; the
// site model reaches them through the hooks of sites/sitehooks/head.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace GlobalConfigs {

// Comment lines and the proxy_bind line towards the backends:
// OutGoingInterface "" with OutGoingTransparent 1 gives
// "\tproxy_bind $remote_addr transparent;".
std::string Bind(const NginxStructs::NginxSingleMainConf& site);

// The listen lines of the site's port-80 entries ("\tlisten 80;"), or a
// comment and a plain "listen 80" when none is usable.
std::string ListenPortForceHttp(const NginxStructs::NginxSingleMainConf& site);

// ServerNamesAll, or the error "<tag> No ServerNames" when it is empty.
[[nodiscard]] futils::Result<std::string> Redirect80To443ServerNames(
    const NginxStructs::NginxSingleMainConf& site);

// The site-wide redirect rule (RedirectQueries) as nginx lines:
// "80,8080=https:443" gives one "if ($server_port = ...)" block per port,
// each returning 302 to https://$host$request_uri. Errors:
// "No  redirect queries (<rule>)" for a rule shorter than 2 characters,
// "No NginxConfig.RedirectQueries==0 ()" for a port list with an unusable target.
[[nodiscard]] futils::Result<std::string> RedirectUri(
    const NginxStructs::NginxSingleMainConf& site);

// One "\treturn 302 ...;" line for a target, or "" when it cannot be used:
// parseRedirectsUri("www.example.com") == "\treturn 302 $scheme://www.example.com/$request_uri;".
std::string parseRedirectsUri(std::string_view target);

// The positive port numbers of a comma list: stringToPortsList("80,x,8080") == {80, 8080}.
std::vector<std::int64_t> stringToPortsList(std::string_view text);

}  // namespace GlobalConfigs
