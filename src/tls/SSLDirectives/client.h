// The client-certificate check of a site, inside SSLDirectives.
#pragma once

#include <cstdint>
#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace SSLDirectives {

// The check's lines: the authority file written, the ban maps rewritten,
// the 444 rules and the verify directives; on any failure the loading line
// and one comment line.
std::string ClientCertificate(const NginxStructs::NginxSingleMainConf& site);

// The PEM text of row `id` of nginx_servers_certs; empty when missing.
std::string ClientAuthority(std::int64_t id);

// The directory of the authority file: "<n>" for the plain-number form,
// "CC_<n>" for the store form, under the certificates directory.
std::string ClientAuthorityDir(std::int64_t n, bool store_form);

}  // namespace SSLDirectives
