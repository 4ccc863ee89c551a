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
  testsupport::WafOn();
  // The WAF's page routes only where nginx has ModSecurity.
  site.ModuleModSecurity =
      std::filesystem::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so");
  for (const int waf : {0, 1}) {
    SCOPED_TRACE(waf ? "WAF on" : "WAF off");
    site.EnableModSecurity = waf;
    const auto built = Build(site);
    nginxsites::WriteSideFiles(site.BasePath, built.side_files);
    const std::string& lines = built.text;
    ASSERT_FALSE(lines.empty());

    testsupport::WriteFile(base + "/reverse.d/0-31.conf",
                           "server {\n\tlisten 127.0.0.1:8931;\n\tserver_name pages.example;\n" +
                               lines + "\tlocation / {\n\t\treturn 404;\n\t}\n}\n");
    // The WAF's pages are served by Lua: loaded, with the site's other
    // modules, as the site writer does.
    ASSERT_TRUE(GlobalConfigs::LoadModules(true, GlobalConfigs::TreeModules(base)));
    const std::string out =
        testsupport::Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + base +
                             "/nginx.conf -g 'pid " + t("/run/nginx.pid") + ";' -t 2>&1");
    EXPECT_NE(out.find("test is successful"), std::string::npos) << out << "\n" << lines;
  }
}

// A running nginx answers each status with its own page under that status,
// and a client cannot fetch a page as a normal resource.
TEST_F(TemplatesNginxTest, StatusIsAnsweredWithItsPage) {
  std::filesystem::create_directories(t("/etc/nginx/templates"));
  for (const char* code : {"404", "502"}) {
    testsupport::WriteFile(
        t(std::string("/usr/share/zelmar-core/") + code + ".html"),
        std::string("<html><!-- TPL_IS_DEFAULT ---><p>page-") + code + "</p></html>");
  }
  NginxStructs::NginxSingleMainConf site;
  site.ID = 32;
  site.TemplatesValidErrorCodes = std::vector<std::int64_t>{404, 502};
  const auto built = Build(site);
  nginxsites::WriteSideFiles(site.BasePath, built.side_files);
  const std::string& lines = built.text;

  // Port 1 of the loopback refuses: the proxy answers 502.
  t.WriteConf("/nginx.conf", "server {\n\tlisten 127.0.0.1:8932;\n" + lines +
                                 "\tlocation /gateway {\n\t\tproxy_pass http://127.0.0.1:1;\n\t}\n"
                                 "\tlocation / {\n\t\treturn 404;\n\t}\n}\n");
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = testsupport::Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;

  const auto get = [](const std::string& path) {
    return testsupport::Capture("curl -s -w '%{http_code}' http://127.0.0.1:8932" + path);
  };
  const std::string missing = get("/nothing");
  const std::string gateway = get("/gateway");
  const std::string direct = get("/error_page.32.html");
  const std::string by_name = get("/error_page.502.32.html");
  testsupport::Capture(nginx + " -s quit 2>&1");

  EXPECT_NE(missing.find("<p>page-404</p>"), std::string::npos) << missing;
  EXPECT_EQ(missing.substr(missing.size() - 3), "404");
  EXPECT_NE(gateway.find("<p>page-502</p>"), std::string::npos) << gateway;
  EXPECT_EQ(gateway.substr(gateway.size() - 3), "502");
  // The internal location refuses the direct request (404), and a page's
  // file name is no resource of the site: both answered by the 404 page.
  for (const auto* answer : {&direct, &by_name}) {
    EXPECT_NE(answer->find("<p>page-404</p>"), std::string::npos) << *answer;
    EXPECT_EQ(answer->substr(answer->size() - 3), "404");
  }
}

}  // namespace
}  // namespace Templates
