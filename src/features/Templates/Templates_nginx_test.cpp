// The error-page lines inside a site's server block under the whole staging
// main configuration, tested by the real nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "features/Templates/Templates.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Templates {
namespace {

class TemplatesNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    GlobalConfigs::RegisterHooks();
  }
  void TearDown() override { dbpool::CloseAll(); }

  nginxtest::NginxRoot t;
};

TEST_F(TemplatesNginxTest, ErrorPagesPassNginxTest) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string base = t("/etc/nginx-temp/builder");

  NginxStructs::NginxSingleMainConf site;
  site.ID = 31;
  site.BasePath = base;
  site.TemplatesValidErrorCodes =
      std::vector<std::int64_t>{403, 404, 496, 400, 500, 502, 503, 504, 405};
  const std::string lines = Build(site);
  ASSERT_FALSE(lines.empty());

  testsupport::WriteFile(base + "/reverse.d/0-31.conf",
                         "server {\n\tlisten 127.0.0.1:8931;\n\tserver_name pages.example;\n" +
                             lines + "\tlocation / {\n\t\treturn 404;\n\t}\n}\n");
  const std::string out =
      testsupport::Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + base +
                           "/nginx.conf -g 'pid " + t("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos) << out << "\n" << lines;
}

// A running nginx answers a missing page with the site's page, and a
// client cannot fetch the page by its own name as a normal resource.
TEST_F(TemplatesNginxTest, StatusIsAnsweredWithItsPage) {
  std::filesystem::create_directories(t("/etc/nginx/templates"));
  testsupport::WriteFile(t("/usr/share/zelmar-core/404.html"),
                         "<html><!-- TPL_IS_DEFAULT ---><p>page-404</p></html>");
  NginxStructs::NginxSingleMainConf site;
  site.ID = 32;
  site.TemplatesValidErrorCodes = std::vector<std::int64_t>{404};
  const std::string lines = Build(site);

  t.WriteConf("/nginx.conf", "server {\n\tlisten 127.0.0.1:8932;\n" + lines +
                                 "\tlocation / {\n\t\treturn 404;\n\t}\n}\n");
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = testsupport::Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;

  const std::string missing =
      testsupport::Capture("curl -s -w '%{http_code}' http://127.0.0.1:8932/nothing");
  const std::string direct = testsupport::Capture(
      "curl -s -w '%{http_code}' http://127.0.0.1:8932/error_page.404.32.html");
  testsupport::Capture(nginx + " -s quit 2>&1");

  EXPECT_NE(missing.find("<p>page-404</p>"), std::string::npos) << missing;
  EXPECT_EQ(missing.substr(missing.size() - 3), "404");
  // The internal location refuses the direct request (404), answered again
  // by the page itself.
  EXPECT_EQ(direct.substr(direct.size() - 3), "404");
}

}  // namespace
}  // namespace Templates
