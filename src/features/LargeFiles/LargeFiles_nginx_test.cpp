// The transfer lines in a static site's server block under the staging main
// configuration, tested by the real nginx: Debian's nginx has thread support
// but no file-aio, so the build-feature map is faked to add it for the
// five-line form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/LargeFiles/LargeFiles.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace LargeFiles {
namespace {

TEST(LargeFilesNginx, FiveLinesOfAStaticSitePassNginxTest) {
  nginxtest::NginxRoot t;
  std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
  ASSERT_TRUE(rplog::Setup(false));
  sockets::SET_INFO_INT("EnableNginx", 1);
  GlobalConfigs::RegisterHooks();
  auto features = nginxtools::ConfigureArguments();
  ASSERT_TRUE(features.contains("threads"));
  ASSERT_FALSE(features.contains("file-aio"));
  features.emplace("file-aio", "OK");
  ASSERT_TRUE(
      futils::GobFilePut(t(std::string(nginxtools::kConfigureArgsFile)), features).has_value());
  ASSERT_TRUE(GlobalConfigs::Build(true));

  NginxStructs::NginxSingleMainConf site;
  site.Type = 9;
  site.OptimizeForLargeFiles = 1;
  const std::string lines = Optimize(site);
  ASSERT_EQ(lines,
            "\tsendfile on;\n\ttcp_nopush on;\n\ttcp_nodelay on;\n\taio threads;\n\tdirectio 50m;");
  const std::string base = t("/etc/nginx-temp/builder");
  testsupport::WriteFile(base + "/reverse.d/0-42.conf",
                         "server {\n\tlisten 127.0.0.1:8942;\n\tserver_name files.example;\n" +
                             lines + "\n\tlocation / {\n\t\troot " + t("/home/www/42") +
                             ";\n\t}\n}\n");
  const std::string out =
      testsupport::Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + base +
                           "/nginx.conf -g 'pid " + t("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos) << out << "\n" << lines;
  dbpool::CloseAll();
}

}  // namespace
}  // namespace LargeFiles
