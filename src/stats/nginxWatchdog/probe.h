// The SLA watchdog's checks of one site: whether its frontend answers as the
// site (status socket first, then its listen addresses), whether its host
// names resolve, and whether each of its backends answers. The SLA cycle
// runs the passes; the console and the command line run single sites. The
// verdicts go to the site JSON cache and the nginx_sla table. Any thread;
// no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"

namespace nginxWatchdog {

// host[:port] of the maker's outside DNS check; empty turns the check off.
inline constexpr std::string_view kOutsideCheckHostKey = "SLAOutsideCheckHost";
// The name that DNS backends are asked for.
inline constexpr std::string_view kDNSTestNameKey = "SLADNSTestName";
inline constexpr std::string_view kDNSTestNameDefault = "example.com";

// --- frontend probe and resolution -------------------------------------------

// Sites whose frontend is healthy: resolved, probed, marked failed (with a
// stamp) when the probe fails.
void CheckFrontendsOK();
// Sites whose frontend failed: probed again and revived when they answer.
void CheckFrontendsBAD();
// Probes one site and stores the verdict in its JSON cache; no error when
// the site answers as itself or is disabled.
[[nodiscard]] futils::Result<> CheckFrontend(Site site);
// CheckFrontend of the site as its JSON cache holds it; the result dropped.
void SingleFrontend(std::int64_t id);

// Probe targets of the site's live server file, "https://443" or
// "http://10.1.2.3:80" for "listen 443 ssl;" and "listen 10.1.2.3:80;".
std::vector<std::string> CompiledListens(std::int64_t id);
// The server names of the site's status server, else of its server file.
std::vector<std::string> CompiledListensServerNames(std::int64_t id);

struct SiteAnswer {
  std::int64_t id = 0;
  std::int64_t time = 0;  // the configuration time the answer carried
};
// One HEAD probe of `target` ("unix:<socket>" or a URL) under `name`;
// {0, 0} when no usable answer came back.
SiteAnswer GetSiteID(std::string_view target, std::string_view name);

// Resolves the site's host names over DNS over HTTPS, asks the outside check
// for each address, stamps the outcome and saves the map in the record.
void ResolvMyDomains(Site site);
void ResolvMyDomainsCmdLine(std::int64_t id);
// "RESOLVED:<address>||<answer>" or "RESOLVED:<address>||ERROR:<error>".
std::string checkOutside(std::string_view address, std::string_view name, const Site& site);

// QueryEncode("a+b/c=") returns "a%2Bb%2Fc%3D"; letters, digits and "-._~"
// stay as they are.
std::string QueryEncode(std::string_view text);

// --- backend tests -----------------------------------------------------------

// The backend report for the console and the first failure.
struct BackendReport {
  std::string report;
  std::optional<futils::Error> error;  // none when no test failed
};

// Tests every backend of the site in turn; the record is left unchanged.
BackendReport CheckReverseTests(const Site& site);
// Console test of one site, with its progress file.
void TestProcess(Site site);
// The two passes of the SLA cycle; their result lines joined by "\n".
std::string CheckBackendsOK();
std::string CheckBackendsBAD();
// Both passes for the console, with a progress file and a log file.
void CheckBackends();

// An error unless a TCP connection to host:port opens within 3 seconds.
[[nodiscard]] futils::Result<> CheckTCPPortAvailability(std::string_view host, std::int64_t port);

// Backend verdicts written into the site's JSON cache.
void stampReverseTESTBAD(std::string_view detail, Site site);
void stampReverseTESTOK(Site site);

// One target a backend: "http://10.0.0.1:80/" or, for a DoH frontend,
// "dns://10.0.0.1:53".
std::vector<std::string> reverseBackendlist(const Site& site);
// A concrete host name for the site: "*.example.com" gives
// "<8 random characters>.example.com"; empty when none fits.
std::string getHost(const Site& site);
std::string randomString(std::size_t n);
std::string randomInteger(std::size_t n);
// The answer's headers as an HTML list, names and values escaped; empty for
// an empty map.
std::string headersToHtml(const std::map<std::string, std::string>& headers);

// The latency step that follows a site's passed backend test; filled by
// the daemon with the latency measurement.
inline futils::Hook<void(const Site&)> CheckLatencyHook{"nginxWatchdog.CheckLatency",
                                                        [](const Site&) {}};

}  // namespace nginxWatchdog
