// The text of a PHP site's server file and the side files its writer
// leaves, with the nginx test skipped (php_nginx_test.cpp runs it).
#include "mainconf/nginxsites/php.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/features.h"
#include "storage/dbpool/dbpool.h"
#include "support/sitefixture.h"
#include "support/support.h"

namespace nginxsites {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// These tests read the generated text and files without a main configuration or a running nginx.
// Each test has its own root, and TearDown() drops the process-wide hardening writer and the open
// databases.
class PhpSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    FixTables();
  }
  void TearDown() override {
    sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden, nullptr);
    dbpool::CloseAll();
  }

  static NginxSingleMainConf Site() {
    NginxSingleMainConf s = testsupport::LocalSite(21, 1, "php", 8921);
    // A marker text, expected later as the opening line of the site's root-directives file.
    s.StubModulesRules = "#\tstub rules";
    // Without this the build would run the nginx test, which cannot pass in a tree that has no
    // main configuration.
    s.ForceNoCheck = true;
    return s;
  }
  // The staging tree lives under /etc/nginx-temp/builder and the live one under /etc/nginx. The 21
  // in the name is the ID given in Site() and must change with it.
  std::string SiteFile(bool staging) const {
    return root_(staging ? "/etc/nginx-temp/builder" : "/etc/nginx") + "/reverse.d/0-21.conf";
  }

  testsupport::TempRoot root_;
};

// Position of `needle` in `text` after `from`; npos fails the caller's check.
std::size_t After(const std::string& text, const std::string& needle, std::size_t from) {
  // Calls are chained: each takes the position the last one returned, and a single miss carries
  // npos to the end, so one final check covers the whole sequence. The search starts at the
  // beginning of the previous match, not behind it, so neighbouring needles may overlap.
  return from == std::string::npos ? from : text.find(needle, from);
}

TEST_F(PhpSiteTest, FastCgiCacheFollowsItsSwitches) {
  struct Case {
    const char* name;
    std::int64_t cgicache, caches_dir, valid;
    const char* valid_line;  // nullptr: cache off
  };
  // Either switch turns the cache on, but only with the value 1: Cgicache 2 counts as off. A
  // validity of 0 falls back to 4320 minutes, while 15 is written as it stands.
  const Case cases[] = {
      {"off", 0, 0, 15, nullptr},
      {"site_switch_default_validity", 1, 0, 0, "\t\tfastcgi_cache_valid 200 302 4320m;"},
      {"global_switch", 0, 1, 15, "\t\tfastcgi_cache_valid 200 302 15m;"},
      {"other_value_is_off", 2, 0, 15, nullptr},
  };
  for (const auto& c : cases) {
    auto site = Site();
    // Each case has its own base directory, so a map file left by one case cannot satisfy or spoil
    // the check of another.
    site.BasePath = root_(std::string("/t/") + c.name);
    fs::create_directories(site.BasePath + "/maps.d");  // the main configuration makes it
    site.Cgicache = c.cgicache;
    site.NginxCachesDir = c.caches_dir;
    site.Proxy_cache_valid = c.valid;
    // The call returns the directives and, with the cache on, also writes the bypass map as a side
    // effect. With the cache off it must leave no map behind.
    const std::string text = fastcgiCache(site);
    const bool map = fs::exists(site.BasePath + "/maps.d/ByPassCache.21.map");
    if (c.valid_line == nullptr) {
      EXPECT_EQ(text, "\t# fastcgi_cache() \"CacheFeature\" is not enabled") << c.name;
      EXPECT_FALSE(map) << c.name;
      continue;
    }
    EXPECT_TRUE(map) << c.name;
    EXPECT_NE(text.find(c.valid_line), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("\t\tfastcgi_cache php;"), std::string::npos) << c.name;
    // The bypass variable carries the site ID, which keeps the maps of different sites apart
    // inside one nginx configuration.
    EXPECT_NE(text.find("\t\tfastcgi_cache_bypass $skip_cache $bypass_cache21;"), std::string::npos)
        << c.name;
    // The variable gets its 0 before the first condition, so a request that matches none of the
    // conditions still has a defined value.
    EXPECT_TRUE(text.starts_with("\tset $skip_cache 0;\n\tif ($request_method = POST) {"))
        << c.name;
    EXPECT_TRUE(text.ends_with("\n\t\tfastcgi_no_cache $skip_cache;")) << c.name;
  }
}

