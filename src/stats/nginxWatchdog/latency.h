// Backend latency of a site: its test pages fetched straight from its
// backends with the site's host name, the total time stored in the site's
// latency RRD, in nginx_latency and as a stamp, and drawn as graphs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "stats/arrd/arrd.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/httpclient/client.h"

namespace nginxWatchdog {

// The administrator's test URIs of a site, one a line.
inline constexpr std::string_view kSlaUrisDir = "/home/nginx/slauris";
inline constexpr std::string_view kLatencyRRDDir = "/home/zelmar/rrd";

// More failed requests than this record only a failure stamp.
inline constexpr std::size_t kLatencyMaxErrors = 15;

// A concrete host name of the site for its test URLs (getHost of the
// backend tests); filled at start-up. Off: no name.
inline futils::Hook<std::string(const Site&)> LatencyHost{
    "nginxWatchdog.getHost", [](const Site&) { return std::string(); }};

// Measures, records and draws the latency of a site (SlaLatencyOK 0: off);
// `probe` tells whether the machine is too busy to draw.
void CheckLatency(const Site& site, const arrd::LoadProbe& probe = {});

// The URIs of the site's SLA URI file; {"/"} when there is none.
std::vector<std::string> GetGrabUris(std::int64_t id);
// The test list: "<url>|<backend>" per usable URI.
std::vector<std::string> FormatURis(const Site& site);
// One backend of the site, at random, as "<scheme>://<host>[:<port>]";
// empty when the site has none.
std::string getBackend(std::int64_t id);
// The request of one entry of the test list.
httpclient::ProxySettings formatBackendUrls(std::string_view entry, const Site& site);
// "https" when a backend of the site with that host name has ssl 1.
std::string findProto(std::string_view host, const Site& site);
// 999 -> "999 milliseconds", 1500 -> "1.50 seconds", 60000 -> "1.0000 minutes".
std::string MillisecondsToText(std::int64_t ms);

// "<rrd dir>/reverse.latency.<id>.rrd" under the root prefix.
std::string LatencyRRDPath(std::int64_t id);
// Stores one value in the site's latency RRD, creating it when missing.
void latencyRRD(std::int64_t ms, const Site& site);
// The flat and the normal graph sets of the site's latency RRD.
void latencyGraphs(const Site& site, const arrd::LoadProbe& probe = {});
// Rebuilds the site's latency RRD from its nginx_latency rows, reporting on
// standard output.
void LatencyRestore(std::int64_t id);

}  // namespace nginxWatchdog
