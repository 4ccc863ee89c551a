// Per-site map files in "<BasePath>/maps.d", included by the main
// configuration's http block: the denied client addresses, the session-cookie
// flag, the showcase document roots and the URIs that bypass the cache. The
// site-type writers and the status server call these while a site builds;
// any thread. Values of the site database are checked before they reach the
// map text; a value that fails is left out with a comment and a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorMaps {

// HostsToMap of HostToID (statistics, above this package): the site's host
// entries in the host-to-site cache's order. Off: none, so the address map's
// host table holds only its default.
inline futils::Hook<std::vector<std::string>(std::int64_t)> HostsToMap{
    "HostToID.HostsToMap", [](std::int64_t) { return std::vector<std::string>(); }};

// Writes "maps.d/http_access.<id>.map" from the site's rows of
// ngx_stream_access_module (geo table "$deny_ip<id>_base" and the host map of
// $block_ip_flag) and returns the access block that answers 403 to denied
// clients:
//   "\taccess_by_lua_block {\n\t\tif ngx.var.deny_ip9_base == \"1\" then\n..."
// Without a denied row: the empty text and no file. A database that cannot
// be opened gives "#\t<tag> <error>"; a failing query the empty text (the
// earlier map file then stays). A stream site (whose server takes no Lua)
// gets the rules as allow and deny lines instead, most specific first:
//   "\tallow 10.1.2.3;\n\tdeny 10.1.0.0/16;"
// and with DenyAccess only a comment.
std::string StreamAccess(const NginxStructs::NginxSingleMainConf& site);

// Writes "maps.d/CookieBackend.<id>.map" ($cookie_exists<id>) when the site
// balances by the "lbsessionid" cookie (LBMethod 3); otherwise removes it.
void CookieBackend(const NginxStructs::NginxSingleMainConf& site);

// Writes "maps.d/Vitrification.<id>.map" ($docroot<id>, $known_host<id>)
// when the site's showcase copies are on; otherwise removes it.
void LocalDomains(const NginxStructs::NginxSingleMainConf& site);

// Writes "maps.d/ByPassCache.<id>.map" ($bypass_cache<id>): PageSpeed
// resources, administration paths and the site's cache exclusions.
void ByPassCache(const NginxStructs::NginxSingleMainConf& site);

}  // namespace ConfiguratorMaps
