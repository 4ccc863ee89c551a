// Custom error pages of a site: one self-contained HTML page per error
// status in the live "/etc/nginx/templates", and the server-block lines that
// answer each status with its page (one location, the page chosen by the
// status). The site-type builders put Build's
// lines into the server block; the maintenance page calls SaveTemplate with
// its own code.
#pragma once

#include <cstdint>
#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Templates {

// Live directory of the pages, whatever the site's BasePath.
inline constexpr std::string_view kTemplatesDir = "/etc/nginx/templates";

// Writes the page of `status` for the site (the administrator's HTML of the
// parameter "error_page.<status>.<id>", else the console's default page,
// with the console's style sheets inlined) and returns its full path, e.g.
// ".../etc/nginx/templates/error_page.404.12.html". Never fails: missing
// inputs give an empty page, a failed write is ignored.
std::string SaveTemplate(std::int64_t status, const NginxStructs::NginxSingleMainConf& site);

// Writes the pages of every status of TemplatesValidErrorCodes and returns
// the lines that answer each status with its page, e.g. for site 12:
//   \terror_page 404 502 /error_page.12.html;
//   \tlocation = /error_page.12.html {
//   \t\troot /etc/nginx/templates;
//   \t\tallow all;
//   \t\tinternal;
//   \t\ttry_files /error_page.$status.12.html =404;
//   \t\tmodsecurity_rules '...';   (the site's WAF on: the redirect's audit)
//   \t}
// with a line break at the end; empty when the site has no status.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

}  // namespace Templates
