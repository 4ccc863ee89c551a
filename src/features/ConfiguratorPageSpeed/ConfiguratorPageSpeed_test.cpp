/*
 * Checks the generated PageSpeed text by line count, by whole lines and by its ending, and checks
 * Build through files written below a private root. Site supplies a baseline with PageSpeed on and
 * the optional filters unset, and each case changes just the fields it is about. The line totals
 * are exact, so adding or dropping a directive in FileText means updating them.
 */
#include "features/ConfiguratorPageSpeed/ConfiguratorPageSpeed.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/sections.h"
#include "support/support.h"

namespace ConfiguratorPageSpeed {
namespace {

using NginxStructs::NginxSingleMainConf;

// NginxCachesDir is 1 so that the RedisServer line stays out whatever the password settings hold.
// That is why the "cache filters" case expects 26 lines, not 27.
NginxSingleMainConf Site(const std::string& base) {
  NginxSingleMainConf s;
  s.ID = 9;
  s.BasePath = base;
  s.Pagespeed = 1;
  s.ModulePageSpeed = true;
  s.NginxCachesDir = 1;
  return s;
}

// Adds one because the text has no newline at its end: "a\nb" counts as 2.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Matches a whole line, not a part of one. The newlines put around the text let its first and last
// lines match too.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class PageSpeedTest : public ::testing::Test {
 protected:
  // Needed before each test because the tested code can log, as redisPassWord does for a password
  // nginx cannot hold.
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  testsupport::TempRoot root_;
};

// Build, its file written as the site writer does.
std::string Built(const NginxSingleMainConf& s) {
  return testsupport::Written(s.BasePath, Build(s));
}

TEST_F(PageSpeedTest, OffOrNotCompiledWritesNothingAndKeepsAnOlderFile) {
  const std::string base = root_("/etc/nginx");
  const std::string file = base + "/pagespeed/9.conf";
  testsupport::WriteFile(file, "older");
  NginxSingleMainConf s = Site(base);
  s.Pagespeed = 0;
  EXPECT_TRUE(RE2::FullMatch(Built(s),
                             "#\t .*ConfiguratorPageSpeed\\.Build.* Module PageSpeed not enabled"))
      << Built(s);
  // Switched on again, since Build tests this field first and would otherwise never reach the
  // module check.
  s.Pagespeed = 1;
  s.ModulePageSpeed = false;
  EXPECT_TRUE(RE2::FullMatch(Built(s), "#\t .* Module PageSpeed not Compiled")) << Built(s);
  EXPECT_EQ(testsupport::ReadFile(file), "older");
}

// Each switch adds its block; images and WebP only inside the in-place
// optimisation block.
TEST_F(PageSpeedTest, SwitchesAddTheirFilters) {
  // The totals start from 24 lines: css adds 3, the cache filters 2, and the optimisation block 11
  // (3 before the images and 8 of HTML). Images add 12 and WebP 4, so the last case is 24 + 11 +
  // 12 + 4 = 51. An empty `has` or `lacks` skips that check.
  const struct {
    const char* name;
    std::int64_t css, cgi, perf, images, webp;
    std::size_t lines;
    const char* has;
    const char* lacks;
  } cases[] = {
      {"only PageSpeed", 0, 0, 0, 0, 0, 24,
       "\tpagespeed EnableFilters make_google_analytics_async;",
       "\tpagespeed InPlaceResourceOptimization on;"},
      {"css", 1, 0, 0, 0, 0, 27, "\tpagespeed EnableFilters fallback_rewrite_css_urls;", ""},
      {"cache filters", 0, 1, 0, 0, 0, 26, "\tpagespeed EnableFilters extend_cache;",
       "\tpagespeed RedisServer \"127.0.0.1:6379\";"},
      {"images without the block", 0, 0, 0, 1, 1, 24, "",
       "\tpagespeed EnableFilters rewrite_images;"},
      {"block alone", 0, 0, 1, 0, 0, 35, "\t### PageSpeed Html",
       "\tpagespeed EnableFilters rewrite_images;"},
      {"block with images and WebP", 0, 0, 1, 1, 1, 51,
       "\tpagespeed ImageResolutionLimitBytes 32000000;", ""},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s = Site("/b");
    s.PageSpeedCss = c.css;
    s.Cgicache = c.cgi;
    s.PageSpeedDisablePerFormance = c.perf;
    s.PageSpeedImages = c.images;
    s.PageSpeedWebp = c.webp;
    const std::string text = FileText(s, 1700000000);
    EXPECT_EQ(Lines(text), c.lines) << c.name << "\n" << text;
    EXPECT_TRUE(Has(text, "\tpagespeed XHeaderValue \"1700000000\";")) << c.name;
    if (*c.has) {
      EXPECT_TRUE(Has(text, c.has)) << c.name << "\n" << text;
    }
    if (*c.lacks) {
      // Searches for the text anywhere, which is stricter than Has: the directive may not appear
      // even as part of a longer line.
      EXPECT_EQ(text.find(c.lacks), std::string::npos) << c.name << "\n" << text;
    }
  }
}

// The local key/value server is named only for a site that uses it and
// when no password would be needed.
TEST_F(PageSpeedTest, KeyValueServerOnlyWithoutPassword) {
  const std::string server = "\tpagespeed RedisServer \"127.0.0.1:6379\";";
  const struct {
    const char* name;
    std::int64_t caches_dir, local, enabled;
    const char* redis_password;
    const char* cache_password;
    bool named;
  } cases[] = {
      {"no password", 0, 0, 0, "", "", true},
      {"caches on disk", 1, 0, 0, "", "", false},
      {"local server password", 0, 1, 1, "secret", "", false},
      {"local password while the local server is off", 0, 1, 0, "secret", "", true},
      {"remote password", 0, 0, 1, "", "abc", false},
      {"remote password of two characters", 0, 0, 1, "", "ab", true},
      {"password nginx cannot hold still counts", 0, 0, 1, "", "a\nb;", false},
  };
  for (const auto& c : cases) {
    // Every round sets all four settings, so no case inherits a password or switch from the one
    // before.
    sockets::SET_INFO_INT("NginxCacheRedisLocal", c.local);
    sockets::SET_INFO_INT("EnableRedisServer", c.enabled);
    (void)sockets::SET_INFO_STR("RedisPassword", c.redis_password);
    (void)sockets::SET_INFO_STR("NginxCacheRedisPassword", c.cache_password);
    NginxSingleMainConf s = Site("/b");
    s.Cgicache = 1;
    s.NginxCachesDir = c.caches_dir;
    const std::string text = FileText(s, 1);
    // Also pins the position: when the server is named, it must be the last line.
    EXPECT_EQ(text.ends_with("\n" + server), c.named) << c.name << "\n" << text;
  }
  (void)sockets::SET_INFO_STR("NginxCacheRedisPassword", "it's");
  // The last case left NginxCacheRedisLocal at 0, so the password just set is the one read.
  EXPECT_EQ(redisPassWord(), "\t\tredis2_query auth \"it's\";");
}

// The same site is built in two trees; the include line and the file must both follow BasePath.
TEST_F(PageSpeedTest, BuildWritesTheFileOfTheTreeBeingBuilt) {
  for (const char* tree : {"/etc/nginx", "/etc/nginx-temp/builder"}) {
    const std::string base = root_(tree);
    EXPECT_EQ(Built(Site(base)), "\tinclude " + base + "/pagespeed/9.conf;");
    const std::string text = testsupport::ReadFile(base + "/pagespeed/9.conf");
    EXPECT_EQ(Lines(text), 24u) << tree;
    EXPECT_TRUE(
        text.starts_with("\tlocation ~ \".pagespeed.([a-z].)?[a-z]{2}.[^.]{10}.[^.]+\" "
                         "{ add_header \"\" \"\"; }\n"))
        << text;
  }
}

}  // namespace
}  // namespace ConfiguratorPageSpeed
