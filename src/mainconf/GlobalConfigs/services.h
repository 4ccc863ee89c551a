// The calls of the main configuration into the certificate, per-site
// feature, WAF and DNS-over-HTTPS writers. Each is a hook whose "off"
// behaviour is what nginx needs while that feature is absent: the daemon
// fills them with the real writers at start-up, tests with recorders.
#pragma once

#include <string>

#include "core/futils/hook.h"

namespace GlobalConfigs {

// The base directory of a mode: "/etc/nginx-temp/builder" when staging,
// else "/etc/nginx" (under the root prefix).
std::string BaseDir(bool staging);

// LuaChallenge: the browser-challenge Lua files at their live paths.
// Off: nothing is written (the challenge is off).
inline futils::Hook<void()> LuaChallenge{"LuaChallenge", [] {}};

// GlobalConf of pagespeed: the global "pagespeed.conf" of the mode's tree.
// Off: nothing is written.
inline futils::Hook<void(bool)> PagespeedGlobalConf{"pagespeed.GlobalConf", [](bool) {}};

// Library of pagespeed: "pagespeed_libraries.conf" of the mode's tree.
// Off: nothing is written.
inline futils::Hook<void(bool)> PagespeedLibrary{"pagespeed.Library", [](bool) {}};

// Build of ConfiguratorModSecurity: the global WAF files of the mode.
// Off: "conf.d" is still made in both trees, which the main configuration
// includes.
void ModSecurityBuildOff(bool staging);
inline futils::Hook<void(bool)> ModSecurityBuild{"ConfiguratorModSecurity.Build",
                                                 ModSecurityBuildOff};

// Build of ConfiguratorCaches: "caches.conf" of the mode's tree.
// Off: the file still declares the "maincache" zone and the maps of the
// cache lines, which site files name.
void CachesBuildOff(bool staging);
inline futils::Hook<void(bool)> CachesBuild{"ConfiguratorCaches.Build", CachesBuildOff};

// DNSJsPlugin: writes "00-js.conf" of the mode's "upstream.d" while a
// DNS-over-HTTPS site is enabled. Off: no such site, the file is removed.
void DNSJsPluginOff(bool staging);
inline futils::Hook<void(bool)> DNSJsPlugin{"nginxsites.DNSJsPlugin", DNSJsPluginOff};

}  // namespace GlobalConfigs
