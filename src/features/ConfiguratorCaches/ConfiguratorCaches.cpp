/*
 * Prepares the directory or tmpfs behind nginx's shared cache zone and writes the file that
 * declares the zone, and separately produces the browser-caching locations of a site as plain
 * text. Build reads the global settings, mounts or empties the cache directory, hands it to
 * www-data and then replaces caches.conf. The mount has to come before the hand-over, because it
 * hides whatever lay in the directory. Failures on the way are logged or noted in the file, and
 * the build goes on.
 */
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/host.h"
#include "core/futils/nofollow.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/zelmarsys/zelmarsys.h"
#include "sites/Params/Params.h"

namespace ConfiguratorCaches {
namespace {

namespace fs = std::filesystem;

std::int64_t GlobalInt(std::string_view key) { return futils::StrToInt(Params::GETinfo(key, 0)); }

// The cache directories are emptied and handed to www-data as root, and
// /home/nginx belongs to www-data: only a path that stays below it with
// every link resolved is ours to touch.
bool BelowNginxHome(const std::string& path) {
  return futils::ResolvesBelow(path, futils::Root("/home/nginx"));
}

// One browser-caching location: extensions, hours (0 = a week), the site.
void AddBrowserBlock(std::vector<std::string>& l, std::string_view location, std::int64_t hours,
                     const NginxSingleMainConf& site) {
  // 0 stands for a week: 168 hours, written as "expires 168h" and a max-age of 168 * 3600 = 604800
  // seconds.
  if (hours == 0) hours = 168;
  // `location` must end with its opening brace; the last line added here closes it.
  l.emplace_back(location);
  l.push_back(fmt::format("\t\texpires {}h;", hours));
  l.push_back(fmt::format("\t\tadd_header Cache-Control \"public, max-age={}\";", hours * 3600));
  l.emplace_back("\t\tadd_header Last-Modified $date_gmt;");
  l.emplace_back("\t\tadd_header ETag $request_id;");
  l.push_back(fmt::format("\t\tinclude {}/root-directives/{}.conf;", site.BasePath, site.ID));
  l.emplace_back("\t}");
}

}  // namespace

std::string CacheRoot() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string fallback = futils::Root(kBigCache);
  const std::string value(futils::Trim(Params::GETinfo("nginxCachesPath", 0)));
  // An unset or very short setting takes the default without a warning. The value is trimmed
  // first, so blanks don't lengthen it.
  if (value.size() < 4) return fallback;
  // A relative path becomes the empty string and is refused just below: "tmp" falls back silently
  // for its length, "cache" falls back with a warning.
  const std::string path =
      value.starts_with('/') ? futils::CleanPath(futils::Root(value)) : std::string();
  if (path.empty() || !BelowNginxHome(path)) {
    rplog::Warn("{} nginxCachesPath {} is not below {}, using {}", tag, futils::CommentSafe(value),
                futils::Root("/home/nginx/"), fallback);
    return fallback;
  }
  return path;
}

// Works out the real directory, checks it, then creates it and changes its owner. The check must
// come before the first change, because these steps run as root and a link could lead them
// elsewhere.
void cachePermissions(const std::string& root) {
  const std::string tag = futils::GetCalleRuntime();
  std::string dir = root;
  if (futils::IsLink(root)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(root, ec);
    if (ec) {
      rplog::Error("Error reading symbolic link {}: {}", root, ec.message());
      // A link that can't be read gives no target, so the default cache directory is taken in its
      // place.
      dir = futils::Root(kBigCache);
    } else {
      // A relative target counts from the directory that holds the link: /home/nginx/BigCache
      // pointing to "../data" gives /home/data, which the next check refuses.
      if (target.is_relative()) target = fs::path(root).parent_path() / target;
      dir = target.lexically_normal().string();
    }
  }
  if (!BelowNginxHome(dir)) {
    rplog::Warn("{} {} is not below {}: not handed to www-data", tag, futils::CommentSafe(dir),
                futils::Root("/home/nginx/"));
    return;
  }
  // From here on the path with its links resolved is used, so that creation and change of owner
  // act on the directory that was checked.
  dir = futils::ResolvedPath(dir);
  futils::CreateDir(dir);
  futils::ChownFolder(dir, "www-data", "www-data");
  // These are created after the owner of the parent was set, so each new one is handed over by
  // itself.
  for (const char* sub : {"main", "fastcgi_cache", "pagespeed"}) {
    const std::string path = dir + "/" + sub;
    rplog::Debug("{} Checking directory [{}]", tag, path);
    futils::CreateDir(path);
    futils::ChownFile(path, "www-data", "www-data");
  }
}

