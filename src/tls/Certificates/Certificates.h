// The listen ports of one site and which of them speak TLS, read from the
// stream_ports table of "nginx.db". The one-site build calls IfFrontEndSSL
// once, right after loading the site record, and goes on with the record it
// returns (through sitehooks::IfFrontEndSSL).
#pragma once

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Certificates {

// Appends one NginxPorts per stream_ports row of the site to ListentPorts
// (port 80 is never TLS, 443 always; HTTP/2 needs TLS and turns SPDY off),
// raises CountOfSSLPort per TLS port and sets IsFrontendSSL, cleared again
// when Ssl_certificate has fewer than 3 characters. A null handle opens the
// reader handle of "nginx.db". A failed query gives the record unchanged.
NginxStructs::NginxSingleMainConf IfFrontEndSSL(NginxStructs::DbHandle db,
                                                NginxStructs::NginxSingleMainConf site);

}  // namespace Certificates
