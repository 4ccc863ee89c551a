// The cache part of a site's server block: the directives that put the site
// on the shared zone "maincache", and the two internal locations through
// which srcache reads and stores answers in the local Redis server. The
// site writers (reverse proxy, PHP, static, DNS over HTTPS) place it before
// the access rules; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorDefaultPaths {

using NginxStructs::NginxSingleMainConf;

// "\n" + cacheSettings + "\n" + redisVirtualPaths, with the site's
// cache-bypass map (ConfiguratorMaps::ByPassCacheMap) for the site writer.
nginxsites::SectionTexts Build(const NginxSingleMainConf& site);

// The main-cache directives
// ("\tproxy_cache maincache;\n\tproxy_cache_key \"service5,$request_method,
// $request_uri\";\n..."), or a comment when the expert cache is on or the
// site caches nothing. Only GET answers are cached, and answers that set a
// cookie are not: one visitor's session must never be replayed to another.
std::string cacheSettings(const NginxSingleMainConf& site);

// The locations "/redis-fetch" and "/redis-store" (Redis at 127.0.0.1:6379)
// when the site caches in Redis; a comment otherwise.
std::string redisVirtualPaths(const NginxSingleMainConf& site);

// Fills the site hook DefaultPaths.
void RegisterHooks();

}  // namespace ConfiguratorDefaultPaths
