// Sites with their WAF on, built through the whole pipeline with Debian's
// ModSecurity module and core rule set, tested and served by nginx.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "core/sockets/settings.h"
#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/services.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace {

namespace fs = std::filesystem;
using sitebuildtest::kBackendPort;
using testsupport::Capture;
using testsupport::ReadFile;

// Holds what both tests share: the copied rule set, the WAF settings and the three hooks through
// which the site builder reaches ConfiguratorModSecurity. The hooks are process-wide, so TearDown
// has to undo what SetUp sets.
class WafSiteTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from SetUp at once and the test body is skipped, but gtest still runs
    // TearDown.
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory("/usr/share/modsecurity-crs/rules")) {
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity and modsecurity-crs";
    }
    const std::string crs = t("/etc/nginx/owasp-modsecurity-crs");
    fs::create_directories(crs);
    // Only the top level of the package's directory is read, and each file keeps its name.
    // fs::copy throws when the target exists, so the root has to be fresh for each test.
    for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
      fs::copy(e.path(), crs + "/" + e.path().filename().string());
    }
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    // The status in this action is the one the first test expects for its refused request.
    sockets::SET_INFO_STR("ModSecurityAction", "auditlog,deny,status:405");
    GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
    sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
    sitehooks::ModSecurityBySite.Set(&ConfiguratorModSecurity::BySite);
    SiteBuildTest::SetUp();
  }
  void TearDown() override {
    // The base fixture is torn down while the hooks are still set; they are cleared afterwards so
    // that later tests in this process build without the WAF writers.
    SiteBuildTest::TearDown();
    GlobalConfigs::ModSecurityBuild.Reset();
    sitehooks::ModSecurityInConfig.Reset();
    sitehooks::ModSecurityBySite.Reset();
  }
  static void WafOn(int id) {
    Exec("INSERT INTO service_parameters (serviceid, zkey, zvalue) VALUES (?, ?, ?)",
         {std::to_string(id), "EnableModSecurity", "1"});
  }
  // Inserts and never updates, so a test should give each key once per site.
  static void Param(int id, const std::string& key, const std::string& value) {
    Exec("INSERT INTO service_parameters (serviceid, zkey, zvalue) VALUES (?, ?, ?)",
         {std::to_string(id), key, value});
  }
  // Returns the code as text, "200" for example. The target lands inside single quotes of a shell
  // command, so it must be percent-encoded already and hold no single quote.
  static std::string Status(const std::string& target) {
    return Capture(
        "curl -s -o /dev/null -w '%{http_code}' -H 'Host: waf.test' "
        "'http://127.0.0.1:8080" +
        target + "'");
  }
  std::string Log() {
    // Lines the logger still holds would otherwise be absent from the file read next.
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }
};

TEST_F(WafSiteTest, BlockingSiteRefusesAnAttackAndServesOrdinaryRequests) {
  // nginx proxies to this stub, so it has to outlive every request below.
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(1, "waf.test", 8080);
  WafOn(1);
  auto built = SitesBuilder::Run(1, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error << Log();
  const std::string loader = ReadFile(t("/etc/nginx/modsecurities/loader-1.conf"));
  ASSERT_TRUE(loader.starts_with("# NginxBuildModSecurityLoaderForSite/2115\n")) << loader;
  ASSERT_NE(TestLive().find("test is successful"), std::string::npos) << TestLive();
  Start();

  EXPECT_EQ(Status("/"), "200");
  EXPECT_EQ(Status("/?q=hello%20world"), "200");
  // A UTF-8 letter in the query must not be taken for an attack.
  EXPECT_EQ(Status("/?q=caf%C3%A9"), "200");
  // Decodes to a script element calling alert(1); the 405 comes from ModSecurityAction, not from
  // the backend.
  EXPECT_EQ(Status("/?q=%3Cscript%3Ealert(1)%3C/script%3E"), "405");

  const std::string audit = t("/var/log/nginx/modsec_audit.log");
  // The entry may reach the disk after curl has its answer, hence the wait.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !ReadFile(audit).empty(); })) << audit;
  EXPECT_TRUE(std::regex_search(ReadFile(audit), std::regex("md5:[0-9a-f]{32}\\n")))
      << ReadFile(audit);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The day takes eight characters and a terminator, as in "20240305" for 5 March 2024.
  char name[16];
  std::strftime(name, sizeof name, "%Y%m%d", &local);
  const std::string day = t(std::string("/home/zelmar/modsecurity/") + name);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // The directory is tested first because the iterator throws on a missing path. An iterator
    // unequal to the end one means at least one entry exists.
    return fs::is_directory(day) &&
           fs::recursive_directory_iterator(day) != fs::recursive_directory_iterator();
  })) << day;
}

// The bans' rules run a program nginx checks at load time; a method list
// that tries to add an action is cut to its methods.
TEST_F(WafSiteTest, UploadBansNeedTheScannerAndMethodsStayMethods) {
  AddSite(2, "bans.test", 8081);
  WafOn(2);
  Param(2, "ModSecurityScanAvZIP", "1");
  // Split at the commas this gives GET, POST with a stray quote, and ctl:ruleEngine=Off. Only the
  // first is a plain method name, so GET alone is expected in crs-2.conf.
  Param(2, "ModSecurityProtocols", "GET,POST\",ctl:ruleEngine=Off");
  auto built = SitesBuilder::Run(2, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error << Log();
  std::string loader = ReadFile(t("/etc/nginx/modsecurities/loader-2.conf"));
  // Without the scanner the build still succeeds; it leaves the rule out and logs the missing
  // program.
  EXPECT_EQ(loader.find("@inspectFile"), std::string::npos) << loader;
  EXPECT_NE(Log().find("/usr/share/zelmar-core/bin/scanav is missing"), std::string::npos);
  const std::string crs = ReadFile(t("/etc/nginx/modsecurities/crs-2.conf"));
  EXPECT_NE(crs.find(" setvar:tx.allowed_methods=GET\"\n"), std::string::npos) << crs;
  EXPECT_NE(crs.find("\"!@within GET\""), std::string::npos) << crs;
  EXPECT_NE(Log().find("is no method, left out"), std::string::npos);

  const std::string scanner = t("/usr/share/zelmar-core/bin/scanav");
  fs::create_directories(fs::path(scanner).parent_path());
  testsupport::WriteFile(scanner, "#!/bin/sh\necho 1\n");
  // The site's parameters are unchanged, so the rules that now appear come from the scanner's
  // presence alone.
  built = SitesBuilder::Run(2, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error << Log();
  loader = ReadFile(t("/etc/nginx/modsecurities/loader-2.conf"));
  EXPECT_NE(loader.find("\"id:399999,phase:2,t:none,nolog,pass,setenv:modsec_unzip=N,"
                        "setenv:modsec_ftypes=ZIP,"),
            std::string::npos)
      << loader;
  EXPECT_NE(loader.find("SecRule FILES_TMPNAMES  \"@inspectFile " + scanner + "\" \"id:399998,"),
            std::string::npos);
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos) << TestLive();
}

}  // namespace
