// What the installed nginx was built with, and the small side files that
// depend on it: the build-feature map the generators test before emitting a
// directive, the GeoIP2 map, the client-certificate ban maps, and the facts
// of the certificate a site's live server file names. Called by the
// configuration builders, the nginx test and start, and the REST API; no
// state of its own besides the feature state file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "control/classcerts/certinfo.h"
#include "control/nginxtools/modules.h"

namespace nginxtools {

// The state file of the build-feature map (under the root prefix).
inline constexpr std::string_view kConfigureArgsFile = "/etc/zelmar-core/nginx_configure_args.gob";

// The build-feature map: "http_v2_module" -> "OK", "srcache-nginx-module" ->
// "0.33", "openssl" -> "3.0.11", plus the dynamic modules found in
// kModulesDir under their keys (see modules.h). Read from `nginx -V` once and
// kept in kConfigureArgsFile; a stored map of more than 3 entries is
// returned as it is. Empty when the setting EnableNginx is 0 or nginx cannot
// be asked.
std::map<std::string, std::string> ConfigureArguments();

// The GeoIP2 country lookup is usable: the module is built in, the setting
// EnableGeoipUpdate is 1 and the country database exists.
bool IsModuleGeoIP();

// ModSecurity can be on: its module is in nginx (`module_present`), the
// setting NginxHTTPModSecurity is not 0 and the WAF is enabled
// (EnableModSecurityIngix not 0). Elsewhere a "modsecurity off;" line is
// dead text that still makes the tree load the module.
bool ModSecurityCanBeOn(bool module_present);

// Writes <base>/maps.d/00_GeoIP.map, the geoip2 block when IsModuleGeoIP,
// else a comment. `base` is used as given (Root("/etc/nginx") or the staging
// root).
void GeoIPMainConfig(const std::string& base);

// Writes maps.d/0<id>_BanClientCerts.map under the staging root
// ("/etc/nginx-temp/builder") when `staging`, else under "/etc/nginx": the
// map $ssl_client_s_dn -> $deny_client_cert<id>, 1 for the enabled banned
// client names of site `id` (0: the global list). A banned name "*.example"
// gives the line
//   \t"~CN=.*?\.example" 1;
// Names holding a double quote or a control character, or ending in a
// backslash, cannot stand in the quoted pattern: they are logged and skipped.
void BanCertificates(std::int64_t id, bool staging);

// The certificate path of the first active ssl_certificate line of the
// site's live server file "/etc/nginx/reverse.d/0-<id>.conf"; empty when
// there is none.
std::string certificatePath(std::int64_t id);

// The facts of the certificate certificatePath names; without one, a record
// whose Error is "Certificate path not found in <server file>".
classcerts::CertificateInfo CertificateInfo(std::int64_t id);

}  // namespace nginxtools
