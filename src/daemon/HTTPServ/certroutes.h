// The certificate routes of the web console: give a site a self-signed
// certificate, and read the facts of the certificate that a site's live
// server file uses.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// "/reverse-proxy/selfsigned/{serviceid}" and "/reverse-proxy/certinfo/{siteid}".
void RegisterCertificateRoutes(Router& router);

void reverseProxyCreateSelfSigned(Context& ctx);
void reverseProxyCertificateInfo(Context& ctx);

}  // namespace HTTPServ
