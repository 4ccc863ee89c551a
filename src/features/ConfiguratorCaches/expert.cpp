// The per-site expert cache: zone, host maps, key and TTL scripts.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace ConfiguratorCaches {
namespace {

// The reserved name of the sample entries: ".invalid" is never a site's
// host, so a sample entry never collides with a real one in the maps.
constexpr std::string_view kSampleHost = "example.invalid";

// Creates the parent directory first, so a new tree needs no preparation. The path must contain a
// slash: without one, rfind gives npos and the whole path would be made a directory. A failure is
// only logged, and callers get no sign of it.
void Write(const std::string& path, const std::string& text) {
  futils::CreateDir(path.substr(0, path.rfind('/')));
  if (auto r = futils::ReplaceFileIfChanged(path, text); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    return;
  }
  rplog::Info("{} Saving {} [OK]", futils::GetCalleRuntime(), path);
}

// The site's cache directory under the root prefix; it stands bare in the
// zone line and is removed recursively when the feature goes off.
futils::Result<std::string> WorkDir(const NginxSingleMainConf& site) {
  // The checks look at the configured value, and the root prefix is added only after both pass. An
  // empty value already fails the first check, so it can never turn into the root itself. Callers
  // must test the result before using the path.
  const std::string& dir = site.AdvancedCacheParams.WorkDir;
  if (!dir.starts_with('/')) return futils::Fail("cache directory is not an absolute path");
  if (!futils::IsNginxToken(dir)) {
    return futils::Fail("cache directory is not a plain nginx token");
  }
  return futils::Root(dir);
}

// A host name as a literal key of a map on $host: a plain token that nginx
// reads neither as a parameter of the map nor as a regular expression.
bool HostKeyOK(std::string_view host) {
  // kSampleHost is refused because ExpertCacheMap writes an entry of that name itself, and nginx
  // rejects a map with the same key twice. The other four are words that map treats as its own
  // parameters.
  static constexpr std::array<std::string_view, 5> kParameters = {"default", "include", "hostnames",
                                                                  "volatile", kSampleHost};
  // In a map, a leading tilde marks a regular expression, so such a name would match hosts other
  // than itself.
  if (!futils::IsNginxToken(host) || host.starts_with('~')) return false;
  for (auto p : kParameters) {
    if (host == p) return false;
  }
  return true;
}

// Follows site.BasePath, so a staging build and a live build have separate zone files.
std::string ZonePath(const NginxSingleMainConf& site) {
  return fmt::format("{}/caches.d/{}.conf", site.BasePath, site.ID);
}
// Unlike the zone and map files, the scripts do not follow BasePath; the ID in the name keeps the
// sites apart. Writing and deleting both go through this helper, so they cannot disagree about the
// path.
std::string KeyScriptPath(std::int64_t id) {
  return futils::Root(fmt::format("/etc/nginx/lua/build_cache_key.{}.lua", id));
}
std::string TTLScriptPath(std::int64_t id) {
  return futils::Root(fmt::format("/etc/nginx/lua/force_ttl.{}.lua", id));
}

}  // namespace

