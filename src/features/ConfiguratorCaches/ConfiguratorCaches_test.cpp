/*
 * Checks the nginx cache configuration that the feature generates, by comparing whole texts and
 * looking at the directories left under a temporary root. One fixture stores global settings
 * through Params, calls Build or CacheRoot and reads the result back from disk. The other hands a
 * filled NginxSingleMainConf straight to the expert cache functions and needs no settings
 * database. Calling root_ with an absolute path gives its place under the temporary root, so
 * expected texts carry that prefix wherever the tested code adds it. The browser caching test uses
 * no fixture, since it compares only a returned string.
 */
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Params/Params.h"
#include "sites/nginxsites/tables.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace ConfiguratorCaches {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// A root with nginx.db, where the global cache settings live.
class CachesTest : public ::testing::Test {
 protected:
  // The SQLITE directory has to exist before FixTables opens the database in it. A failed ASSERT
  // here makes gtest skip the test body.
  void SetUp() override {
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
  }
  // gtest calls this before it destroys the fixture, so the database handles are closed while
  // root_ still exists.
  void TearDown() override { dbpool::CloseAll(); }

  // A failed ASSERT leaves only this helper: the calling test goes on, with the setting unchanged.
  static void Global(const std::string& key, const std::string& value) {
    ASSERT_TRUE(Params::SetInfo(key, value, 0));
  }

  // gtest builds a new fixture for each test, so this object is there before SetUp runs and is not
  // shared between tests.
  testsupport::TempRoot root_;
};

