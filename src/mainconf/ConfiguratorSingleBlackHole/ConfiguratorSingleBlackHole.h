// The default server of the appliance (site type 14): it takes every
// request whose host matches no published site on ports 80 and 443 of each
// interface that some site listens on, lets only the appliance itself in
// and closes every other connection without an answer. The one-site build
// calls Build for type 14.
#pragma once

#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorSingleBlackHole {

using NginxStructs::NginxSingleMainConf;

// Writes <BasePath>/reverse.d/0-<id>.conf and tests the main configuration
// of the tree. BuildedConf takes the file text only when the test passed
// (or was skipped); a failed test leaves it as it came in.
NginxSingleMainConf Build(bool staging, NginxSingleMainConf site);

// The distinct interface names of stream_ports, in query order; never
// empty: "eth0" stands in when nothing is known, and follows the names
// read before a row that could not be read.
std::vector<std::string> allListensInterfaces();

}  // namespace ConfiguratorSingleBlackHole