// Returns the text of the site's maps and writes nothing. Each variable ends in the site's ID,
// because map variables are global to nginx and several sites would otherwise collide. The lines
// are joined at the end without a final line break.
std::string ExpertCacheMap(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t id = site.ID;
  std::vector<std::string> hosts;
  std::vector<std::string> refused;
  // Sorts the site's names into usable keys and refused ones. A single bad name costs only itself:
  // the remaining hosts are still cached.
  for (const std::string& host : ReverseProxyTools::GetDomains(site)) {
    if (HostKeyOK(host)) {
      hosts.push_back(host);
    } else {
      // A refused name still reaches the log and a comment in the map, so it goes through
      // CommentSafe: a raw line break would end the comment and let the rest be read as
      // configuration.
      rplog::Warn("{} site {}: host name {} left out of the expert cache", tag, id,
                  futils::CommentSafe(host));
      refused.push_back(fmt::format("\t# host name left out: {}", futils::CommentSafe(host)));
    }
  }
  std::vector<std::string> l;
  l.push_back(fmt::format("map $host $cache_enabled{} {{", id));
  l.emplace_back("\tdefault\t0;\t# \u27F5 default = NO CACHE");
  for (const auto& h : hosts) l.push_back(fmt::format("\t{} 1;", h));
  l.insert(l.end(), refused.begin(), refused.end());
  l.emplace_back("}");
  // The inverse is needed because proxy_cache_bypass and proxy_no_cache act on a value that is
  // neither empty nor 0, so they need 1 for "disabled".
  l.push_back(fmt::format("map $cache_enabled{0} $cache_disabled{0} {{\t# helper", id));
  l.emplace_back("\t0 1;");
  l.emplace_back("\t1 0;");
  l.emplace_back("}");
  l.emplace_back("");
  l.emplace_back("# TTL per host (only used when enabled)");
  l.push_back(fmt::format("map $host $forced_ttl{} {{", id));
  // Also serves as the ruler for the sample line below, which takes its value column from here.
  constexpr std::string_view kDefault = "        default                300;";
  l.emplace_back(kDefault);
  for (const auto& h : hosts) {
    l.push_back(fmt::format("\t{} {};", h, site.AdvancedCacheParams.TTLCache));
  }
  const std::size_t value_column = kDefault.find("300");
  std::string sample = "        " + std::string(kSampleHost);
  // Pads the sample so that both values line up: 300 starts at offset 31, and the 23 characters of
  // indent and name are filled up to 31. The size + 1 keeps at least one space between name and
  // value should the name ever reach that column.
  sample.resize(std::max(value_column, sample.size() + 1), ' ');
  l.push_back(sample + "600;");
  l.emplace_back("}");
  l.emplace_back("");
  l.emplace_back("# Exclusion/normalization maps (only effective when enabled)");

  // Here all is the default for every host and sample the value for the sample host. The views
  // point at string literals, so they stay valid; name is an owned string because it is built with
  // the ID.
  struct ListMap {
    std::string name;
    std::string_view all, sample;
  };
  // The values are comma-separated lists that the key script splits again. The site's own hosts
  // have no entries here, so they use the defaults.
  const std::vector<ListMap> maps = {
      {fmt::format("$cache_excluded_paths{}", id), "/admin,/api,/login", "/admin,/private"},
      {fmt::format("$cache_excluded_exts{}", id), ".iso,.zip,.tar.gz,.tar,.rar,.7z,.xz",
       ".iso,.zip,.tar.gz"},
      {fmt::format("$cache_strip_query_exts{}", id), ".png,.jpg,.jpeg,.gif,.webp,.svg,.css,.js",
       ".png,.jpg,.jpeg,.gif,.webp,.svg,.css,.js"},
      {fmt::format("$cache_drop_params{}", id),
       "time,timestamp,ts,v,ver,cachebust,utm_source,utm_medium,utm_campaign", "ts,v,ver"},
  };
  std::size_t longest = 0;
  for (const auto& m : maps) longest = std::max(longest, m.name.size());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& m = maps[i];
    std::string name = m.name;
    // Aligns the opening braces: with ID 5 the longest name has 24 characters, so each is padded
    // to 25 and $cache_excluded_paths5 gets three spaces.
    name.resize(longest + 1, ' ');
    const std::string head = fmt::format("map $host {}{{ default \"{}\";", name, m.all);
    const std::string tail = fmt::format("{} \"{}\"; }}", kSampleHost, m.sample);
    // The last map has the longest default list, so its sample entry goes on a line of its own,
    // indented by 40 spaces.
    if (i + 1 < maps.size()) {
      l.push_back(head + " " + tail);
    } else {
      l.push_back(head);
      l.push_back(std::string(40, ' ') + tail);
    }
  }
  return fmt::to_string(fmt::join(l, "\n"));
}

