// The self-signed certificate wizard: gives a published site a TLS
// certificate without an outside authority. It makes sure the certificate
// store holds an authority named after the site's service name and a server
// certificate for the site's first host name, and binds that certificate to
// the site (parameter ssl_certificate = "SUB:<id>"); it does not rebuild the
// site. Called by the REST API (GET /reverse-proxy/selfsigned/{serviceid})
// in the request's task; no lock of its own.
//
// The site model sits above this area: the daemon fills the hooks below at
// start-up. While they are empty the wizard sees sites without a name or
// host names and cannot bind a certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"
#include "storage/dbpool/dbpool.h"

namespace NginxWizard {

// The part of the site record NginxSingleMainConf the wizard touches: it
// sets ID and Db and reads Servicename and Hosts.
struct NginxSingleMainConf {
  std::int64_t ID = 0;
  dbpool::HandlePtr Db;  // reader handle of nginx.db
  std::string Servicename;
  std::string Hosts;  // "a.example||b.example||old>new"
};

// Single of Configs: the record filled from the site database. Off: the
// record as given.
inline futils::Hook<NginxSingleMainConf(NginxSingleMainConf)> SingleHook{
    "Configs.Single", [](NginxSingleMainConf site) { return site; }};

// GetDomains of ReverseProxyTools: the site's host names. Off: none.
inline futils::Hook<std::vector<std::string>(const NginxSingleMainConf&)> GetDomainsHook{
    "ReverseProxyTools.GetDomains",
    [](const NginxSingleMainConf&) { return std::vector<std::string>{}; }};

// SetInfo of Params(key, value, site id): stores one site parameter. Off:
// the error "site parameters are not available".
inline futils::Hook<futils::Result<>(const std::string&, const std::string&, std::int64_t)>
    SetInfoHook{"Params.SetInfo",
                [](const std::string&, const std::string&, std::int64_t) -> futils::Result<> {
                  return futils::Fail("site parameters are not available");
                }};

// Creates what is missing of the site's authority and server certificate
// and binds the certificate to the site. Errors begin with the caller tag:
// "<tag>: site 12 not found", "<tag>: find sub-certificate failed (2)".
[[nodiscard]] futils::Result<> WizardCreateSelfSigned(std::int64_t siteID);

}  // namespace NginxWizard
