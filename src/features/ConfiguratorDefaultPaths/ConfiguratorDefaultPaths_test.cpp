/*
 * Golden-text tests for the cache section of a site's server block. The fixture gives a site with
 * ID 7 whose tree lies in a temporary root; a test sets the cache switches on it, and Built runs
 * Build and writes the bypass map as a side file, so both the returned text and the map on disk
 * can be checked. One test compares the disk-cache directives in full, one the Redis locations,
 * and a table covers how the switches combine.
 */
#include "features/ConfiguratorDefaultPaths/ConfiguratorDefaultPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/log/log.h"
#include "support/sections.h"
#include "support/support.h"

namespace ConfiguratorDefaultPaths {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DefaultPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  // The ID shows up in the expected texts as "service7", "$bypass_cache7" and "ByPassCache.7.map",
  // so a change here must be carried into those strings. BasePath lies below the temporary root,
  // which keeps the map away from the real /etc/nginx.
  NginxSingleMainConf Site() const {
    NginxSingleMainConf s;
    s.ID = 7;
    s.BasePath = root_("/etc/nginx");
    return s;
  }
  testsupport::TempRoot root_;
};

// Build, its map written as the site writer does.
std::string Built(const NginxSingleMainConf& s) {
  // Build alone leaves the map as a pending side file; the checks on maps.d need it applied to the
  // tree first.
  return testsupport::Written(s.BasePath, Build(s));
}

// The whole text of a site caching on disk: one visitor's Set-Cookie is
// never stored for the next (no "proxy_ignore_headers Set-Cookie"), and only
// GET answers are cached.
TEST_F(DefaultPathsTest, DiskCacheDirectives) {
  auto s = Site();
  // No Proxy_cache_valid is set here, so the default lifetime applies: 4320 minutes in
  // proxy_cache_valid. The expected max-age agrees with it: 4320 * 60 = 259200 seconds, plus
  // 60000, gives 319200.
  s.NginxCachesDir = 1;
  const std::string got = Built(s);
  const std::string want =
      "\n"
      "\tproxy_cache maincache;\n"
      "\tproxy_cache_key \"service7,$request_method,$request_uri\";\n"
      "\tproxy_cache_valid 200 4320m;\n"
      "\tproxy_cache_bypass $bypass_cache7;\n"
      "\tproxy_cache_bypass $cache_private_request;\n"
      "\tproxy_no_cache $cache_private_request $cache_private_answer $upstream_http_set_cookie;\n"
      "\tproxy_hide_header Cache-Control;\n"
      "\tmore_set_headers -s '200 201 204 206 301 302 303 304 307 308' \"Cache-Control: public, "
      "max-age=319200\";\n"
      "\tproxy_hide_header ETag;\n"
      "\tproxy_hide_header Last-Modified;\n"
      "\tproxy_cache_methods GET;\n"
      "\tproxy_cache_revalidate off;\n"
      "\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 http_503 "
      "http_504;\n"
      "\tproxy_cache_lock on;\n"
      "\tproxy_ignore_headers \"Cache-Control\";\n"
      "\tproxy_ignore_headers Expires;\n"
      "\tproxy_ignore_headers Vary;\n"
      "\tproxy_ignore_headers X-Accel-Expires;\n"
      "\tetag off;\n"
      "\n#\t";
  // Compared as a prefix, because the text between the last "#\t" and the closing words is not
  // pinned by this test. If the output is shorter than the expected text, substr returns what
  // there is and the comparison fails instead of throwing.
  EXPECT_EQ(got.substr(0, want.size()), want);
  // With only the disk cache on, the Redis part shrinks to a comment, and that comment ends the
  // section.
  EXPECT_TRUE(got.ends_with(" Cache is not enabled")) << got;
  EXPECT_TRUE(fs::exists(root_("/etc/nginx/maps.d/ByPassCache.7.map")));
}