// With caching off the zone is still declared, at 1m, because nginx refuses a configuration whose
// proxy_cache names an unknown zone.
TEST_F(CachesTest, CachesConfDeclaresTheZoneFromTheSettings) {
  struct Case {
    const char* name;
    const char* caches_dir;
    const char* size;
    bool staging;
    std::string want;
  };
  const std::string main = root_("/home/nginx/BigCache/main");
  // The first map gives 1 for any request with an Authorization header. The second looks for
  // private or no-store as a whole word in the upstream's Cache-Control: "public, no-store" gives
  // 1, while "x-private" gives 0, as a hyphen is not an accepted separator.
  const std::string maps =
      "\nmap $http_authorization $cache_private_request {\n\tdefault 1;\n\t\"\" 0;\n}\n"
      "map $upstream_http_cache_control $cache_private_answer {\n\tdefault 0;\n"
      "\t\"~*(^|[\\s,])(private|no-store)([\\s,=]|$)\" 1;\n}\n";
  // An empty size and "0" both fall back to 2000m, and 5 becomes 5000m, so a gigabyte counts as
  // 1000m. In the last case the 5 is ignored because caching is off.
  const Case cases[] = {
      {"on, size empty", "1", "", false,
       "proxy_cache_path " + main +
           " keys_zone=maincache:218m levels=1:2 max_size=2000m use_temp_path=off;\n" + maps},
      {"on, size 0", "1", "0", true,
       "proxy_cache_path " + main +
           " keys_zone=maincache:218m levels=1:2 max_size=2000m use_temp_path=off;\n" + maps},
      {"on, 5 GB", "1", "5", false,
       "proxy_cache_path " + main +
           " keys_zone=maincache:218m levels=1:2 max_size=5000m use_temp_path=off;\n" + maps},
      {"off", "0", "5", true,
       "# Caching on disk is not enabled\nproxy_cache_path " + main +
           " keys_zone=maincache:1m levels=1:2 max_size=1m use_temp_path=off;\n" + maps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Global("nginxCachesDir", c.caches_dir);
    Global("nginxCacheSize", c.size);
    Build(c.staging);
    // The staging flag moves only caches.conf and caches.d; the cache directories checked below
    // are the same for both trees.
    const std::string base = root_(c.staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
    EXPECT_EQ(ReadFile(base + "/caches.conf"), c.want);
    EXPECT_TRUE(fs::is_directory(base + "/caches.d"));
    // These are expected in the off case too, since the zone line still points at main.
    for (const char* sub : {"main", "fastcgi_cache", "pagespeed"}) {
      EXPECT_TRUE(fs::is_directory(root_("/home/nginx/BigCache/") + sub)) << sub;
    }
  }
}

// The cache root is removed recursively, as root, on every build with
// caching off: only a path below /home/nginx may be.
TEST_F(CachesTest, CacheRootStaysBelowNginxHome) {
  fs::create_directories(root_("/home/nginx/Other"));
  fs::create_directories(root_("/home/nginx/Target"));
  fs::create_directories(root_("/var/keep"));
  // LinkOut has an absolute target outside the nginx home, LinkIn a relative one inside it, so
  // both kinds of link must be resolved to tell them apart.
  fs::create_symlink(root_("/var/keep"), root_("/home/nginx/LinkOut"));
  fs::create_symlink("Target", root_("/home/nginx/LinkIn"));
  const std::string fallback = root_("/home/nginx/BigCache");
  struct Case {
    const char* value;
    std::string want;
  };
  // An accepted value is normalised: a trailing slash and "/./" disappear, but a link keeps its
  // own name rather than its target's. LinkOut/data is refused although data does not exist yet,
  // so the check must resolve the part that does. /home/nginx is refused because emptying it would
  // take everything in it, and /home/nginxother/x because it shares only the leading characters,
  // not the directory.
  const Case cases[] = {
      {"", fallback},
      {" ab ", fallback},
      {"/home/nginx/Other/", root_("/home/nginx/Other")},
      {"/home/nginx/./Other", root_("/home/nginx/Other")},
      {"/home/nginx/LinkIn", root_("/home/nginx/LinkIn")},
      {"/home/nginx/LinkOut", fallback},
      {"/home/nginx/LinkOut/data", fallback},
      {"/home/nginx/LinkIn/data", root_("/home/nginx/LinkIn/data")},
      {"/home/nginx/../../var/keep", fallback},
      {"/home/nginx", fallback},
      {"/home/nginxother/x", fallback},
      {"/etc/nginx", fallback},
      {"relative/dir", fallback},
  };
  for (const auto& c : cases) {
    Global("nginxCachesPath", c.value);
    EXPECT_EQ(CacheRoot(), c.want) << c.value;
  }

  // With caching off a refused root keeps its content; an accepted one is
  // emptied and made again.
  testsupport::WriteFile(root_("/home/nginx/Other/old"), "x");
  Global("nginxCachesDir", "0");
  for (const char* refused : {"/home/nginx/LinkOut", "/home/nginx/LinkOut/data"}) {
    fs::create_directories(root_("/var/keep/data"));
    testsupport::WriteFile(root_("/var/keep/data/file"), "x");
    Global("nginxCachesPath", refused);
    Build(false);
    EXPECT_TRUE(fs::exists(root_("/var/keep/data/file"))) << refused;
    // Cache directories are handed to www-data, so an owner that is still 0 shows that the refused
    // directory was not touched. What the test creates belongs to the user running it, which means
    // this check expects the test to run as root.
    struct stat st {};
    ASSERT_EQ(::lstat(root_("/var/keep/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << refused;
  }
  // The counterpart with an accepted root: the file written earlier must be gone and main must be
  // back.
  Global("nginxCachesPath", "/home/nginx/Other");
  Build(false);
  EXPECT_FALSE(fs::exists(root_("/home/nginx/Other/old")));
  EXPECT_TRUE(fs::is_directory(root_("/home/nginx/Other/main")));
}

TEST_F(CachesTest, PermissionsFollowALinkedRoot) {
  fs::create_directories(root_("/home/nginx/real"));
  fs::create_symlink(root_("/home/nginx/real"), root_("/home/nginx/linked"));
  // Only the bare target directory exists so far, so the three subdirectories must be created by
  // this call, through the link.
  cachePermissions(root_("/home/nginx/linked"));
  for (const char* sub : {"main", "fastcgi_cache", "pagespeed"}) {
    const std::string dir = root_("/home/nginx/real/") + sub;
    struct stat st {};
    // The path goes through the real directory, and lstat does not follow a last link, so S_ISDIR
    // proves a true directory there.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 33u) << dir;  // www-data
  }
  // The link must survive as a link, not be replaced by a directory of the same name.
  EXPECT_TRUE(fs::is_symlink(root_("/home/nginx/linked")));
}

TEST(EnforceBrowsersTest, LocationsForTheSwitchedOnKinds) {
  // The 4 in the include is the site's ID, and the path before it comes from BasePath.
  const std::string tail =
      "\t\tadd_header Last-Modified $date_gmt;\n\t\tadd_header ETag $request_id;\n"
      "\t\tinclude /etc/nginx/root-directives/4.conf;\n\t}";
  const std::string images =
      "\n\tlocation ~* "
      "\\.(jpg|jpeg|png|gif|bmp|webp|apng|ico|tiff|svg|eps|avif|jp2|jxl|heic|pcx|tga|xcf)$ {\n";
  const std::string text = "\n\tlocation ~* \\.(html|htm|css|js|json|xml|txt|md|yaml|yml|map)$ {\n";
  const std::string binaries =
      "\n\tlocation ~* "
      "\\.(iso|exe|zip|gz|rar|doc|pdf|docx|ppt|pptx|xls|xlsx|odt|ods|odp|rtf|txt|csv|tsv|md|csv|"
      "epub|mobi)$ {\n";
  // Builds one expected location: 2 hours give "expires 2h" and max-age=7200, and 168 hours give
  // max-age=604800.
  auto block = [&](const std::string& head, int hours) {
    return head + "\t\texpires " + std::to_string(hours) + "h;\n\t\tadd_header Cache-Control " +
           "\"public, max-age=" + std::to_string(hours * 3600) + "\";\n" + tail;
  };
  struct Case {
    const char* name;
    std::int64_t images, images_h, text, text_h, bin, bin_h;
    std::string want;
  };
  // Hours of 0 mean 168, one week. Only the value 1 switches a kind on, so images set to 2 yield
  // nothing. The order of the blocks is fixed: images, text, binaries.
  const Case cases[] = {
      {"all off", 0, 5, 0, 5, 0, 5, ""},
      {"images, hours 0", 1, 0, 0, 0, 0, 0, block(images, 168)},
      {"all three", 1, 2, 1, 24, 1, 1, block(images, 2) + block(text, 24) + block(binaries, 1)},
      {"switch other than 1", 2, 2, 0, 0, 1, 0, block(binaries, 168)},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.ID = 4;
    s.BasePath = "/etc/nginx";
    s.Cache_images = c.images;
    s.Cache_images_hours = c.images_h;
    s.Cache_htmlext = c.text;
    s.Cache_htmlext_hours = c.text_h;
    s.Cache_binaries = c.bin;
    s.Cache_binaries_hours = c.bin_h;
    const std::string got = EnforceBrowsers(s);
    // The first line names the caller, so only its start and end are compared. With every kind off
    // there is no line break: find returns npos, head is the whole text, and the rest counts as
    // empty.
    const auto eol = got.find('\n');
    const std::string head = got.substr(0, eol);
    EXPECT_TRUE(head.starts_with("#\t") && head.ends_with(" Force Browser caching"))
        << c.name << ": " << head;
    // substr keeps the line break itself, which is why each expected block begins with one.
    EXPECT_EQ(eol == std::string::npos ? std::string() : got.substr(eol), c.want) << c.name;
  }
}

// --- expert cache ------------------------------------------------------

class ExpertCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }

  // BasePath is given with the temporary root, WorkDir without it, because the tested code adds
  // the prefix to WorkDir itself. Several host names are joined with "||".
  NginxSingleMainConf Site(std::string hosts) const {
    NginxSingleMainConf s;
    s.ID = 5;
    s.AdvancedCaching = 1;
    s.BasePath = root_("/etc/nginx-temp/builder");
    s.Hosts = std::move(hosts);
    s.AdvancedCacheParams.Directory = "/home/nginx/caches";
    s.AdvancedCacheParams.WorkDir = "/home/nginx/caches/site5";
    s.AdvancedCacheParams.MaxSizeGigabytes = 3;
    s.AdvancedCacheParams.InactiveHour = 2;
    s.AdvancedCacheParams.TTLCache = 3600;
    return s;
  }
  // The -bl option compiles the script and lists its bytecode without running it, so no nginx
  // objects are needed. Only the exit status is captured; a missing luajit therefore fails the
  // check too.
  bool LuaCompiles(const std::string& path) const {
    return testsupport::Capture("luajit -bl " + futils::ShellQuote(path) +
                                " >/dev/null 2>&1; echo -n $?") == "0";
  }

  testsupport::TempRoot root_;
};

// Pins the whole text, column padding included. Both hosts get the site's TTL of 3600, while hosts
// not listed get 300.
TEST_F(ExpertCacheTest, MapFileOfTwoHosts) {
  const std::string want =
      "map $host $cache_enabled5 {\n"
      "\tdefault\t0;\t# \u27F5 default = NO CACHE\n"
      "\ta.test 1;\n"
      "\twww.a.test 1;\n"
      "}\n"
      "map $cache_enabled5 $cache_disabled5 {\t# helper\n"
      "\t0 1;\n"
      "\t1 0;\n"
      "}\n"
      "\n"
      "# TTL per host (only used when enabled)\n"
      "map $host $forced_ttl5 {\n"
      "        default                300;\n"
      "\ta.test 3600;\n"
      "\twww.a.test 3600;\n"
      "        example.invalid        600;\n"
      "}\n"
      "\n"
      "# Exclusion/normalization maps (only effective when enabled)\n"
      "map $host $cache_excluded_paths5   { default \"/admin,/api,/login\"; example.invalid "
      "\"/admin,/private\"; }\n"
      "map $host $cache_excluded_exts5    { default \".iso,.zip,.tar.gz,.tar,.rar,.7z,.xz\"; "
      "example.invalid \".iso,.zip,.tar.gz\"; }\n"
      "map $host $cache_strip_query_exts5 { default \".png,.jpg,.jpeg,.gif,.webp,.svg,.css,.js\"; "
      "example.invalid \".png,.jpg,.jpeg,.gif,.webp,.svg,.css,.js\"; }\n"
      "map $host $cache_drop_params5      { default "
      "\"time,timestamp,ts,v,ver,cachebust,utm_source,utm_medium,utm_campaign\";\n"
      "                                        example.invalid \"ts,v,ver\"; }";
  EXPECT_EQ(ExpertCacheMap(Site("a.test||www.a.test")), want);
}

// A host name that nginx would read as a map parameter, a regular
// expression or more than one token never becomes a key; the others stay.
TEST_F(ExpertCacheTest, HostNamesThatAreNotPlainKeysAreLeftOut) {
  // Each bad name fails for its own reason: a map parameter, a regular expression, a semicolon,
  // the name of the sample entry, and braces.
  const std::string map =
      ExpertCacheMap(Site("a.test||default||~^evil$||bad;host||example.invalid||b{c}.test"));
  EXPECT_NE(map.find("\ta.test 1;\n"), std::string::npos) << map;
  EXPECT_NE(map.find("\ta.test 3600;\n"), std::string::npos) << map;
  // The leading tab matters: the sample entry is indented with spaces and the refused names follow
  // a space in their comments, so neither is mistaken for a key.
  for (const char* bad : {"\tdefault 1;", "\t~^evil$", "\tbad;host", "\texample.invalid 1;",
                          "\texample.invalid 3600;", "\tb{c}.test"}) {
    EXPECT_EQ(map.find(bad), std::string::npos) << bad << "\n" << map;
  }
  EXPECT_NE(map.find("\t# host name left out: bad;host"), std::string::npos) << map;
}

TEST_F(ExpertCacheTest, OnWritesItsFilesAndOffRemovesThem) {
  const auto site = Site("a.test");
  // The scripts live below /etc/nginx even though this site's BasePath is the staging tree.
  const std::string key_script = root_("/etc/nginx/lua/build_cache_key.5.lua");
  const std::string ttl_script = root_("/etc/nginx/lua/force_ttl.5.lua");
  const std::string zone = site.BasePath + "/caches.d/5.conf";
  const std::string map = site.BasePath + "/maps.d/expert-cache.5.map";
  const std::string work = root_("/home/nginx/caches/site5");

  EXPECT_EQ(PerSiteExpertCache(site),
            "\tset $forced_cache_bypass5 0;\n\tset $forced_cache_key5 \"\";\n"
            "#\tBuild key + set bypass (Lua will auto-bypass when $cache_enabled5=0)\n"
            "\tset_by_lua_file $forced_cache_key5 " +
                key_script + ";");
  EXPECT_EQ(ReadFile(zone), "proxy_cache_path " + work +
                                " levels=1:2 keys_zone=forced_cache_site5:200m max_size=3g "
                                "inactive=2h use_temp_path=off;\n");
  EXPECT_EQ(ReadFile(map), ExpertCacheMap(site));
  EXPECT_TRUE(fs::is_directory(work + "/main"));
  EXPECT_TRUE(LuaCompiles(key_script));
  EXPECT_EQ(ReadFile(key_script), CacheKeyLua(5));

  // The TTL script appears only with this call; the server-level call above wrote the zone, the
  // map and the key script.
  EXPECT_EQ(PerSiteExpertCacheInLocation(site),
            "\tproxy_cache\tforced_cache_site5;\n"
            "\tproxy_cache_key\t$forced_cache_key5;\n"
            "\tproxy_cache_valid\tany 5m;\n"
            "\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 "
            "http_503 http_504;\n"
            "\tproxy_ignore_headers\tCache-Control Expires Set-Cookie;\n"
            "\tproxy_hide_header\tSet-Cookie;\n"
            "#\tIf cache is disabled OR bypass flag set \u2192 don't read/write cache\n"
            "\tproxy_cache_bypass      $cache_disabled5 $forced_cache_bypass5 $arg_purge "
            "$cache_private_request;\n"
            "\tproxy_no_cache          $cache_disabled5 $forced_cache_bypass5 $arg_purge "
            "$cache_private_request;\n"
            "#\tOnly force TTLs when cache is enabled (Lua file checks this)\n"
            "\theader_filter_by_lua_file " +
                ttl_script + ";");
  EXPECT_TRUE(LuaCompiles(ttl_script));

  // The copy keeps ID, BasePath and WorkDir, so switching off looks for exactly the files written
  // above.
  auto off = site;
  off.AdvancedCaching = 0;
  const std::string server = PerSiteExpertCache(off);
  const std::string location = PerSiteExpertCacheInLocation(off);
  EXPECT_TRUE(server.starts_with("#\tAdvanced Caching is not enabled for this site (")) << server;
  EXPECT_TRUE(location.starts_with("#\tAdvanced Caching is not enabled for this location ("))
      << location;
  for (const auto& gone : {key_script, ttl_script, zone, work}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // The map is the one file that stays when the feature goes off.
  EXPECT_TRUE(fs::exists(map));
}

// The cache directory stands bare in the zone line and is removed
// recursively: a value that is not one plain absolute path leaves the
// feature out, at both levels, with nothing written.
TEST_F(ExpertCacheTest, UnusableCacheDirectoryLeavesTheFeatureOut) {
  // The first and last values fail for want of a leading slash, the middle two because a space or
  // a semicolon would break up the zone line.
  for (const char* dir : {"caches/site5", "/home/nginx/my caches/site5", "/home/x;y/site5", ""}) {
    auto site = Site("a.test");
    site.AdvancedCacheParams.WorkDir = dir;
    const std::string server = PerSiteExpertCache(site);
    EXPECT_TRUE(server.starts_with("#\tAdvanced Caching left out: ")) << dir << ": " << server;
    EXPECT_TRUE(PerSiteExpertCacheInLocation(site).starts_with("#\t")) << dir;
    EXPECT_FALSE(fs::exists(site.BasePath + "/caches.d/5.conf")) << dir;
  }
}

}  // namespace
}  // namespace ConfiguratorCaches