TEST_F(PhpSiteTest, FastCgiBlockTalksToTheSiteEngine) {
  // Pairs of the engine stored in the record and the engine really used: 0 means none chosen and
  // becomes 1, while 3 stays 3.
  for (const auto& [engine, used] : std::vector<std::pair<int, int>>{{0, 1}, {3, 3}}) {
    auto site = Site();
    site.Phpengine = engine;
    const std::string text = fastcgiParams(site);
    EXPECT_NE(text.find(fmt::format("\n\t\tfastcgi_pass \t   unix:{}/home/zelmar/phpreverse/{}/"
                                    "var/run/php.sock;\n",
                                    root_.path(), used)),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("\t# fastcgi_cache() \"CacheFeature\" is not enabled\n"));
    EXPECT_NE(text.find("\t\tfastcgi_param   SCRIPT_FILENAME          "
                        "$document_root$fastcgi_script_name;\n"),
              std::string::npos);
    // The block ends without a newline; the caller adds it together with the closing brace of the
    // location.
    EXPECT_TRUE(
        text.ends_with("\n#\t\tPHP only, required if PHP was built with "
                       "--enable-force-cgi-redirect\n\t\tfastcgi_param   REDIRECT_STATUS  "
                       "       200;"));
  }
}

TEST_F(PhpSiteTest, MainFormServesTheEngineAndWritesItsFiles) {
  fs::create_directories(root_("/home/zelmar/phpreverse/1/var/www"));
  auto site = Site();
  site.Limit_conn = 7;
  const auto out = ReversePHP(true, site);

  ASSERT_TRUE(out.ok);
  // The values the build settled on are not in its result, so the same read is repeated on a copy
  // to look at them.
  auto seen = site;  // the record as the build's read leaves it
  ASSERT_TRUE(ReadPhp(true, seen));
  EXPECT_TRUE(seen.TempBuild);
  EXPECT_EQ(seen.Phpengine, 1);
  // No web directory was set, so it defaults to /home/www/ plus the site ID. The record keeps the
  // path without the test root, while the directory itself is made under the root.
  EXPECT_EQ(seen.WebDirectory, "/home/www/21");
  EXPECT_TRUE(fs::is_directory(root_("/home/www/21")));
  const std::string text = ReadFile(SiteFile(true));
  // The returned text and the file on disk have to be identical, so later checks may use either
  // one.
  EXPECT_EQ(out.text, text);

  // No rule: the file opens with the rule's error and the zero length.
  EXPECT_TRUE(text.starts_with("\n#\tNo  redirect queries () \n# ")) << text;
  EXPECT_NE(text.find(" GlobalRedirect=0, Redirect80To443=0\n"), std::string::npos);
  // No port-80 server without Redirect80To443.
  EXPECT_EQ(text.find("Return a 301 to https"), std::string::npos);

  const std::string base = root_("/etc/nginx-temp/builder");
  // From here on the order counts as much as the content. The chain walks from the server header
  // through `location /` to the PHP location, and inside `location /` the header include and the
  // blocking rule come before the site's own rules and try_files.
  std::size_t at = text.find("PRODUCTION SERVER");
  at = After(text, "\tlisten 127.0.0.1:8921;\n\tserver_name php.example;\n", at);
  at = After(text, "\tlimit_conn\taddr 7;\n\tlimit_conn_log_level error;\n", at);
  at = After(text,
             "\tindex index.htm index.html index.php;\n\troot " + root_.path() +
                 "/home/zelmar/phpreverse/1/var/www;\n#\tWebDavEnabled = 0 ()\n",
             at);
  at = After(text, "\tlocation / {\n#\t\tnginxsites.ReversePHP(207)\n", at);
  at = After(text, "\t\tinclude " + base + "/root-directives/RemoveHeaders.21.conf;\n", at);
  at = After(text, "\t\tif ($uri ~ Msd1244/index){ return 444;}\n", at);
  at = After(text,
             "\t\tinclude " + base +
                 "/root-directives/21.conf;\n\t\ttry_files $uri $uri/ =404;\n"
                 "\t}\n\n\tlocation ~ [^/]\\.php(/|$) {\n\t\tfastcgi_split_path_info "
                 "^(.+?\\.php)(/.*)$;\n\t\tif (!-f $document_root$fastcgi_script_name) {\n"
                 "\t\t\treturn 404;\n\t\t}\n\t# fastcgi_cache()",
             at);
  // The last FastCGI parameter ends in `200;`, then come the closing braces of the PHP location
  // and of the server.
  at = After(text, "200;\n\t}\n\n\n}", at);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n}"));

  const std::string rules = ReadFile(base + "/root-directives/21.conf");
  // The rules included by `location /` begin with the site's StubModulesRules text.
  EXPECT_TRUE(rules.starts_with("#\tstub rules\n")) << rules;
  EXPECT_TRUE(rules.ends_with("\n"));
  EXPECT_TRUE(fs::exists(base + "/root-directives/RemoveHeaders.21.conf"));
  // The document root was empty, so the writer put a start page there. The next test covers the
  // case where one already exists.
  EXPECT_EQ(ReadFile(root_("/home/zelmar/phpreverse/1/var/www/index.php")), "<?php phpinfo() ?>");
}