TEST_F(DefaultPathsTest, RedisLocations) {
  auto s = Site();
  s.Cgicache = 1;
  // Counted in minutes: the store location must expire a key after 10 * 60 = 600 seconds.
  s.Proxy_cache_valid = 10;
  const std::string want =
      "\tlocation /redis-fetch {\n"
      "\t\tinternal;\n"
      "\t\tset  $redis_key $args;\n"
      "\t\tredis_pass  127.0.0.1:6379;\n"
      "\t}\n"
      "\n"
      "\tlocation /redis-store {\n"
      "\t\tinternal;\n"
      "\t\tset_unescape_uri $key $arg_key ;\n"
      "\t\tredis2_query  set $key $echo_request_body;\n"
      "\t\tredis2_query expire $key 600;\n"
      "\t\tredis2_pass  127.0.0.1:6379;\n"
      "\t}";
  EXPECT_EQ(redisVirtualPaths(s), want);
  // The browser lifetime follows the same setting: 600 seconds plus 60000 gives 60600.
  EXPECT_TRUE(Has(Built(s), "\"Cache-Control: public, max-age=60600\";\n"));

  // The firewall is switched on both globally and for the site, after the first comparison, which
  // expects locations without a modsecurity line. Each internal location must then switch it off
  // for itself.
  testsupport::WafOn();
  s.ModuleModSecurity = true;
  // Zero selects the default lifetime, 4320 minutes, so the key expires after 259200 seconds.
  s.Proxy_cache_valid = 0;
  const std::string waf = redisVirtualPaths(s);
  EXPECT_TRUE(Has(waf, "/redis-fetch {\n\t\tinternal;\n\tmodsecurity off;\n\t\tset  $redis_key"))
      << waf;
  EXPECT_TRUE(Has(waf, "/redis-store {\n\t\tinternal;\n\tmodsecurity off;\n\t\tset_unescape_uri"))
      << waf;
  EXPECT_TRUE(Has(waf, "\t\tredis2_query expire $key 259200;\n")) << waf;
}

// Each case sets six switches and lists fragments that the section must and must not contain. The
// "lacks" lists matter as much as the others: they show that an inactive cache leaves no directive
// behind, and that disk caching suppresses the Redis locations even with Cgicache on.
TEST_F(DefaultPathsTest, SwitchesOfTheSite) {
  struct Case {
    const char* name;
    std::int64_t advanced, cgicache, disk, weebly, revalidate, show_status;
    std::vector<std::string> has, lacks;
  };
  const Case cases[] = {
      {"expert cache, Redis",
       1,
       1,
       0,
       0,
       0,
       0,
       {"\n\t# ", " \"AdvancedCaching\" is enabled\n\tlocation /redis-fetch {"},
       {"proxy_cache maincache;"}},
      {"nothing cached",
       0,
       0,
       0,
       0,
       0,
       0,
       {" \"CacheFeature\" is not enabled\n#\t", " Cache is not enabled"},
       {"proxy_cache", "location"}},
      {"normalized key",
       0,
       0,
       1,
       1,
       0,
       0,
       {"\tproxy_cache_key \"service7,$request_method,$normalized_uri\";"},
       {"$request_uri"}},
      {"revalidate and status",
       0,
       0,
       1,
       0,
       1,
       1,
       {"\tproxy_cache_revalidate on;",
        "\tmore_set_headers -s '200 201 204 206 301 302 303 304 307 308' \"X-Cache-Status: "
        "$upstream_cache_status\";\n\tetag off;\n"},
       {"revalidate off"}},
      {"disk wins over Redis",
       0,
       1,
       1,
       0,
       0,
       0,
       {"\tproxy_cache maincache;", " Cache on disk is active"},
       {"location"}},
  };
  // A map that an older build left: it stays only while a directive reads it.
  const std::string map = root_("/etc/nginx/maps.d/ByPassCache.7.map");
  for (const auto& c : cases) {
    // Written anew for each case, since a case without cache directives removes it and the next
    // one must again start with a leftover map.
    testsupport::WriteFile(map, "map $request_uri $bypass_cache7 {\n\tdefault 0;\n}\n");
    auto s = Site();
    s.AdvancedCaching = c.advanced;
    s.Cgicache = c.cgicache;
    s.NginxCachesDir = c.disk;
    s.EnforceWeebly = c.weebly;
    s.Proxy_cache_revalidate = c.revalidate;
    s.DisableHideHeadersDefault = c.show_status;
    const std::string got = Built(s);
    // The leading newline comes from Build itself, whichever form the directives or their
    // replacement comment take.
    EXPECT_TRUE(got.starts_with("\n")) << c.name;
    for (const auto& h : c.has) EXPECT_TRUE(Has(got, h)) << c.name << ": " << h << "\n" << got;
    for (const auto& l : c.lacks) EXPECT_FALSE(Has(got, l)) << c.name << ": " << l << "\n" << got;
    // Ties the file to the text in both directions: a directive that reads $bypass_cache7 needs
    // the map, and a map that no directive reads must be gone.
    EXPECT_EQ(fs::exists(map), Has(got, "$bypass_cache7")) << c.name;
  }
}

}  // namespace
}  // namespace ConfiguratorDefaultPaths
