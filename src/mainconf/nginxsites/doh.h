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
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// The njs module the stream servers import (under the root prefix).
inline constexpr std::string_view kDnsJsModule = "/usr/share/nginx/njs.d/dns/dns.js";

// The loop port of a site: 7 -> 10007, 42 -> 20042, 999 -> 30999,
// 1000 -> 1000. Fails with "DoH loop port out of range" above 65535.
[[nodiscard]] futils::Result<std::int64_t> DohLoopPort(std::int64_t id);

// The site writer: staging flag, record -> record with ConfOK/ConfError.
NginxStructs::NginxSingleMainConf ReverseDOH(bool staging, NginxStructs::NginxSingleMainConf site);

// Writes the site's stream server "0-<id>.conf" into the mode's upstream.d.
void dohBackends(bool staging, NginxStructs::NginxSingleMainConf site);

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
