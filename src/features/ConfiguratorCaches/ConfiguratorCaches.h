// nginx's proxy caches: the shared zone "maincache" with the directory (or
// tmpfs) behind it, the browser-caching locations of a site, and the
// per-site expert cache (own zone, normalised key, forced TTLs). The main
// configuration build and the site writers call these while they build;
// any thread, no state kept in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorCaches {

using NginxStructs::NginxSingleMainConf;

// The cache directory: the one mounted as tmpfs, whose "main" holds the zone.
inline constexpr std::string_view kBigCache = "/home/nginx/BigCache";

// Writes "<base>/caches.conf" (base of the staging or live tree) declaring
// "maincache" from the global cache settings, and prepares the directory:
// on disk, on a tmpfs it mounts, or emptied when caching on disk is off.
void Build(bool staging);

// The http-level maps that every site's cache lines name: a request with
// credentials ($cache_private_request) and an answer its backend meant for
// one client ($cache_private_answer: Cache-Control private or no-store).
// The zone's file carries them, also the stub zone's.
std::string PrivateCacheMaps();

// The cache root the settings name ("nginxCachesPath"), under the root
// prefix, cleaned: the default when shorter than 4 characters, and also
// when the path, every link on it resolved, is not below /home/nginx/
// (logged), since the root is removed recursively, as root, when caching
// is off.
std::string CacheRoot();

// The browser-caching locations of the site (images, text assets,
// downloadable files), under a comment line; the comment alone when all
// are off:
//   "#\t<tag> Force Browser caching\n\tlocation ~* \\.(jpg|...)$ {\n\t\texpires 168h;..."
std::string EnforceBrowsers(const NginxSingleMainConf& site);

// Gives the cache root (the target of a link) and its "main",
// "fastcgi_cache" and "pagespeed" sub-directories to www-data; nothing when
// the root leaves /home/nginx/ through a link (logged).
void cachePermissions(const std::string& root);

// Makes `mount_point` a tmpfs of `size_mb` MB (capped at the memory less
// 500 MB when it is one already and must be resized); false when a mount
// or unmount fails.
bool buildCacheTMPFS(const std::string& mount_point, std::int64_t size_mb);

// --- expert cache -------------------------------------------------------

// Feature on: writes the site's zone file "caches.d/<id>.conf", its map
// file "maps.d/expert-cache.<id>.map" and its key script, and returns the
// server-level lines ("\tset $forced_cache_bypass5 0;" ...
// "\tset_by_lua_file $forced_cache_key5 <script>;"). Off: removes the cache
// directory, zone file and scripts (the map stays) and returns a comment.
std::string PerSiteExpertCache(const NginxSingleMainConf& site);

// Feature on: writes the TTL script and returns the proxy location's cache
// lines; off: a comment.
std::string PerSiteExpertCacheInLocation(const NginxSingleMainConf& site);

// Write the two scripts under the live "/etc/nginx/lua" (also in staging
// builds) and return their paths.
std::string buildCacheKeyLua(const NginxSingleMainConf& site);
std::string buildForceTTLLua(const NginxSingleMainConf& site);

// The texts those writers put, for configurations written by hand (the
// key script needs the site's map file in the http block):
//   server { set $forced_cache_bypass5 0;
//            set_by_lua_file $forced_cache_key5 /etc/nginx/lua/build_cache_key.5.lua; }
std::string ExpertCacheMap(const NginxSingleMainConf& site);
std::string CacheKeyLua(std::int64_t id);
std::string ForceTTLLua(std::int64_t id);

// Fills the site hooks of these generators (EnforceBrowsers, the expert
// cache's server and location parts).
void RegisterHooks();

}  // namespace ConfiguratorCaches