TEST_F(PhpSiteTest, ExistingIndexPhpIsLeftAlone) {
  fs::create_directories(root_("/home/zelmar/phpreverse/3/var/www"));
  // The file is in place before the build, and its content must come through unchanged.
  testsupport::WriteFile(root_("/home/zelmar/phpreverse/3/var/www/index.php"), "<?php mine();");
  auto site = Site();
  site.Phpengine = 3;
  const auto out = ReversePHP(false, site);
  auto seen = site;
  ASSERT_TRUE(ReadPhp(false, seen));
  EXPECT_EQ(seen.Phpengine, 3);
  EXPECT_EQ(ReadFile(root_("/home/zelmar/phpreverse/3/var/www/index.php")), "<?php mine();");
  EXPECT_NE(out.text.find("/home/zelmar/phpreverse/3/var/run/php.sock;"), std::string::npos);
}

TEST_F(PhpSiteTest, ErrorPagesOnlyInTheLiveTree) {
  auto site = Site();
  site.TemplatesValidErrorCodes = std::vector<std::int64_t>{404};
  // The same record is built into both trees, so the tree alone explains the difference between
  // the two texts.
  const auto staged = ReversePHP(true, site);
  const auto live = ReversePHP(false, site);
  EXPECT_EQ(staged.text.find("error_page 404"), std::string::npos);
  EXPECT_NE(live.text.find("\terror_page 404 /error_page.21.html;"), std::string::npos)
      << live.text;
  auto seen = site;
  seen.TempBuild = true;  // as the staging read leaves it
  // ReadPhp() sets TempBuild from its argument in both directions. A record that was used for
  // staging therefore does not carry the flag into a live build.
  ASSERT_TRUE(ReadPhp(false, seen));
  EXPECT_FALSE(seen.TempBuild);
}

