// The global WAF configuration through the main configuration build, with
// Debian's ModSecurity module and core rule set under a temporary root:
// nginx must load what the build writes, and a staging build must leave the
// live tree's administrator files alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "integration/debiancrs.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Runs GlobalConfigs::Build against a temporary root and compares the WAF files it writes with
// expected text. Passing true builds the staging tree below /etc/nginx-temp/builder, and passing
// false builds the live tree below /etc/nginx. The fixture places the rule set, switches the WAF
// on, creates the site tables and connects the WAF writers through hooks; the tests then change
// settings or insert administrator rows and build again. Several tests depend on the order of
// builds, because a later build is compared with what an earlier one left on disk.
class WafGlobalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory("/usr/share/modsecurity-crs/rules")) {
      // A missing package fails the test instead of skipping it. A fatal failure in SetUp keeps
      // the test body from running, but TearDown still runs.
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity and modsecurity-crs";
    }
    fs::create_directories(t("/home/zelmar/SQLITE"));
    testsupport::PlaceDebianCrs(t("/etc/nginx/owasp-modsecurity-crs"));
    ASSERT_TRUE(rplog::Setup(false));
    // Both switches start at 1, and a test that needs the WAF off overrides one of them before its
    // first build.
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    nginxsites::FixTables();
    // The main configuration build reaches the WAF code through these hooks, so they have to be
    // set before a test calls Build.
    GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
    GlobalConfigs::StatusServerWafActive.Set(&ConfiguratorModSecurity::Status);
  }
  // The hooks and the connection pool outlive a single test, so they are cleared here. The
  // connections close before the fixture's members are destroyed.
  void TearDown() override {
    GlobalConfigs::ModSecurityBuild.Reset();
    GlobalConfigs::StatusServerWafActive.Reset();
    dbpool::CloseAll();
  }

  // The assertions return from this helper only. A failed statement marks the test as failed, but
  // the calling test carries on.
  static void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  std::string Log() {
    // Flushing first brings buffered messages into the file before it is read.
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }
  // Splits at newlines and keeps the text after the last one, even when it is empty: "a\nb" gives
  // two entries, "a\n" gives "a" and an empty one, and an empty text gives one entry. The line
  // counts in the tests rely on this.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
      out.push_back(text.substr(from, at - from));
    }
    out.push_back(text.substr(from));
    return out;
  }

  nginxtest::NginxRoot t;
};

