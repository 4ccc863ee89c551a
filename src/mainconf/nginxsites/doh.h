// The DNS-over-HTTPS site (type 15): an http server block whose
// "/dns-query" goes to the loop upstream dohloop<id>, and a stream server on
// 127.0.0.223 that turns those HTTP requests into DNS queries for the
// site's DNS servers through the njs filter of "dns.js". Called by the
// one-site build (registered for type 15) and, for "00-js.conf", by the
// main configuration through GlobalConfigs::DNSJsPlugin.
#pragma once

#include <cstdint>
#include <string>

#include "core/futils/result.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// The njs module the stream servers import (under the root prefix).
inline constexpr std::string_view kDnsJsModule = "/usr/share/nginx/njs.d/dns/dns.js";

// The loop port of a site: 7 -> 10007, 42 -> 20042, 999 -> 30999,
// 1000 -> 1000. Fails with "DoH loop port out of range" above 65535.
[[nodiscard]] futils::Result<std::int64_t> DohLoopPort(std::int64_t id);

// The site writer: staging flag, record -> the outcome of the build.
BuildResult ReverseDOH(bool staging, NginxStructs::NginxSingleMainConf site);

// Writes the site's stream server "0-<id>.conf" into the mode's upstream.d.
void dohBackends(bool staging, const NginxStructs::NginxSingleMainConf& site);

// The text of that file: the backends' upstream text and the stream server
// on the loop port (DNSDOHPort set).
std::string DohStreamServer(const NginxStructs::NginxSingleMainConf& site,
                            const std::string& upstream);

// What the text of a DNS-over-HTTPS site is made of, read before it is
// generated.
struct DohInputs {
  std::string security, upstream;
  ContextText proxy_body;
  std::vector<NamedText> side_files;  // the cookie map, for the writer
  Filters filters;
  ConfiguratorFirstSection::HeadResult head;
  // The rest belongs to a site whose head passed.
  ServerFeatures features;
  std::string locations;
};

// Everything of ReverseDOH before the text (Proxy_pass and DNSDOHPort set
// on the way). Without the stream njs module ("Stream JS module not
// compiled") or a loop port, the site's file `site_file` is removed and the
// build fails.
[[nodiscard]] futils::Result<DohInputs> ReadDoh(bool staging,
                                                NginxStructs::NginxSingleMainConf& site,
                                                const std::string& site_file);

// The server file, "upstream.d/0-<id>.conf" and "root-directives/<id>.conf"
// of a site that ReadDoh prepared; no I/O.
SiteTexts DohTexts(const NginxStructs::NginxSingleMainConf& site, const DohInputs& in);

// True when nginx.db holds an enabled DNS-over-HTTPS site; false on any
// database failure.
bool IsDOHSites();

// Writes the mode's "upstream.d/00-js.conf" (the njs import and the two
// js_set values) while an enabled DNS-over-HTTPS site exists and nginx has
// the stream njs module (setting NgxStreamJS), else removes it.
void DNSJsPlugin(bool staging);

// Fills GlobalConfigs::DNSJsPlugin with DNSJsPlugin (daemon start-up).
void RegisterDohHooks();

}  // namespace nginxsites
