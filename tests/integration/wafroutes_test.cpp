// The WAF test and installation of "/reverse-proxy/waf/rules" with a real
// nginx: an administrator's rule that ModSecurity refuses fails the test of
// the staged rules and leaves the live WAF files as they were; a good rule
// is installed live.
#include "daemon/HTTPServ/wafroutes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/futils/files.h"
#include "daemon/HTTPServ/background.h"
#include "integration/wafnginx.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;

class WafRoutesTest : public wafnginxtest::WafNginxTest {
 protected:
  // MD5 of every live WAF file the installation writes.
  std::map<std::string, std::string> LiveSums() const {
    std::map<std::string, std::string> sums;
    for (const auto& e : fs::directory_iterator(t("/etc/nginx/modsecurities"))) {
      sums[e.path().string()] = futils::MD5File(e.path().string());
    }
    const std::string rules = t("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf");
    sums[rules] = futils::MD5File(rules);
    return sums;
  }
  json WafRules() {
    HTTPServ::Context c;
    c.method = "GET";
    c.uri = "/reverse-proxy/waf/rules";
    HTTPServ::reverseProxyWafrules(c);
    EXPECT_EQ(c.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
    return json::parse(c.reply);
  }
};

TEST_F(WafRoutesTest, RefusedRuleLeavesTheLiveFilesAndGoodRuleIsInstalled) {
  Exec(
      "INSERT INTO mod_security_rules (ID, zorder, enabled, rulename, siteid, action) VALUES "
      "(5, 1, 1, 'No scanners', 0, '1')");
  // Items of the fields are whole target names: these two are none.
  Exec(
      "INSERT INTO mod_security_patterns (ID, ruleid, zorder, enabled, scope, fields, operator, "
      "description) VALUES (50, 5, 1, 1, 'ARGS', 'user,pass', 'contains', 'x')");
  const auto before = LiveSums();

  const json refused = WafRules();
  EXPECT_EQ(refused["Status"], false) << refused.dump() << Log();
  EXPECT_EQ(refused["Error"], "");
  EXPECT_EQ(Progress("nginx.waf.reconfigure"),
            R"(a:2:{s:5:"POURC";s:3:"110";s:4:"TEXT";s:22:"{reconfigure} {failed}";})");
  EXPECT_EQ(LiveSums(), before);
  const std::string staging = ReadFile(t("/etc/nginx-temp/builder/nginx.conf"));
  EXPECT_TRUE(staging.starts_with("load_module /usr/lib/nginx/modules/")) << staging;
  EXPECT_NE(staging.find("\tmodsecurity_rules_file " +
                         t("/etc/nginx-temp/builder/modsecurities/loader.conf") + ";\n"),
            std::string::npos)
      << staging;
  EXPECT_NE(ReadFile(t("/etc/nginx-temp/builder/zelmar-modsecurity/ZELMAR-RULES.conf"))
                .find("SecRule user|pass \"@contains x\""),
            std::string::npos);

  Exec("UPDATE mod_security_patterns SET fields='', description='sqlmap' WHERE ID=50");
  const json installed = WafRules();
  EXPECT_EQ(installed["Status"], true) << installed.dump() << Log();
  EXPECT_EQ(installed["Running"], true);
  EXPECT_EQ(Progress("nginx.waf.reconfigure"),
            R"(a:2:{s:5:"POURC";s:3:"100";s:4:"TEXT";s:25:"{reconfigure} {reloading}";})");
  EXPECT_NE(ReadFile(t("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf")).find("@contains sqlmap"),
            std::string::npos);
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos);

  // The background variant empties the staging sites first, then installs.
  testsupport::WriteFile(t("/etc/nginx-temp/builder/reverse.d/0-9.conf"), "stale\n");
  Exec("UPDATE mod_security_patterns SET description='nikto' WHERE ID=50");
  HTTPServ::Context c;
  HTTPServ::reverseProxyWafrulesNoHup(c);
  EXPECT_EQ(json::parse(c.reply)["Status"], true);
  ASSERT_TRUE(HTTPServ::WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_FALSE(fs::exists(t("/etc/nginx-temp/builder/reverse.d/0-9.conf")));
  EXPECT_NE(ReadFile(t("/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf")).find("@contains nikto"),
            std::string::npos);
}

}  // namespace
