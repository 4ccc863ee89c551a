// The TLS section of a site's server block: certificate lines, session,
// protocol and cipher settings, stapling, HSTS and, when asked for, the
// client-certificate check with its ban maps. The server-block head and the
// site writers place it in every server block that listens with TLS.
#pragma once

#include <string>
#include <string_view>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace SSLDirectives {

inline constexpr std::string_view kDefaultProtocols = "TLSv1.2 TLSv1.3";
inline constexpr std::string_view kDefaultCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256";

// The section, lines joined by "\n" without a final newline; never an
// error: problems are comment lines. Writes the certificate files (through
// nginxcert), and for a client-certificate check the authority file and the
// ban maps of the site and of id 0 into the tree TempBuilder selects.
// Without a certificate name: "#\t<tag>: No certificate returned [<name>]".
// Without TLS ports (and Use443Port unset): the "stamped" comment and
// "#\t<tag>: No ports using SSL!".
std::string Build(NginxStructs::NginxSingleMainConf site);

// Fills the site-model hooks with this subsystem's functions: the TLS
// section, the ACME location and the listen-port reader. Once at start-up.
void RegisterHooks();

}  // namespace SSLDirectives
