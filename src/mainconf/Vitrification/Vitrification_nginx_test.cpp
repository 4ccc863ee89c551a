// The showcase of a site served by the real nginx from the live tree: a
// host with a copy gets its pages, a host without one gets 404.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/Vitrification/Vitrification.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Vitrification {
namespace {

using NginxStructs::NginxSingleMainConf;
using testsupport::ReadFile;

// Gives each test its own root directory with logging set up and the GlobalConfigs hooks
// registered.
class VitrificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    GlobalConfigs::RegisterHooks();
  }
  // Runs before the member t is destroyed, so the databases are closed while their directory still
  // exists.
  void TearDown() override { dbpool::CloseAll(); }

  // A site with two hosts and one backend, of which tests change single fields. The backends are
  // filled in by hand and marked as loaded. BasePath is left empty, since Build sets it on its own
  // copy.
  static NginxSingleMainConf Showcase() {
    NginxSingleMainConf s;
    s.ID = 9;
    s.Type = 2;
    s.Servicename = "shop";
    s.VitrificationEnabled = 1;
    s.Hosts = "shop.example || blog.example";
    s.ServerNames = "\tserver_name shop.example blog.example;";
    s.ServerNamesAll = s.ServerNames;
    s.Listen_port_directive = "\tlisten 127.0.0.1:8909;";
    NginxStructs::NginxBackends b;
    b.ID = 1;
    b.Hostname = "127.0.0.1";
    b.Port = "8081";
    b.Enabled = 1;
    s.Backends = std::vector<NginxStructs::NginxBackends>{b};
    s.BackendsLoaded = true;
    s.BackendsCountOfHTP = 1;
    return s;
  }

  nginxtest::NginxRoot t;
};

TEST_F(VitrificationTest, EntriesFollowTheHead) {
  testsupport::WafOn();
  for (bool waf : {false, true}) {
    auto s = Showcase();
    s.ForceNoCheck = true;
    s.ModuleModSecurity = waf;
    const auto out = Build(false, s);
    EXPECT_TRUE(out.ok);
    // The leading newline joins the tail to the last line of the head. With waf false the
    // modsecurity entry is empty but still takes its line, so an empty line follows the opening
    // brace of the assets location.
    const std::string tail =
        "\n\tinclude " + t("/etc/nginx/root-directives/RemoveHeaders.9.conf;") +
        "\n\tif ($known_host9 = 0) { return 404; }\n\troot $docroot9;\n\tindex index.html;\n"
        "#\tACME challenge location not available\n"
        "\tlocation / { try_files $uri $uri/ /index.html; }\n\n"
        "\tlocation ~* \\.(css|js|jpg|jpeg|png|gif|ico|svg)$ {\n" +
        std::string(waf ? "\t\tmodsecurity off;" : "") +
        "\n\t\taccess_log off;\n\t\tlog_not_found off;\n\t\texpires max;\n\t}\n\n}\n";
    // Build took the record by value, so the base path has to be copied back before the head is
    // built again for comparison.
    s.BasePath = out.base_path;
    EXPECT_EQ(out.text, ConfiguratorFirstSection::Build(s).text + tail);
    EXPECT_EQ(ReadFile(t("/etc/nginx/reverse.d/0-9.conf")), out.text);
  }
}

TEST_F(VitrificationTest, StagingBuildStaysInStaging) {
  const std::string staging = t("/etc/nginx-temp/builder");
  // A file of another site left in staging; the listing at the end expects only 0-9.conf, so the
  // staging build has to clear reverse.d before it writes.
  testsupport::WriteFile(staging + "/reverse.d/0-3.conf", "server {}\n");
  std::filesystem::create_directories(staging + "/maps.d");  // the main configuration makes it
  auto s = Showcase();
  s.ForceNoCheck = true;
  const auto out = Build(true, s);
  EXPECT_EQ(out.base_path, staging);
  EXPECT_TRUE(std::filesystem::exists(staging + "/maps.d/Vitrification.9.map"));
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/maps.d/Vitrification.9.map")));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(staging + "/reverse.d")) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"0-9.conf"});
}

TEST_F(VitrificationTest, HeadErrorStillWritesAndTests) {
  auto s = Showcase();
  // Without server names the head fails, which makes Texts return the error text in place of the
  // server block. The broken nginx.conf then makes the configuration test fail too.
  s.ServerNames.clear();
  testsupport::WriteFile(t("/etc/nginx/nginx.conf"), "broken;\n");
  const auto out = Build(false, s);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.error.empty());
  EXPECT_TRUE(out.text.ends_with(" END WITH ERROR\n")) << out.text;
  EXPECT_EQ(out.text.find("known_host"), std::string::npos);
  // A failed test in the live tree must not leave a copy of the configuration behind.
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx-failed-config")));
}

TEST_F(VitrificationTest, ServesTheCopyOfKnownHostsOnly) {
  // Only shop.example gets a copy. blog.example is also among the site's names, so its request
  // reaches the same server block and must be turned away there.
  const std::string copy = t("/home/nginx/vitrification/9/shop.example/html");
  testsupport::WriteFile(copy + "/index.html", "<p>shop showcase</p>\n");
  testsupport::WriteFile(copy + "/about.html", "<p>about</p>\n");
  // ForceNoCheck is unset here, so Build has nginx test the whole tree, and the main configuration
  // must be in place before it.
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const auto out = Build(false, Showcase());
  ASSERT_TRUE(out.ok) << out.error << "\n" << out.text;

  const std::string conf = t("/etc/nginx/nginx.conf");
  // The pid file lies in the test root, and the same command string is used again with "-s quit",
  // so the signal reaches this instance and no other.
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + conf +
                            " -g 'pid " + t("/run/nginx.pid") + ";'";
  // A clean start prints nothing, so any output is a failure and is shown as the message.
  const std::string started = testsupport::Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;
  auto get = [](const std::string& host, const std::string& path) {
    // Connects to the local address and picks the site by its Host header; curl adds a space and
    // the status code, so a good answer ends in " 200".
    return testsupport::Capture("curl -s -w ' %{http_code}' -H 'Host: " + host +
                                "' http://127.0.0.1:8909" + path);
  };
  const std::string index = get("shop.example", "/");
  const std::string page = get("shop.example", "/about.html");
  const std::string fallback = get("shop.example", "/no/such/page");
  const std::string unknown = get("blog.example", "/");
  testsupport::Capture(nginx + " -s quit 2>&1");

  EXPECT_EQ(index, "<p>shop showcase</p>\n 200");
  EXPECT_EQ(page, "<p>about</p>\n 200");
  // try_files ends in /index.html, so an unknown path on a known host gives the front page with
  // 200 and not a 404.
  EXPECT_EQ(fallback, "<p>shop showcase</p>\n 200");
  EXPECT_TRUE(unknown.ends_with(" 404")) << unknown;
}

}  // namespace
}  // namespace Vitrification