// Two cases: a mount point that is a tmpfs already is kept or remounted at the new size, and a
// plain directory is removed and mounted over. Either way cached files may be lost, which a cache
// can bear.
bool buildCacheTMPFS(const std::string& mount_point, std::int64_t size_mb) {
  // Removes the link itself, so that the mount lands on this path and not on the link's target.
  if (futils::IsLink(mount_point)) futils::DeleteFile(mount_point);
  if (!futils::IsDirDirectory(mount_point)) futils::CreateDir(mount_point);
  if (futils::IsPartitionTmpfs(mount_point)) {
    // Leaves 500 MB of memory to the system. With 4000 MB of memory and 5000 requested the target
    // is 3500; with 400 MB the cap is -100 and the lower bound lifts the target to 1.
    const auto cap = static_cast<std::int64_t>(zelmarsys::TotalMemorymb()) - 500;
    // A tmpfs of size 0 has no limit at all.
    const std::int64_t target = std::max<std::int64_t>(1, std::min(cap, size_mb));
    const std::int64_t current = futils::MountTMPFSCurSize(mount_point);
    rplog::Debug("NgingBuildCache: {} = {}Mb/Max:{}MB -> {}Mb requested", mount_point, current, cap,
                 target);
    // An unchanged size ends here, since unmounting a tmpfs throws away its content and would
    // empty the cache at each build.
    if (current == target) return true;
    rplog::Debug("NgingBuildCache: {} Must remounted for change the size from {} to {}",
                 mount_point, current, target);
    // When this fails, the old tmpfs stays mounted with its old size.
    if (!futils::DisMount(mount_point)) {
      rplog::Debug("NgingBuildCache: {} Unable to unmount", mount_point);
      return false;
    }
    if (!futils::MountTMPFS(mount_point, target)) {
      rplog::Debug("NgingBuildCache: {} Unable to create a tmpfs", mount_point);
      return false;
    }
    return true;
  }
  rplog::Debug("NgingBuildCache: {} is not a tmpfs partition, remove it", mount_point);
  // A failed removal is only logged and the mount is still tried, as it would cover the leftovers
  // anyway.
  if (auto r = futils::RmRF(mount_point); !r) {
    rplog::Debug("NgingBuildCache: {} {}", mount_point, r.error().text());
  }
  futils::CreateDir(mount_point);
  // The first mount takes the wanted size whole; the next build caps it.
  if (!futils::MountTMPFS(mount_point, std::max<std::int64_t>(1, size_mb))) {
    rplog::Debug("NgingBuildCache: {} Unable to create a tmpfs", mount_point);
    return false;
  }
  return true;
}

// What a site's cache asks before it serves or stores an answer: a
// request with credentials, or an answer its backend meant for one client,
// is kept out of the shared zone. Everything else about the backend's
// freshness headers is ignored by the sites on purpose.
std::string PrivateCacheMaps() {
  // The first map gives 0 only for an empty Authorization header. The second looks for whole words
  // in any case: "max-age=0, Private" and "private=x" give 1, while "x-private" gives 0, as the
  // word must follow the start, a blank or a comma. An answer without Cache-Control falls to the
  // default 0.
  return "map $http_authorization $cache_private_request {\n"
         "\tdefault 1;\n"
         "\t\"\" 0;\n"
         "}\n"
         "map $upstream_http_cache_control $cache_private_answer {\n"
         "\tdefault 0;\n"
         "\t\"~*(^|[\\s,])(private|no-store)([\\s,=]|$)\" 1;\n"
         "}\n";
}

