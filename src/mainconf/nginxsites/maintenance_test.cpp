// The maintenance form of a site: its text with and without the WAF
// switch, a failed head, and the staging build that still copies the page.
#include "mainconf/nginxsites/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/modules.h"
#include "mainconf/nginxsites/maintenance_test.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPage = "<html><body><p>back soon</p></body></html>";

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    // Source of the page for code 901; the tests expect its bytes unchanged in maintenance.html.
    testsupport::WriteFile(root_("/usr/share/zelmar-core/901.html"), kPage);
  }
  void TearDown() override { dbpool::CloseAll(); }

  static NginxStructs::NginxSingleMainConf Site() {
    NginxStructs::NginxSingleMainConf s = maintenancetest::ShopSite();
    // Skips the nginx test of the build, so the text can be checked without a main configuration
    // in the temporary root.
    s.ForceNoCheck = true;
    return s;
  }

  testsupport::TempRoot root_;
};

// "modsecurity off;" only where ModSecurity can be on: anywhere else the
// line is dead text that still makes the tree load the module.
TEST_F(MaintenanceTest, LocationsBeginWithWafSwitchOrEmptyLine) {
  // Each case rebuilds site 5 in the same root, so the files read back below must have been
  // replaced by the latest build.
  for (const auto& c : testsupport::kWafSwitchCases) {
    SCOPED_TRACE(c.name);
    testsupport::SetWafSettings(c);
    auto site = Site();
    site.ModuleModSecurity = c.module;
    const auto built = MaintenanceSite(false, site);
    const std::string dir = root_("/home/nginx/maintenance/5");
    const std::string& text = built.text;

    EXPECT_TRUE(built.ok);
    EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/reverse.d/0-5.conf")), text);
    // The switch is one entry of the joined text: with it the location starts with the directive's
    // line, without it with a bare line break. The same string is expected in all three locations:
    // /, @maintenance and the assets.
    const std::string first = c.waf ? "\t\tmodsecurity off;\n" : "\n";
    EXPECT_THAT(
        text,
        HasSubstr("\tlocation / {\n" + first +
                  "\t\treturn 503; # Service Unavailable\n"
                  "\t}\n\n\terror_page 503 @maintenance;\n\tlocation @maintenance {\n"
                  "#\tTemplate Source [" +
                  root_("/etc/nginx/templates/error_page.901.5.html") + "]\n" + first +
                  "\t\trewrite ^(.*)$ /maintenance.html break;\n\t}\n\n"
                  "\tlocation ~* \\.(css|js|jpg|jpeg|png|gif|ico|svg)$ {\n" +
                  first +
                  "\t\taccess_log off;\n\t\tlog_not_found off;\n\t\texpires max;\n\t}\n\n}\n"));
    EXPECT_THAT(text,
                HasSubstr("\n\tinclude " + root_("/etc/nginx") +
                          "/root-directives/RemoveHeaders.5.conf;\n\n\troot " + dir + ";\n\n"));
    EXPECT_THAT(text, EndsWith("\t}\n\n}\n"));
    // Looks for the word in the whole text, so a stray mention in the head or in a comment would
    // fail the case too.
    EXPECT_EQ(c.waf, text.find("modsecurity") != std::string::npos);
    // The modules to load are derived from the text, so this shows that a site without the WAF
    // does not ask for the module.
    EXPECT_EQ(c.waf, nginxtools::ModulesUsedBy(text).contains("ngx_http_modsecurity_module"));
    EXPECT_EQ(testsupport::ReadFile(dir + "/maintenance.html"), kPage);
  }
}

TEST_F(MaintenanceTest, HeadFailureWritesThreeEntriesAndNoMaintenanceDirectory) {
  auto site = Site();
  // With both name fields empty the head has nothing to put in server_name and reports an error,
  // which sends the build down its error path.
  site.ServerNames.clear();
  site.ServerNamesAll.clear();
  const auto built = MaintenanceSite(false, site);

  auto head_site = site;
  // MaintenanceSite took its record by value, so the tree's path is not set in `site`. The head
  // compared below needs it to come out the same as the one inside the build.
  head_site.BasePath = root_("/etc/nginx");
  const auto head = ConfiguratorFirstSection::Build(head_site);
  ASSERT_FALSE(head.ok());
  const std::string& text = built.text;
  // The error file has three parts in this order: the error as a comment, the text the head had
  // produced so far, and the closing error marker.
  EXPECT_THAT(text, StartsWith("#\t"));
  EXPECT_THAT(text, HasSubstr("No ServerNames for this site \n" + head.text + "\n# -------- "));
  EXPECT_THAT(text, EndsWith(" END WITH ERROR\n"));
  EXPECT_THAT(text, Not(HasSubstr("location / {")));
  EXPECT_TRUE(built.ok);  // the test alone decides, and it was skipped
  // ReadMaintenance returns on the failed head before it creates any directory.
  EXPECT_FALSE(std::filesystem::exists(root_("/home/nginx/maintenance")));
}

TEST_F(MaintenanceTest, StagingBuildEmptiesStagingTreeAndStillCopiesThePage) {
  const std::string staging = root_("/etc/nginx-temp/builder/reverse.d");
  // A leftover of another site, 77, shows below that a staging build starts from an emptied
  // reverse.d and not just by replacing its own file.
  testsupport::WriteFile(staging + "/0-77.conf", "server {}");
  const auto built = MaintenanceSite(true, Site());

  EXPECT_EQ(built.base_path, root_("/etc/nginx-temp/builder"));
  EXPECT_FALSE(std::filesystem::exists(staging + "/0-77.conf"));
  EXPECT_EQ(testsupport::ReadFile(staging + "/0-5.conf"), built.text);
  // The server file must stay out of the live tree, whereas the page checked next goes to the one
  // maintenance directory that staging and live builds share.
  EXPECT_FALSE(std::filesystem::exists(root_("/etc/nginx/reverse.d/0-5.conf")));
  EXPECT_EQ(testsupport::ReadFile(root_("/home/nginx/maintenance/5/maintenance.html")), kPage);
}

TEST_F(MaintenanceTest, FailedTestReportsNginxError) {
  auto site = Site();
  // Turns the nginx test back on. The temporary root holds no nginx.conf, so that test has to fail
  // and its message must reach the result.
  site.ForceNoCheck = false;
  const auto built = MaintenanceSite(false, site);  // no main configuration
  EXPECT_FALSE(built.ok);
  EXPECT_FALSE(built.error.empty());
}

}  // namespace
}  // namespace nginxsites
