// PHP sites under the whole main configuration of each tree, tested and
// served by the real nginx. No PHP engine runs: a script request must
// reach the engine's socket (and fail there), everything else is nginx's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/php.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/features.h"
#include "storage/dbpool/dbpool.h"
#include "support/sitefixture.h"
#include "support/support.h"

namespace nginxsites {
namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;

// Every path in these tests goes through `t`, so the databases, sites, sockets and logs of a test
// stay under its own root. Unlike the fixture of the text tests, Site() leaves ForceNoCheck alone
// here, so ReversePHP() hands the result to nginx and `ok` reflects its verdict.
class PhpSiteNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t("/home/zelmar/SQLITE"));
    // Site() sets no Phpengine, and such a site is served by engine 1, so engine 1 gets the
    // document root and the socket directory. The socket itself is never created.
    fs::create_directories(t("/home/zelmar/phpreverse/1/var/www"));
    fs::create_directories(t("/home/zelmar/phpreverse/1/var/run"));
    ASSERT_TRUE(rplog::Setup(false));
    FixTables();
    GlobalConfigs::RegisterHooks();
  }
  void TearDown() override {
    // Section writers are process-wide and outlive the test that set them. They are cleared here
    // rather than at the end of the test body so that a failed assertion cannot leave them to the
    // next test.
    sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kDefaultPaths, nullptr);
    dbpool::CloseAll();
  }

  static NginxSingleMainConf Site() {
    NginxSingleMainConf s = testsupport::LocalSite(23, 1, "blog", 8923);
    s.TemplatesValidErrorCodes = std::vector<std::int64_t>{404, 502};
    return s;
  }

  nginxtest::NginxRoot t;
};

TEST_F(PhpSiteNginx, EveryFormPassesTheTestOfItsTree) {
  // A site file is tested inside its whole tree, so both main configurations, staging (true) and
  // live (false), must exist before the first ReversePHP() call.
  ASSERT_TRUE(GlobalConfigs::Build(true));
  ASSERT_TRUE(GlobalConfigs::Build(false));
  struct Case {
    const char* name;
    std::int64_t cgicache;
    bool webdav;
    std::int64_t redirect80;
    const char* rule;
  };
  const Case cases[] = {
      {"cache_off", 0, false, 0, ""},
      {"cache_on", 1, false, 0, ""},
      {"cache_on_webdav_port80", 1, true, 1, ""},
      {"redirect_only", 0, false, 0, "www.example.org"},
  };
  for (const auto& c : cases) {
    auto site = Site();
    site.Cgicache = c.cgicache;
    site.Redirect80To443 = c.redirect80;
    site.RedirectQueries = c.rule;
    if (c.webdav) {
      site.WebDavEnabled = 1;
      site.WebDavUser = "editor";
      site.WebDavPassword = "s3cret";
    }
    for (bool staging : {true, false}) {
      const auto out = ReversePHP(staging, site);
      EXPECT_TRUE(out.ok) << c.name << " staging=" << staging << "\n"
                          << out.error << "\n"
                          << out.text;
      // This line is written only when the cache is on. The redirect-only case has Cgicache 0 and
      // no FastCGI block, so the same comparison holds for it.
      const bool cached = out.text.find("fastcgi_cache php;") != std::string::npos;
      EXPECT_EQ(cached, c.cgicache == 1) << c.name;
    }
  }
}

// Two server-level access checks land in one block, which nginx accepts.
TEST_F(PhpSiteNginx, ServerAccessChecksAreMerged) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  // Both sections supply an access check of their own. Left as two access_by_lua_block directives
  // in one server they would be a duplicate, which nginx refuses, so the site writer has to join
  // them.
  sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden, [](const NginxSingleMainConf&) {
    return nginxsites::SectionTexts{
        "", {}, {nginxsites::LuaBlockCheck({"\t\tngx.var.skip_cache = \"0\""})}};
  });
  sitehooks::SetSectionWriter(sitehooks::Section::kDefaultPaths, [](const NginxSingleMainConf&) {
    return nginxsites::SectionTexts{"", {}, {nginxsites::LuaBlockCheck({"\t\tlocal a = 1"})}};
  });
  const auto out = ReversePHP(true, Site());
  EXPECT_TRUE(out.ok) << out.error << "\n" << out.text;
  std::size_t blocks = 0;
  // The search resumes one character after each hit. A block indented more deeply also contains
  // this needle and would be counted too.
  for (auto at = out.text.find("\taccess_by_lua_block {"); at != std::string::npos;
       at = out.text.find("\taccess_by_lua_block {", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 1u) << out.text;
}

TEST_F(PhpSiteNginx, BrokenSiteFailsTheTest) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  auto site = Site();
  // Only the site's own listen line is wrong and the main configuration is good, so the failure
  // has to come from nginx reading the site file.
  site.Listen_port_directive = "\tlisten 127.0.0.1:8923 no_such_parameter;";
  const auto out = ReversePHP(true, site);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.error.empty());
}

// Fixed ports: the live main configuration's status server on 1842.
class PhpSiteNginxSerial : public PhpSiteNginx {};

TEST_F(PhpSiteNginxSerial, RequestsReachFilesBlockedPathsAndTheEngine) {
  ASSERT_TRUE(GlobalConfigs::Build(false));
  // This is the document root of engine 1, the same directory the site file names as its root.
  testsupport::WriteFile(t("/home/zelmar/phpreverse/1/var/www/hello.txt"), "hello-php-site");
  auto site = Site();
  site.Cgicache = 1;
  const auto out = ReversePHP(false, site);
  ASSERT_TRUE(out.ok) << out.error;

  const std::string conf = t("/etc/nginx/nginx.conf");
  // The `-e` option keeps messages from before the configuration is read inside the tree. The pid
  // file is named on the command line so that the same string with `-s quit` finds this very
  // master process.
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + conf +
                            " -g 'pid " + t("/run/nginx.pid") + ";'";
  // A clean start prints nothing, so even a warning fails the test here.
  const std::string started = Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;
  // Returns the status code alone. The Host header picks the server block by name, and curl prints
  // 000 when the connection closes without a response.
  auto get = [](const std::string& path) {
    return Capture(
        "curl -s -o /dev/null -w '%{http_code}' -H 'Host: blog.example' "
        "http://127.0.0.1:8923" +
        path);
  };
  // All answers are collected first, then nginx is told to quit, and only then are they compared,
  // so a wrong answer does not leave the server holding its ports.
  const std::string file =
      Capture("curl -s -H 'Host: blog.example' http://127.0.0.1:8923/hello.txt");
  const std::string blocked = get("/tools/Msd1244/index.html");
  // The blocking rule matches with `~`, which is case-sensitive. The lower-case path slips past it
  // and ends at try_files, hence 404 and not a closed connection.
  const std::string lower = get("/tools/msd1244/index.html");
  // The PHP location checks that the script file exists before it passes the request on, so a
  // missing script gives 404 even though no engine listens.
  const std::string missing_script = get("/nothing.php");
  const std::string script = get("/index.php");
  Capture(nginx + " -s quit 2>&1");

  EXPECT_EQ(file, "hello-php-site");
  EXPECT_EQ(blocked, "000");  // 444: closed without an answer
  EXPECT_EQ(lower, "404");
  EXPECT_EQ(missing_script, "404");
  // The writer put index.php into the document root; with no engine on the
  // socket nginx answers 502, so the request went to FastCGI.
  EXPECT_EQ(script, "502") << ReadFile(t("/var/log/nginx/error.log"));
}

}  // namespace
}  // namespace nginxsites
