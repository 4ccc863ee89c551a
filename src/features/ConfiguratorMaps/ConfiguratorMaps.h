// Per-site map files in "<BasePath>/maps.d", included by the main
// configuration's http block: the denied client addresses, the session-cookie
// flag, the showcase document roots and the URIs that bypass the cache. The
// site-type readers and the status server call these while a site builds and
// hand the files to the site writer; any thread. Values of the site database
// are checked before they reach the map text; a value that fails is left out
// with a comment and a warning.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorMaps {

// The access check (a Lua block, in `access`) that answers 403 to denied
// clients and marks the refusal in $block_ip_flag for the access log, with
// the map it reads for the writer: "maps.d/http_access.<id>.map" from the
// site's rows of ngx_stream_access_module (geo table "$deny_ip<id>_base");
// rendered alone:
//   "\taccess_by_lua_block {\n\t\tif ngx.var.deny_ip9_base == \"1\" then\n..."
// The flag is set per request: a map of it in every site's file would
// define one name many times, and only the last would count.
// Without a denied row: the empty text, no check and the removal of the map. A
// database that cannot be opened gives "#\t<tag> <error>" and a failing
// query the empty text, both without a file (the earlier map then stays).
// A stream site (whose server takes no Lua) gets the rules as allow and
// deny lines instead, most specific first:
//   "\tallow 10.1.2.3;\n\tdeny 10.1.0.0/16;"
// and with DenyAccess only a comment. Writes nothing.
nginxsites::SectionTexts StreamAccess(const NginxStructs::NginxSingleMainConf& site);

// "maps.d/CookieBackend.<id>.map" ($cookie_exists<id>) for the writer when
// the site balances by the "lbsessionid" cookie (LBMethod 3); otherwise its
// removal. Writes nothing.
nginxsites::NamedText CookieBackend(const NginxStructs::NginxSingleMainConf& site);

// "maps.d/Vitrification.<id>.map" ($docroot<id>, $known_host<id>) for the
// writer when the site's showcase copies are on; otherwise its removal.
// Writes nothing.
nginxsites::NamedText LocalDomains(const NginxStructs::NginxSingleMainConf& site);

// "maps.d/ByPassCache.<id>.map" ($bypass_cache<id>): PageSpeed resources,
// administration paths and the site's cache exclusions. ByPassCacheMap
// returns it for the site writer; ByPassCache writes it.
nginxsites::NamedText ByPassCacheMap(const NginxStructs::NginxSingleMainConf& site);
void ByPassCache(const NginxStructs::NginxSingleMainConf& site);

}  // namespace ConfiguratorMaps
