// A site's response headers: the security block of its server block
// (nosniff, frame and XSS options, referrer policy, content security policy,
// Permissions-Policy) and the administrator's own header rules, which its
// proxy location carries. The site writers and the proxy location call
// them through sitehooks::HeadersSecurity and HeadersDirectives; pure, any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorHeaders {

// The security block, one directive a line, headers-more only so that every
// location of the server sends it:
//   "\tmore_set_headers \"X-Content-Type-Options: nosniff\";\n"
//   "#\tPermission Policy Header not enabled for this site"
// for a site with every switch off.
std::string Security(const NginxStructs::NginxSingleMainConf& site);

// "\tmore_set_headers \"Permissions-Policy: camera=(),geolocation=(self)\";" from
// FPermPolicy, or a comment saying why there is none. A feature name outside
// [a-z0-9-] is left out with a comment line and a warning.
std::string headerPermissionsPolicy(const NginxStructs::NginxSingleMainConf& site);

// "#\t<tag>" and a line break, then ProxyHeadersRules.
std::string Directives(const NginxStructs::NginxSingleMainConf& site);

// The comments of the rules that have a description, then their directives
// ("\tadd_header X-Frame-Options\tDENY always;", "\tmore_clear_headers
// 'Server';") and "\tadd_header X-service-id <id>;". A header name that is
// not an HTTP token, or a value nginx cannot take, is left out with a
// comment and a warning.
std::string ProxyHeadersRules(const NginxStructs::NginxSingleMainConf& site);

// A header value as one nginx word: QuotedValue("\"no cache\"") returns
// "no cache" in double quotes, QuotedValue("'nosniff'") returns nosniff,
// QuotedValue("$host") returns $host. Control bytes are dropped.
std::string QuotedValue(std::string_view value);

// Fills sitehooks::HeadersSecurity and sitehooks::HeadersDirectives.
void RegisterHooks();

}  // namespace ConfiguratorHeaders
