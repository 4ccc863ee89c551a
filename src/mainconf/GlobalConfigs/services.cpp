#include "mainconf/GlobalConfigs/services.h"

#include <fmt/core.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"

namespace GlobalConfigs {

std::string BaseDir(bool staging) {
  return futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
}

void ModSecurityBuildOff(bool) {
  futils::CreateDir(futils::Root("/etc/nginx/conf.d"));
  futils::CreateDir(futils::Root("/etc/nginx-temp/builder/conf.d"));
}

void CachesBuildOff(bool staging) {
  // The stub zone of "caching on disk off": site files name maincache, and
  // the maps of its cache lines, whether or not caching is on.
  const std::string root = futils::Root("/home/nginx/BigCache/main");
  futils::CreateDir(root);
  const std::string text = fmt::format(
      "# Caching on disk is not enabled\n"
      "proxy_cache_path {} keys_zone=maincache:1m levels=1:2 max_size=1m use_temp_path=off;\n\n{}",
      root, ConfiguratorCaches::PrivateCacheMaps());
  const std::string path = BaseDir(staging) + "/caches.conf";
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  }
}

void DNSJsPluginOff(bool staging) {
  futils::DeleteFile(BaseDir(staging) + "/upstream.d/00-js.conf");
}

}  // namespace GlobalConfigs
