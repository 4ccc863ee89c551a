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
#include "sites/nginxsites/sidefiles.h"

namespace Templates {

// Live directory of the pages, whatever the site's BasePath.
inline constexpr std::string_view kTemplatesDir = "/etc/nginx/templates";

// The page of `status` for the site (the administrator's HTML of the
// parameter "error_page.<status>.<id>", else the console's default page,
// with the console's style sheets inlined), for the writer:
// "/etc/nginx/templates/error_page.404.12.html", written only when changed.
// Missing inputs give an empty page.
nginxsites::NamedText TemplatePage(std::int64_t status,
                                   const NginxStructs::NginxSingleMainConf& site);

// Writes TemplatePage and returns the page's full path, e.g.
// ".../etc/nginx/templates/error_page.404.12.html". A failed write is
// logged.
std::string SaveTemplate(std::int64_t status, const NginxStructs::NginxSingleMainConf& site);

// The pages of every status of TemplatesValidErrorCodes, for the writer, and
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
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

}  // namespace Templates