TEST_F(WafGlobalTest, FirstBuildLoadsTheWholeRuleSetInBothTrees) {
  ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
  const std::string base = t("/etc/nginx-temp/builder");
  const std::string loader = ReadFile(base + "/modsecurities/loader.conf");
  const auto lines = Lines(loader);
  const std::string crs = t("/etc/nginx/owasp-modsecurity-crs");
  // Every rule file Debian's set ships, under its own name, in its order;
  // the initialisation and the method enforcement are each site's.
  const auto files = ConfiguratorModSecurity::RuleSetFiles(crs);
  ASSERT_EQ(files.size(), 32u);
  // The loader has 25 fixed lines plus one per rule file, here 25 + 32 = 57. Indexes 0 to 13 come
  // before the rule files, 14 to 45 are the rule files, and 11 lines follow. A new fixed line
  // shifts the indexes checked below.
  EXPECT_EQ(lines.size(), 25u + files.size()) << loader;
  EXPECT_EQ(loader.find("# Not found in first step"), std::string::npos);
  EXPECT_EQ(lines[2], "include " + base + "/modsecurities/modsecurity.conf");
  EXPECT_EQ(lines[13], "include " + base + "/zelmar-modsecurity/ZELMAR-RULES.conf");
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(lines[14 + i], "include " + crs + "/" + files[i]);
  }
  EXPECT_EQ(files.front(), "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf");
  EXPECT_EQ(files.back(), "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf");
  for (const char* name :
       {"REQUEST-922-MULTIPART-ATTACK.conf", "REQUEST-934-APPLICATION-ATTACK-NODEJS.conf"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
  EXPECT_EQ(loader.find("REQUEST-901-"), std::string::npos);
  EXPECT_EQ(loader.find("REQUEST-911-"), std::string::npos);
  // An absent plugin file leaves a commented line in its place instead of an include, as nginx
  // would refuse to load a file that is not there.
  EXPECT_EQ(lines[6], "#" + crs + "/plugins/cpanel-rule-exclusions-before.conf [NOT FOUND]");
  EXPECT_FALSE(fs::exists(crs + "/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf.example"));
  // The whole text is compared, including the absence of a final newline. The loader path has to
  // point into the staging tree, so that the staged configuration is tested with its own files.
  EXPECT_EQ(ReadFile(base + "/conf.d/modsecurity.conf"),
            "#\tModSecurity:\n#\tFeature installed: EnableModSecurityIngix = 1\n"
            "#\tInstalled        : NginxHTTPModSecurity   = 1\nmodsecurity on;\n"
            "modsecurity_rules_file " +
                base + "/modsecurities/loader.conf;");
  EXPECT_EQ(ReadFile(base + "/modsecurities/unicode.mapping").size(),
            ConfiguratorModSecurity::UnicodeMapping().size());

  // The live loader is compared by line count only, since its paths name the live tree.
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  EXPECT_EQ(Lines(ReadFile(t("/etc/nginx/modsecurities/loader.conf"))).size(), lines.size());
  // The daemon's own status server stays out of the WAF.
  EXPECT_NE(ReadFile(t("/etc/nginx/conf.d/nginx_status.conf")).find("modsecurity off;"),
            std::string::npos);

  sockets::SET_INFO_INT("ModSecurityDisableOWASP", 1);
  ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
  // With the rule set disabled the 32 includes go and the 25 fixed lines remain.
  EXPECT_EQ(Lines(ReadFile(base + "/modsecurities/loader.conf")).size(), 25u);
}

TEST_F(WafGlobalTest, WafOffWritesOnlyTheSwitchComments) {
  sockets::SET_INFO_INT("EnableModSecurityIngix", 0);
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  EXPECT_EQ(ReadFile(t("/etc/nginx/conf.d/modsecurity.conf")),
            "#\tModSecurity:\n#\tFeature installed: EnableModSecurityIngix = 0\n"
            "#\tInstalled        : NginxHTTPModSecurity   = 1");
  // This is the first build under this root, so the file's absence shows that the build did not
  // write it.
  EXPECT_FALSE(fs::exists(t("/etc/nginx/modsecurities/modsecurity.conf")));
  EXPECT_EQ(ReadFile(t("/etc/nginx/conf.d/nginx_status.conf")).find("modsecurity"),
            std::string::npos);
}

TEST_F(WafGlobalTest, StagingBuildLeavesTheLiveAdministratorFilesAlone) {
  // The live tree has to exist before the rows are inserted, so that the copies taken next are a
  // baseline without them.
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  const std::string live_rules = t("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf");
  const std::string live_ua = t("/etc/nginx/modsecurities/white-useragent.conf");
  const std::string live_white = t("/etc/nginx/modsecurities/whiterules.conf");
  const std::string rules = ReadFile(live_rules);
  const std::string ua = ReadFile(live_ua);
  const std::string white = ReadFile(live_white);
  // The rule and its pattern are linked by the number 5, and siteid 0 places the rule in the
  // global file.
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(5, 1, 1, 'No scanners', 0, '1')");
  Exec(
      "INSERT INTO mod_security_patterns (ruleid, zorder, enabled, scope, operator, description) "
      "VALUES (5, 1, 1, 'REQUEST_HEADERS_USERAGENT', 'contains', 'sqlmap')");
  // The form of spath decides the file: "agent:crawler" ends up as a user agent match in
  // white-useragent.conf, while "/" turns rule 920350 off in whiterules.conf.
  Exec(
      "INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath) VALUES "
      "(942100, 0, 'agent:crawler'), (920350, 0, '/')");

  ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
  EXPECT_EQ(ReadFile(live_rules), rules);
  EXPECT_EQ(ReadFile(live_ua), ua);
  EXPECT_EQ(ReadFile(live_white), white);
  const std::string staged =
      ReadFile(t("/etc/nginx-temp/builder/zelmar-modsecurity/ZELMAR-RULES.conf"));
  // Shows that the staging build did read the new rows; otherwise the unchanged live files above
  // would prove nothing.
  EXPECT_NE(staged.find("\"@contains sqlmap\""), std::string::npos) << staged;

  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  EXPECT_NE(ReadFile(live_rules).find("\"@contains sqlmap\""), std::string::npos);
  EXPECT_NE(ReadFile(live_ua).find("@contains crawler"), std::string::npos);
  // The exact comparison also shows that 942100, which is excluded for one user agent, is not
  // removed for everybody.
  EXPECT_EQ(ReadFile(live_white),
            "SecruleUpdateActionById 920350 \"pass,nolog\"\nSecRuleRemoveById 920350");
}

// Console values that would break ModSecurity's reading of the files, or add
// directives, keep the tree loadable and are reported.
TEST_F(WafGlobalTest, HostileAdministratorValuesKeepTheTreeLoadable) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(5, 1, 1, 'it''s \"100%\" \\ bad', 0, '1'), (6, 2, 1, 'ranges', 0, '1')");
  // Rule 5 gets an address list with a space after the comma and a text whose quotes would end the
  // operator and start an action list. Rule 6 has a dash range as its single pattern.
  Exec(
      "INSERT INTO mod_security_patterns (ruleid, zorder, enabled, scope, operator, description) "
      "VALUES (5, 1, 1, 'REMOTE_ADDR', 'ipMatch', '10.0.0.1, 10.0.0.2'), "
      "(5, 2, 1, 'QUERY_STRING', 'contains', 'x\" \"id:1,phase:1,pass'), "
      "(6, 1, 1, 'REMOTE_ADDR', 'ipMatch', '10.0.0.1-10.0.0.5')");
  // The \n is turned into a real line break by C++, so the third value would split a directive
  // over two lines if written as it stands.
  Exec(
      "INSERT INTO modsecurity_whitelist (wfrule, serviceid, spath) VALUES "
      "(942100, 0, 'agent:a\"b'), (942110, 0, '/x\"y'), (942120, 0, 'agent:a\nb')");
  ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  const std::string rules = ReadFile(t("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf"));
  EXPECT_NE(rules.find("\"@ipMatch 10.0.0.1,10.0.0.2\""), std::string::npos) << rules;
  // The apostrophe is escaped, while the double quotes, the percent sign and the backslash are
  // dropped. The two spaces are those that stood on either side of the backslash.
  EXPECT_NE(rules.find("msg:'it\\'s 100  bad'"), std::string::npos) << rules;
  // The range was the only pattern of rule 6, so once it is refused the rule has nothing to match
  // and a note takes its place.
  EXPECT_NE(rules.find("No Sub rules defined for 6"), std::string::npos) << rules;
  const std::string log = Log();
  // The refused range has to be named in the log, so an administrator can find the value that was
  // left out.
  EXPECT_NE(log.find("10.0.0.1-10.0.0.5"), std::string::npos);
  EXPECT_NE(log.find("ModSecurity compares"), std::string::npos);
}

}  // namespace