// The script sets the bypass flag and returns an empty key for methods other than GET and HEAD,
// for purge=1, and for excluded paths and extensions. Paths match by prefix, so /admin also covers
// /administrator. Otherwise the key is scheme, host and path plus the sorted arguments:
// /a?b=2&ts=9&a=1 ends in /a?a=1&b=2, since ts is dropped. For a path such as /x.png the query is
// left out altogether.
std::string CacheKeyLua(std::int64_t id) {
  // The text is a fmt format string: {0} becomes the ID, and a literal Lua brace must be doubled,
  // so an empty table is written {{}}. A single brace added to the script would break the
  // formatting.
  return fmt::format(
      R"(-- Returns a normalized cache key, and sets ngx.var.forced_cache_bypass{0}
-- Default behavior: if $cache_enabled{0} != "1" => bypass entirely.
local var = ngx.var

-- Request values reach the error log with control bytes escaped.
local function clean(s)
  return (tostring(s):gsub("%c", function(c) return string.format("\\x%02x", c:byte()) end))
end

local function list(name)
  local out = {{}}
  local v = var[name]
  if not v then return out end
  for item in string.gmatch(v, "[^,]+") do
    item = item:match("^%s*(.-)%s*$")
    if item ~= "" then out[#out + 1] = item end
  end
  return out
end

local function ends_with(s, suffix)
  return s:sub(-#suffix) == suffix
end

local function bypass()
  var.forced_cache_bypass{0} = "1"
  return ""
end

var.forced_cache_bypass{0} = "0"
local method = ngx.req.get_method()
if method ~= "GET" and method ~= "HEAD" then
  ngx.log(ngx.ERR, "SKIP Cache (PROTO) ", clean(method), " ", clean(var.uri or ""))
  return bypass()
end
ngx.log(ngx.ERR, "START Cache -> ", 339)
if var.arg_purge == "1" then
  ngx.log(ngx.ERR, "SKIP Cache (PURGE) ", clean(var.uri or ""))
  return bypass()
end

local path = var.uri or "/"
local lower = path:lower()
for _, p in ipairs(list("cache_excluded_paths{0}")) do
  if path:sub(1, #p) == p then
    ngx.log(ngx.ERR, "SKIP Cache ", clean(path))
    return bypass()
  end
end
for _, e in ipairs(list("cache_excluded_exts{0}")) do
  if ends_with(lower, e:lower()) then
    ngx.log(ngx.ERR, "SKIP Cache ", clean(path))
    return bypass()
  end
end

local key = "pgcache:v3:" .. (var.scheme or "http") .. "://" .. (var.host or "") .. path
for _, e in ipairs(list("cache_strip_query_exts{0}")) do
  if ends_with(lower, e:lower()) then return key end
end

local drop = {{}}
for _, d in ipairs(list("cache_drop_params{0}")) do drop[d:lower()] = true end
local args = ngx.req.get_uri_args()
local names = {{}}
for name in pairs(args) do
  if not drop[name:lower()] then names[#names + 1] = name end
end
if #names == 0 then return key end
table.sort(names)

-- An argument without "=" comes as true: its name stands alone.
local esc = ngx.escape_uri
local function text(v) return v == true and "" or v end
local function part(name, v)
  if v == true then return esc(name) end
  return esc(name) .. "=" .. esc(v)
end
local parts = {{}}
for _, name in ipairs(names) do
  local v = args[name]
  if type(v) == "table" then
    table.sort(v, function(a, b) return text(a) < text(b) end)
    for _, x in ipairs(v) do parts[#parts + 1] = part(name, x) end
  else
    parts[#parts + 1] = part(name, v)
  end
end
return key .. "?" .. table.concat(parts, "&")
)",
      id);
}

// The script does nothing unless the host is enabled, so other hosts keep their headers. A missing
// or non-numeric TTL becomes 300; a host listed with 3600 gets max-age=3600. Set-Cookie is removed
// because the answer is declared public.
std::string ForceTTLLua(std::int64_t id) {
  return fmt::format(
      R"(-- Only force TTLs when caching is enabled
if ngx.var.cache_enabled{0} ~= "1" then
  return
end
local ttl = tonumber(ngx.var.forced_ttl{0} or "") or 300
ngx.header["X-Accel-Expires"] = ttl
ngx.header["Cache-Control"] = "public, max-age=" .. ttl
ngx.header["Set-Cookie"] = nil
)",
      id);
}

// Writes the script and returns its path for the set_by_lua_file line. The path comes back even
// when writing failed.
std::string buildCacheKeyLua(const NginxSingleMainConf& site) {
  const std::string path = KeyScriptPath(site.ID);
  Write(path, CacheKeyLua(site.ID));
  return path;
}

// Called from the location level only, so the TTL script is written separately from the other
// files of the site.
std::string buildForceTTLLua(const NginxSingleMainConf& site) {
  const std::string path = TTLScriptPath(site.ID);
  Write(path, ForceTTLLua(site.ID));
  return path;
}

// Builds the server-level lines and, as a side effect, creates or removes the site's files. The
// off switch is tested before the directory's validity, so a site that is off is cleaned up even
// when its directory is unusable.
std::string PerSiteExpertCache(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto dir = WorkDir(site);
  if (site.AdvancedCaching == 0) {
    // Recursive removal happens only for a directory that passed WorkDir's checks; otherwise just
    // the single files below are deleted.
    if (dir) {
      if (auto r = futils::RmRF(*dir); !r) rplog::Warn("{} {} {}", tag, *dir, r.error().text());
    }
    // The TTL script is deleted here although the location level writes it, because
    // PerSiteExpertCacheInLocation removes nothing when the feature is off.
    futils::DeleteFile(TTLScriptPath(site.ID));
    futils::DeleteFile(KeyScriptPath(site.ID));
    futils::DeleteFile(ZonePath(site));
    return fmt::format("#\tAdvanced Caching is not enabled for this site ({})", tag);
  }
  if (!dir) {
    rplog::Warn("{} site {}: expert cache left out: {}", tag, site.ID, dir.error().text());
    return fmt::format("#\tAdvanced Caching left out: {}", dir.error().text());
  }
  futils::CreateDir(*dir);
  cachePermissions(*dir);
  const auto& p = site.AdvancedCacheParams;
  // The zone name must match the proxy_cache line in PerSiteExpertCacheInLocation. A maximum of 3
  // and an inactive time of 2 become max_size=3g and inactive=2h.
  Write(ZonePath(site),
        fmt::format("proxy_cache_path {} levels=1:2 keys_zone=forced_cache_site{}:200m "
                    "max_size={}g inactive={}h use_temp_path=off;\n",
                    *dir, site.ID, p.MaxSizeGigabytes, p.InactiveHour));
  Write(fmt::format("{}/maps.d/expert-cache.{}.map", site.BasePath, site.ID), ExpertCacheMap(site));
  const std::string script = buildCacheKeyLua(site);
  // The two set lines must come first: the script assigns to $forced_cache_bypass through ngx.var,
  // which can only write variables that nginx already knows. The script's return value then
  // replaces the empty key.
  return fmt::to_string(fmt::join(
      std::vector<std::string>{
          fmt::format("\tset $forced_cache_bypass{} 0;", site.ID),
          fmt::format("\tset $forced_cache_key{} \"\";", site.ID),
          fmt::format("#\tBuild key + set bypass (Lua will auto-bypass when $cache_enabled{}=0)",
                      site.ID),
          fmt::format("\tset_by_lua_file $forced_cache_key{} {};", site.ID, script),
      },
      "\n"));
}

std::string PerSiteExpertCacheInLocation(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  // Uses the same directory check as the server level. Without it, an unusable directory would
  // leave a proxy_cache line naming a zone that was never declared.
  if (site.AdvancedCaching == 0 || !WorkDir(site)) {
    return fmt::format("#\tAdvanced Caching is not enabled for this location ({})", tag);
  }
  const std::string script = buildForceTTLLua(site);
  const std::int64_t id = site.ID;
  // The bypass line stops an answer being read from the cache and the no_cache line stops it being
  // stored, so their conditions are kept alike. One value that is neither empty nor 0 is enough:
  // purge=1 triggers both, purge=0 neither.
  return fmt::to_string(fmt::join(
      std::vector<std::string>{
          fmt::format("\tproxy_cache\tforced_cache_site{};", id),
          fmt::format("\tproxy_cache_key\t$forced_cache_key{};", id),
          "\tproxy_cache_valid\tany 5m;",
          "\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 "
          "http_503 "
          "http_504;",
          "\tproxy_ignore_headers\tCache-Control Expires Set-Cookie;",
          "\tproxy_hide_header\tSet-Cookie;",
          "#\tIf cache is disabled OR bypass flag set \u2192 don't read/write cache",
          // Forced lifetimes or not, a request with credentials is its
          // client's alone (the map is in the cache zone's file).
          fmt::format("\tproxy_cache_bypass      $cache_disabled{0} $forced_cache_bypass{0} "
                      "$arg_purge $cache_private_request;",
                      id),
          fmt::format("\tproxy_no_cache          $cache_disabled{0} $forced_cache_bypass{0} "
                      "$arg_purge $cache_private_request;",
                      id),
          "#\tOnly force TTLs when cache is enabled (Lua file checks this)",
          fmt::format("\theader_filter_by_lua_file {};", script),
      },
      "\n"));
}

// Connects this feature to the site builder. EnforceBrowsers returns a plain string, so TextOnly
// adapts it to a section writer. The lambdas capture nothing, so they hold no reference that could
// go stale.
void RegisterHooks() {
  sitehooks::SetSectionWriter(
      sitehooks::Section::kEnforceBrowsers,
      sitehooks::TextOnly([](const NginxSingleMainConf& site) { return EnforceBrowsers(site); }));
  sitehooks::PerSiteExpertCache.Set(
      [](const NginxSingleMainConf& site) { return PerSiteExpertCache(site); });
  sitehooks::PerSiteExpertCacheInLocation.Set(
      [](const NginxSingleMainConf& site) { return PerSiteExpertCacheInLocation(site); });
}

}  // namespace ConfiguratorCaches
