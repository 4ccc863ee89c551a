#include "features/ConfiguratorDefaultPaths/ConfiguratorDefaultPaths.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorDefaultPaths {
namespace {

constexpr std::string_view kRedis = "127.0.0.1:6379";
// The answers add_header writes to, so that errors stay uncached by browsers.
constexpr std::string_view kHeaderStatuses = "200 201 204 206 301 302 303 304 307 308";

// Minutes a cached 200 answer stays valid.
std::int64_t Validity(const NginxSingleMainConf& site) {
  return site.Proxy_cache_valid == 0 ? 4320 : site.Proxy_cache_valid;
}

// Only the main-cache directives read the site's bypass map.
bool ReadsBypassMap(const NginxSingleMainConf& site) {
  return site.AdvancedCaching != 1 && (site.Cgicache == 1 || site.NginxCachesDir == 1);
}

}  // namespace

std::string cacheSettings(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.AdvancedCaching == 1) return fmt::format("\t# {} \"AdvancedCaching\" is enabled", tag);
  if (!ReadsBypassMap(site)) {
    return fmt::format("\t# {} \"CacheFeature\" is not enabled", tag);
  }
  const std::int64_t valid = Validity(site);
  std::vector<std::string> l = {
      "\tproxy_cache maincache;",
      fmt::format("\tproxy_cache_key \"service{},$request_method,{}\";", site.ID,
                  site.EnforceWeebly == 1 ? "$normalized_uri" : "$request_uri"),
      fmt::format("\tproxy_cache_valid 200 {}m;", valid),
      fmt::format("\tproxy_cache_bypass $bypass_cache{};", site.ID),
      // The zone is shared by every visitor: nothing meant for one client
      // goes into it (the maps are in the cache zone's file).
      "\tproxy_cache_bypass $cache_private_request;",
      "\tproxy_no_cache $cache_private_request $cache_private_answer $upstream_http_set_cookie;",
      "\tproxy_hide_header Cache-Control;",
      // Server-level add_header lines vanish in every location with one of
      // its own (the proxy location always has one); headers-more's do not.
      fmt::format("\tmore_set_headers -s '{}' \"Cache-Control: public, max-age={}\";",
                  kHeaderStatuses, valid * 60 + 60000),
      "\tproxy_hide_header ETag;",
      "\tproxy_hide_header Last-Modified;",
      "\tproxy_cache_methods GET;",
      site.Proxy_cache_revalidate == 1 ? "\tproxy_cache_revalidate on;"
                                       : "\tproxy_cache_revalidate off;",
      "\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 http_503 "
      "http_504;",
      "\tproxy_cache_lock on;",
      "\tproxy_ignore_headers \"Cache-Control\";",
      "\tproxy_ignore_headers Expires;",
      "\tproxy_ignore_headers Vary;",
      "\tproxy_ignore_headers X-Accel-Expires;",
  };
  if (site.DisableHideHeadersDefault == 1) {
    l.push_back(fmt::format(
        "\tmore_set_headers -s '{}' \"X-Cache-Status: $upstream_cache_status\";", kHeaderStatuses));
  }
  l.emplace_back("\tetag off;");
  return fmt::to_string(fmt::join(l, "\n")) + "\n";
}

std::string redisVirtualPaths(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.Cgicache == 0) return fmt::format("#\t{} Cache is not enabled", tag);
  if (site.NginxCachesDir == 1) return fmt::format("#\t{} Cache on disk is active", tag);
  std::vector<std::string> l = {"\tlocation /redis-fetch {", "\t\tinternal;"};
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) l.emplace_back("\tmodsecurity off;");
  l.emplace_back("\t\tset  $redis_key $args;");
  l.push_back(fmt::format("\t\tredis_pass  {};", kRedis));
  l.emplace_back("\t}");
  l.emplace_back("");
  l.emplace_back("\tlocation /redis-store {");
  l.emplace_back("\t\tinternal;");
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) l.emplace_back("\tmodsecurity off;");
  l.emplace_back("\t\tset_unescape_uri $key $arg_key ;");
  l.emplace_back("\t\tredis2_query  set $key $echo_request_body;");
  l.push_back(fmt::format("\t\tredis2_query expire $key {};", Validity(site) * 60));
  l.push_back(fmt::format("\t\tredis2_pass  {};", kRedis));
  l.emplace_back("\t}");
  return fmt::to_string(fmt::join(l, "\n"));
}

nginxsites::SectionTexts Build(const NginxSingleMainConf& site) {
  // Each map costs nginx a hash of its own at every start and test: a site
  // that does not cache has none (and loses the one of an older build).
  nginxsites::NamedText bypass = ConfiguratorMaps::ByPassCacheMap(site);
  if (!ReadsBypassMap(site)) bypass = nginxsites::NamedText::Removal(std::move(bypass.name));
  const std::string settings = cacheSettings(site);
  return {"\n" + settings + "\n" + redisVirtualPaths(site), {std::move(bypass)}};
}

void RegisterHooks() { sitehooks::SetSectionWriter(sitehooks::Section::kDefaultPaths, &Build); }

}  // namespace ConfiguratorDefaultPaths
