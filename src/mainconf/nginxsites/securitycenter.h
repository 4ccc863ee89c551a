// The fixed front of the appliance's security-center console (a local TLS
// service on 127.0.0.1:8080): port 80 sends visitors to HTTPS, port 443
// serves the console with the host's default certificate. It is no site of
// nginx.db: the nginx start writes it straight into the live tree whenever
// the marker file "/etc/zelmar-core/security-center" exists.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/caller.h"

namespace nginxsites {

inline constexpr std::string_view kSecurityCenterPem = "/etc/nginx/ssl/security-center.pem";
inline constexpr std::string_view kSecurityCenterKey = "/etc/nginx/ssl/security-center.key";
inline constexpr std::string_view kSecurityCenterConf = "/etc/nginx/reverse.d/securitycenter.conf";

// Writes the certificate (0644) and key (0600, never readable by others at
// any moment) of the host's default certificate and the server file
// "securitycenter.conf". When the certificate cannot be had, or its files
// cannot be written, an error is logged and the files already there stay
// as they are: a front without its certificate would stop nginx loading.
void SingleSecurityCenter();

// The server file for the host name `fqdn`: the upstream, the port-80
// redirect server and the TLS server with the console location. An empty or
// unusable name gives "proxy_set_header Host $host;" (with a comment when the
// name was refused). Certificate paths are those of the tree under Root().
std::string SecurityCenterConf(std::string_view fqdn,
                               futils::SourceLocation caller = futils::SourceLocation::current());

// NginxService::SingleSecurityCenter <- SingleSecurityCenter. Once at start-up.
void RegisterSecurityCenterHook();

}  // namespace nginxsites