// Returns nothing, so a caller learns of a failure from the log alone. The staging switch moves
// only the written files; the cache directory is the same for both trees and is changed in a
// staging build too.
void Build(bool staging) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string base = futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
  futils::CreateDir(base + "/caches.d");
  const bool on = GlobalInt("nginxCachesDir") != 0;
  const std::string root = CacheRoot();
  const bool memory = GlobalInt("nginxCacheMem") == 1;
  std::int64_t gigabytes = GlobalInt("nginxCacheSize");
  // An unset, zero or negative size becomes 2 GB, written below as max_size=2000m.
  if (gigabytes <= 0) gigabytes = 2;
  const std::string big = futils::Root(kBigCache);

  std::vector<std::string> l;
  if (on) {
    const std::int64_t size = gigabytes * 1000;
    if (memory) {
      l.emplace_back("# Cache using a TMPFS partition");
      // A failed mount doesn't stop the build: the zone is still declared on the same path, with
      // this note above it.
      if (!buildCacheTMPFS(big, size)) l.emplace_back("# Unable to create a tmpfs partition");
    } else if (futils::IsPartitionTmpfs(root)) {
      futils::DisMount(root);
    }
    // After the mount, not before: a new tmpfs starts empty and would hide sub-directories made
    // earlier.
    cachePermissions(big);
    l.push_back(
        fmt::format("proxy_cache_path {}/main keys_zone=maincache:218m levels=1:2 max_size={}m "
                    "use_temp_path=off;",
                    big, size));
  } else {
    if (auto r = futils::RmRF(root); !r) rplog::Warn("{} {} {}", tag, root, r.error().text());
    futils::CreateDir(root);
    l.emplace_back("# Caching on disk is not enabled");
    // The zone stays declared, at a token size, when caching is off, because nginx refuses a
    // configuration that names an unknown zone.
    l.push_back(
        fmt::format("proxy_cache_path {}/main keys_zone=maincache:1m levels=1:2 max_size={}m "
                    "use_temp_path=off;",
                    big, 1));
    cachePermissions(root);
  }
  l.emplace_back("");
  // Written whether caching is on or off, since nginx also refuses a configuration that uses an
  // undefined variable.
  l.push_back(PrivateCacheMaps());
  const std::string path = base + "/caches.conf";
  if (auto r = futils::ReplaceFileIfChanged(path, fmt::to_string(fmt::join(l, "\n"))); !r) {
    rplog::Error("{} {} {}", tag, path, r.error().text());
  }
}

// Each block appears only when its switch is exactly 1. The order of the blocks matters, because
// nginx takes the first regex location that matches.
std::string EnforceBrowsers(const NginxSingleMainConf& site) {
  std::vector<std::string> l;
  l.push_back(fmt::format("#\t{} Force Browser caching", futils::GetCalleRuntime()));
  if (site.Cache_images == 1) {
    AddBrowserBlock(l,
                    "\tlocation ~* "
                    "\\.(jpg|jpeg|png|gif|bmp|webp|apng|ico|tiff|svg|eps|avif|jp2|jxl|heic|pcx|"
                    "tga|xcf)$ {",
                    site.Cache_images_hours, site);
  }
  if (site.Cache_htmlext == 1) {
    AddBrowserBlock(l, "\tlocation ~* \\.(html|htm|css|js|json|xml|txt|md|yaml|yml|map)$ {",
                    site.Cache_htmlext_hours, site);
  }
  // "txt" and "md" stand in this list and in the one above. With both blocks on, the text block
  // comes first and wins: at 24 hours there and 0 here, a.txt expires after 24 hours and a.pdf
  // after 168.
  if (site.Cache_binaries == 1) {
    AddBrowserBlock(l,
                    "\tlocation ~* "
                    "\\.(iso|exe|zip|gz|rar|doc|pdf|docx|ppt|pptx|xls|xlsx|odt|ods|odp|rtf|txt|"
                    "csv|tsv|md|csv|epub|mobi)$ {",
                    site.Cache_binaries_hours, site);
  }
  return fmt::to_string(fmt::join(l, "\n"));
}

}  // namespace ConfiguratorCaches
