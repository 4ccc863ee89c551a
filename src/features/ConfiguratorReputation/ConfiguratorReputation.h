// The reputation check of a site: for each new client address nginx asks
// the appliance's local reputation service (127.0.0.1, setting
// ActiveDirectoryRestPort, 9503 when unset) whether the address is on the
// site's deny list, optionally first on its allow list, caches the answer
// for a minute in the site's shared dictionary, and refuses or redirects
// listed clients. The reverse-proxy writer calls Build through
// sitehooks::Section::kReputation inside the build of one site.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorReputation {

// The Lua search paths of the whole configuration as this check writes
// them to <BasePath>/maps.d/00_lua.map: the tree's own lua directory, the
// resty directory, and the root's lualib directory (where resty.http and
// syslog_unix live) before nginx's defaults.
std::string LuaMapText(bool healthcheck);

// The site's reputation script (reputation.<id>.lua).
std::string Script(const NginxStructs::NginxSingleMainConf& site);

// The server-level access check running the site's script (a Lua file, in
// `access`; the text is empty), with the side files
// for the site writer: the search-path file, the site's dictionary (given
// to www-data) and script, each written only when it changed. With the
// check off (deny rule 0, or no HTTP library): a comment, with the
// search-path file and the removal of both site files. Runs the main
// configuration build first when the tree has no search-path file yet.
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// Whether the Lua HTTP library is present, unpacking it from the
// appliance's archive when it is missing.
bool LuaLinkLibs();

// Fills sitehooks::Section::kReputation with Build.
void RegisterHooks();

}  // namespace ConfiguratorReputation
