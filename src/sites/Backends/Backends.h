// Upstream pools of a site: loads its backends, writes the upstream blocks
// (one pool, one pool per port with a port map, or plain and TLS pools side
// by side, plus the directory sub-pools), the named locations of split or
// dynamic backends, and the Lua balancer of the active health check.
// Called by the one-site build and the site writers, on any thread; the
// record travels by value and nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Backends {

using NginxStructs::NginxBackends;
using NginxStructs::NginxSingleMainConf;

// The enabled backends of the site with their TLS/plain counters and the
// split decision; sets BackendsLoaded. Site id 0 is refused unchanged.
NginxSingleMainConf GetBackends(NginxStructs::DbHandle db, NginxSingleMainConf record,
                                futils::SourceLocation caller = futils::SourceLocation::current());

struct BuildResult {
  std::string text;            // the upstream blocks
  NginxSingleMainConf record;  // with the directory sub-pool fields filled
};
// The upstream text of the site, e.g. for site 12 with one backend:
//   "\n\n# <tag>\nupstream backends12 {\n\tzone backends12 64k;\n\tserver a.lan:80;\n\n\n}"
// Stream sites (types 5 and 15) get pools that nginx's stream module takes:
// no keep-alive lines, no Lua balancer, client-address hashing by
// "$remote_addr".
BuildResult Build(NginxSingleMainConf record);

// The named locations @https_backend<id> and @http_backend<id> of split or
// dynamic backends; empty otherwise.
std::string AsLocation(const NginxSingleMainConf& record);

struct DynamicDestination {
  std::string host;            // "$dynaPrefix.<FSDynamicsDst rewritten>"
  NginxSingleMainConf record;  // with FSDynamicsDst rewritten
};
// FSDynamicsExt 1 and FSDynamicsDst "www.example.com" give
// "$dynaPrefix.www.$dynaExt".
DynamicDestination DynamicDestinationVars(NginxSingleMainConf record);

// The site's backends from its snapshot file "backends.<id>.json", or from
// the site loader when the file is missing. Empty on any failure.
std::vector<NginxBackends> CachedBackends(std::int64_t site);

// Name of the sub-pool of directory `dir` of site `site`: SubBackends3_41.
// The separator keeps site 3/directory 41 apart from site 34/directory 1.
std::string SubBackendsName(std::int64_t site, std::int64_t dir);

// RemotePath when it can stand in a proxy_pass target, else empty with a
// warning and, when `comment` is given, the comment line saying so.
std::string SafeRemotePath(const NginxSingleMainConf& record, std::string* comment = nullptr);

// --- pieces of Build, exposed for tests ---------------------------------------

// True for the site types whose pools live in nginx's stream context.
bool IsStreamSite(std::int64_t type);

// "# HEALTHCHECK: type=http interval=5 ..." read by the active health-check
// program; empty when the check is off.
std::string HealthCheckLine(const NginxSingleMainConf& record);

// Head lines of a pool (zone where the workers share peer state, keep-alive,
// balancing method).
std::string upstreamHeaders(const NginxSingleMainConf& record);

// The balancer_by_lua_block of pool `pool`; empty when the check is off or
// its method is unknown.
std::string buildLuaActiveHealthCheck(std::string_view pool, const NginxSingleMainConf& record);

}  // namespace Backends
