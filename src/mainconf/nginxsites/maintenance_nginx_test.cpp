// A site in maintenance under a real nginx: it passes the test against the
// whole staging main configuration, and once running answers every page
// with 503 and the maintenance page while the files of the maintenance
// directory are served as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "control/nginxtools/nginxtools.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/maintenance.h"
#include "mainconf/nginxsites/maintenance_test.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using testsupport::Capture;

// Has no trailing newline, so the body and the status that curl appends can be compared as one
// exact string.
constexpr const char* kPage = "<html><body><p>back soon</p></body></html>";

class MaintenanceNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    testsupport::WriteFile(t("/usr/share/zelmar-core/901.html"), kPage);
  }
  void TearDown() override {
    // `nginx_` is empty in a test that started no server. Otherwise it names the same
    // configuration and pid file as the start did, so the quit signal reaches this test's own
    // nginx.
    if (!nginx_.empty()) Capture(nginx_ + " -s quit 2>&1");
    dbpool::CloseAll();
  }

  static NginxStructs::NginxSingleMainConf Site() {
    NginxStructs::NginxSingleMainConf s = maintenancetest::ShopSite();
    // Follows the installed nginx: one built without the module would reject "modsecurity off;" as
    // an unknown directive.
    s.ModuleModSecurity = nginxtools::ConfigureArguments().contains("ngx_http_modsecurity");
    return s;
  }

  nginxtest::NginxRoot t;
  std::string nginx_;
};

TEST_F(MaintenanceNginxTest, PassesTheTestOfTheStagingMainConfiguration) {
  GlobalConfigs::RegisterHooks();
  // The main configuration has to be in the staging tree before the site is built, because the
  // site's build tests the whole tree.
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const auto built = MaintenanceSite(true, Site());
  EXPECT_TRUE(built.ok) << built.error << "\n" << built.text;
}

TEST_F(MaintenanceNginxTest, AnswersPagesWith503AndServesStaticFiles) {
  // Stands in the live tree before the build for the same reason; its include pulls in the site
  // file 0-5.conf.
  t.WriteConf("/etc/nginx/nginx.conf", "include " + t("/etc/nginx/reverse.d") + "/*.conf;\n");
  const auto built = MaintenanceSite(false, Site());
  ASSERT_TRUE(built.ok) << built.error << "\n" << built.text;
  // Directory 5 is the site's ID. The file can be added after the build because nginx looks up
  // static files on each request.
  testsupport::WriteFile(t("/home/nginx/maintenance/5/logo.png"), "PNG-BYTES");

  nginx_ = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
           " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx_ + " 2>&1");
  // Output here means a warning or an error, since nginx starts silently.
  ASSERT_EQ(started, "") << started;

  const std::string curl = "curl -s -m 5 -w ' %{http_code}' -H 'Host: shop.example' ";
  // The .php path matches no asset extension and falls to location /, while logo.png below matches
  // the asset location and keeps its 200.
  EXPECT_EQ(Capture(curl + "http://127.0.0.1:8950/index.php"), std::string(kPage) + " 503");
  EXPECT_EQ(Capture(curl + "http://127.0.0.1:8950/logo.png"), "PNG-BYTES 200");
}

}  // namespace
}  // namespace nginxsites
