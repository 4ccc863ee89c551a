// The proxy's RRD files: the 5-minute stub-status sample into two
// machine-wide files, and the 30-minute drawing of the per-site request and
// bandwidth files that another program writes, with the last hour of each
// site's requests exported for the web console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stats/arrd/arrd.h"

namespace NginxRRD {

inline constexpr std::string_view kRRDDir = "/home/zelmar/rrd";
inline constexpr std::string_view kOldRequests = "/etc/postfix/nging.old.requests";

// The 30-minute drawing pass; `probe` tells whether the machine is too busy
// to draw.
void Graphs(const arrd::LoadProbe& probe = {});
// The 5-minute sample of nginx's stub status.
void StubStatus();

// Writes the last hour of `rrdPath` as "<picture dir>/<pictureName>.array".
void rrdNginxInterface(const std::string& rrdPath, const std::string& pictureName);
void rrdNginxStubStatusCnx(std::int64_t connections);
void rrdNginxStubStatusRqs(std::int64_t totalRequests);

// Names of the non-directory entries of `directory`, sorted; empty when it
// is not a directory.
std::vector<std::string> directoryScan(const std::string& directory);

// The values kept from the output of "rrdtool fetch": the integral part of
// every finite value, in output order.
std::vector<std::int64_t> ParseFetch(std::string_view output);

}  // namespace NginxRRD
