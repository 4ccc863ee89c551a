// The Content-Security-Policy header of a site, from the policy rules the web
// console stores (base64 of a serialized array of {type, value, enable}),
// with the administrator's report-only policy before it when asked. The
// security headers of a site and the "nginx-dump-csp" action call Build;
// pure, any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorCSP {

// Zero, one or two lines: empty when no directive keeps a source, else
//   "\tmore_set_headers \"Content-Security-Policy script-src 'self' cdn.example\";"
// preceded by "\tmore_set_headers \"Content-Security-Policy-Report-Only: <text>\";"
// when EnableCSPTests is 1 and CSPTestContent is longer than 5 bytes. A
// directive name outside [a-z-] is left out with a comment and a warning; a
// source holding " \ ; , $ or a control byte is dropped with a debug line.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

}  // namespace ConfiguratorCSP