TEST_F(PhpSiteTest, RedirectRuleMakesARedirectOnlySite) {
  auto site = Site();
  site.RedirectQueries = "www.example.org";
  site.Redirect80To443 = 1;
  const auto out = ReversePHP(true, site);
  ASSERT_TRUE(out.ok);
  const std::string& text = out.text;
  EXPECT_TRUE(text.starts_with("\n# ")) << text;
  EXPECT_NE(text.find(" GlobalRedirect=51, Redirect80To443=1\n#\t Server block"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n\treturn 302 $scheme://www.example.org/$request_uri;\n}")) << text;
  // The rule replaces the whole PHP form: no script location, no rules file and no web directory,
  // even though Redirect80To443 is set as well.
  EXPECT_EQ(text.find("location ~ [^/]"), std::string::npos);
  EXPECT_EQ(text.find("PRODUCTION SERVER"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_("/etc/nginx-temp/builder/root-directives/21.conf")));
  EXPECT_FALSE(fs::exists(root_("/home/www/21")));
}

TEST_F(PhpSiteTest, PortEightyServerAlwaysRedirects) {
  struct Case {
    const char* name;
    const char* rule;
    bool deny;
  };
  // No rule at all, and a rule whose URL gives no line.
  const Case cases[] = {{"no_rule", "", false}, {"unusable_url", "http://[bad", true}};
  for (const auto& c : cases) {
    auto site = Site();
    site.Redirect80To443 = 1;
    site.DenyAccess = c.deny ? 1 : 0;
    site.RedirectQueries = c.rule;
    const auto out = ReversePHP(true, site);
    const std::string& text = out.text;
    std::size_t at = text.find("#\t-------------------- Return a 301 to https");
    at = After(text, "\tlisten 80;\n\tserver_name php.example;\n", at);
    at = After(text, "\tlocation / {\n\tinclude ", at);
    at = After(text, "#\tGlobalConfigs.RedirectUri()\n", at);
    // The deny line belongs only to the case with DenyAccess set, and it has to stand between the
    // RedirectUri part and the final return.
    if (c.deny) at = After(text, "\tdeny all;\n", at);
    at = After(text, "\treturn 301 https://$host$request_uri;\n\t}\n}\n\n\n\n", at);
    EXPECT_NE(at, std::string::npos) << c.name << "\n" << text;
  }
}

TEST_F(PhpSiteTest, WebDavNeedsUserAndPassword) {
  auto site = Site();
  site.WebDavEnabled = 1;
  site.WebDavUser = "ab";
  // The password stays the same in both halves of the test, so the user name decides: `ab`
  // switches WebDAV off during the read, `alice` leaves it on.
  site.WebDavPassword = "secret";
  auto out = ReversePHP(true, site);
  auto seen = site;
  ASSERT_TRUE(ReadPhp(true, seen));
  EXPECT_EQ(seen.WebDavEnabled, 0);
  // The comment shows the value after the read, so it says 0 although the record asked for 1.
  EXPECT_NE(out.text.find("#\tWebDavEnabled = 0 (ab)\n"), std::string::npos);
  EXPECT_EQ(out.text.find("/webdav21"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_("/etc/nginx-temp/builder/root-directives/21.auth.allow")));

  site.WebDavUser = "alice";
  out = ReversePHP(true, site);
  seen = site;
  ASSERT_TRUE(ReadPhp(true, seen));
  EXPECT_EQ(seen.WebDavEnabled, 1);
  const std::string& text = out.text;
  // The `^~` prefix makes nginx skip the regular-expression locations, so a .php file under
  // /webdav21 is not handed to the engine.
  const auto dav = text.find("#\tWebDavEnabled = 1 (alice)\n\tlocation ^~ /webdav21 {");
  EXPECT_NE(dav, std::string::npos) << text;
  // The alias is the default web directory of the site, not the engine's document root.
  EXPECT_NE(text.find("\t\talias " + root_.path() + "/home/www/21;"), std::string::npos) << text;
  EXPECT_LT(dav, text.find("\tlocation / {\n#\t\tnginxsites.ReversePHP(207)"));
  EXPECT_TRUE(fs::exists(root_("/etc/nginx-temp/builder/root-directives/21.auth.allow")));
  // The password stands nowhere in the site file.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(PhpSiteTest, RefusedWebDirectoryStopsTheBuild) {
  // A system directory, a path that climbs out of /home/www to /root, and a directory under /var
  // that is not on the accepted side, unlike /var/www/shop below.
  for (const char* dir : {"/etc/nginx", "/home/www/../../root", "/var/lib/php"}) {
    // Clears the output of the previous round, so the checks for absent files speak about this
    // directory alone.
    fs::remove_all(root_("/etc/nginx-temp/builder/reverse.d"));
    auto site = Site();
    site.WebDirectory = dir;
    const auto out = ReversePHP(true, site);
    EXPECT_FALSE(out.ok) << dir;
    EXPECT_EQ(out.error, "web directory not allowed") << dir;
    // The refusal comes before any writing: neither the site file nor the rules file may exist.
    EXPECT_FALSE(fs::exists(SiteFile(true))) << dir;
    EXPECT_FALSE(fs::exists(root_("/etc/nginx-temp/builder/root-directives/21.conf"))) << dir;
  }
  auto site = Site();
  site.WebDirectory = "/var/www/shop";
  const auto out = ReversePHP(true, site);
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(fs::is_directory(root_("/var/www/shop")));
}

TEST_F(PhpSiteTest, DenyAccessReplacesTheHardening) {
  int calls = 0;
  // The writer holds a reference to the local counter, so it must not outlive this test;
  // TearDown() removes it.
  sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden,
                              sitehooks::TextOnly([&calls](const NginxSingleMainConf&) {
                                ++calls;
                                return std::string("\t# hardening");
                              }));
  auto site = Site();
  auto out = ReversePHP(true, site);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(out.text.find("\t# hardening\n"), std::string::npos);

  site.DenyAccess = 1;
  out = ReversePHP(true, site);
  // The count stays at 1, so with DenyAccess the hardening writer is not even called, rather than
  // called and its text thrown away.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(out.text.find("FILTERS END -------------------\n\tdeny all;\n"), std::string::npos)
      << out.text;
}

// Values of the site database reach comments only in comment-safe form.
TEST_F(PhpSiteTest, UserNameInCommentCannotBreakTheLine) {
  auto site = Site();
  site.WebDavUser = "x\n\tlocation /evil {";
  const auto out = ReversePHP(true, site);
  EXPECT_EQ(out.text.find("\n\tlocation /evil"), std::string::npos);
  // The line break has become a space and the tab is kept, so the whole value stays behind the
  // comment sign.
  EXPECT_NE(out.text.find("#\tWebDavEnabled = 0 (x \tlocation /evil {)"), std::string::npos)
      << out.text;
}

}  // namespace
}  // namespace nginxsites
