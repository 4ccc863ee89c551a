#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace ConfiguratorModSecurity {
namespace {

bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(CodePageTable, IsThePublishedTableByteForByte) {
  const std::string_view table = UnicodeMapping();
  EXPECT_EQ(futils::Md5String(table), "5c1fb5a8d70c19866dcc4d2084ecc952");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 96);
  EXPECT_TRUE(table.starts_with("(MAC - Roman)\r\n"));
}

TEST(EngineFile, ModeAndAuditFollowActionAndDebugLevel) {
  struct Case {
    const char* action;
    std::int64_t debug;
    const char* engine;
    const char* level;
    const char* audit;
  };
  const Case cases[] = {
      {"auditlog,deny,status:405", 0, "On", "1", "RelevantOnly"},
      {"auditlog,pass", 5, "DetectionOnly", "5", "RelevantOnly"},
      {"", 6, "DetectionOnly", "6", "On"},
      {"auditlog,deny,status:405 ", 1, "DetectionOnly", "1", "RelevantOnly"},
      {"auditlog,deny,status:403", 1, "DetectionOnly", "1", "RelevantOnly"},
  };
  for (const auto& c : cases) {
    const std::string text = EngineText(c.action, c.debug);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 44) << c.action;
    EXPECT_TRUE(text.starts_with(std::string("SecRuleEngine ") + c.engine + "\n")) << c.action;
    EXPECT_TRUE(Has(text, std::string("SecDebugLogLevel ") + c.level)) << c.debug;
    EXPECT_TRUE(Has(text, std::string("SecAuditEngine ") + c.audit)) << c.debug;
  }
  const std::string text = EngineText("", 0);
  EXPECT_NE(text.find("BQ %{MULTIPART_BOUNDARY_QUOTED}, BW"), std::string::npos);
  // A body the engine could not parse, or a request its internal error left
  // half examined, is refused, never passed on unexamined.
  for (const char* id : {"'200002'", "'200003'", "'200004'", "'200005'"}) {
    const std::size_t at = text.find(std::string("id:") + id);
    ASSERT_NE(at, std::string::npos) << id;
    const std::string rule = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(rule.find(",log,deny,status:400,"), std::string::npos) << rule;
    EXPECT_EQ(rule.find("allow"), std::string::npos) << rule;
    EXPECT_EQ(rule.find("pass"), std::string::npos) << rule;
  }
  EXPECT_NE(text.find("logdata:'%{reqbody_error_msg}'"), std::string::npos);
  EXPECT_TRUE(text.ends_with("SecUnicodeMapFile unicode.mapping 20127\nSecStatusEngine Off\n\n\n"));
}

// The loader takes the rule files a release ships, under their names and in
// the release's order; the files each site carries, and anything that is no
// rule file of the set, stay out.
TEST(GlobalLoader, RuleFilesAreThoseOfThePlacedSet) {
  testsupport::TempRoot root;
  const std::string dir = root("/crs");
  std::filesystem::create_directories(dir + "/plugins");
  for (const char* name :
       {"RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf", "REQUEST-934-APPLICATION-ATTACK-NODEJS.conf",
        "REQUEST-922-MULTIPART-ATTACK.conf", "REQUEST-903.9001-DRUPAL-EXCLUSION-RULES.conf",
        "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf", "RESPONSE-950-DATA-LEAKAGES.conf",
        "REQUEST-901-INITIALIZATION.conf", "REQUEST-911-METHOD-ENFORCEMENT.conf",
        "REQUEST-905-COMMON-EXCEPTIONS.conf", "ZELMAR-RULES.conf",
        "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf.example", "REQUEST-942 SQLI.conf",
        "REQUEST-942-SQLI.conf;include x", "unix-shell.data"}) {
    testsupport::WriteFile(dir + "/" + name, "#\n");
  }
  EXPECT_EQ(
      RuleSetFiles(dir),
      (std::vector<std::string>{
          "REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
          "REQUEST-903.9001-DRUPAL-EXCLUSION-RULES.conf", "REQUEST-905-COMMON-EXCEPTIONS.conf",
          "REQUEST-922-MULTIPART-ATTACK.conf", "REQUEST-934-APPLICATION-ATTACK-NODEJS.conf",
          "RESPONSE-950-DATA-LEAKAGES.conf", "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"}));
  EXPECT_TRUE(RuleSetFiles(root("/missing")).empty());
}

TEST(GlobalCRS, SettingsAndTheirDefaults) {
  testsupport::TempRoot root;
  CRSSettings s;
  bool key = true;
  std::string text = GlobalCRSText(s, &key);
  EXPECT_FALSE(key);
  EXPECT_TRUE(text.starts_with("# Global Default Action [auditlog,pass,msg:'AlertPass']\n"));
  EXPECT_TRUE(Has(text,
                  "SecAction \"id:900000,phase:1,nolog,auditlog,pass,t:none,setvar:tx."
                  "paranoia_level=2\""));
  EXPECT_TRUE(Has(text,
                  "SecAction \"id:900970,phase:1,nolog,pass,t:none,setvar:tx.reput_block_"
                  "duration=300\""));
  EXPECT_EQ(text.find("900300"), std::string::npos);
  EXPECT_EQ(text.find("SecHttpBlKey"), std::string::npos);
  EXPECT_EQ(text.find("id:900700"), std::string::npos);
  EXPECT_TRUE(text.ends_with("(see section \"Anti-Automation / DoS Protection\").\n"));
  for (const char* id : {"900220", "900230", "900240", "900250", "900260", "900280"}) {
    const std::size_t at = text.find(std::string("#SecAction \"id:") + id);
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_EQ(text.rfind("# Uncomment this rule to change the default.\n", at),
              at - std::string_view("# Uncomment this rule to change the default.\n").size())
        << id;
  }

  s.action = "auditlog,deny,status:405";
  s.paranoia = 4;
  s.max_args = 255;
  s.dos = 1;
  s.httpbl = 1;
  s.httpbl_key = "abcdefghijkl";
  s.httpbl_se = 1;
  text = GlobalCRSText(s, &key);
  EXPECT_TRUE(key);
  EXPECT_TRUE(text.starts_with("# Global Default Action [auditlog,deny,status:405]\n"));
  EXPECT_NE(text.find("tx.paranoia_level=4\""), std::string::npos);
  EXPECT_NE(text.find("setvar:tx.max_num_args=255\"\n\n# Block request if"), std::string::npos);
  EXPECT_NE(text.find("\nSecHttpBlKey abcdefghijkl\nSecAction \"id:900500,phase:1,nolog,pass,t:"
                      "none,setvar:tx.block_search_ip=1,setvar:tx.block_suspicious_ip=0,"),
            std::string::npos);
  EXPECT_NE(text.find("'tx.dos_burst_time_slice=60',setvar:'tx.dos_counter_threshold=100',"
                      "setvar:'tx.dos_block_timeout=600'"),
            std::string::npos);

  for (const char* bad : {"abc", "abcdef\nSecRuleEngine Off", "abcd efgh", "abcd\"ef"}) {
    s.httpbl_key = bad;
    text = GlobalCRSText(s, &key);
    EXPECT_FALSE(key) << bad;
    EXPECT_EQ(text.find("SecHttpBlKey"), std::string::npos) << bad;
    EXPECT_EQ(text.find("SecRuleEngine"), std::string::npos) << bad;
  }
  s.action = "ab";
  EXPECT_TRUE(
      GlobalCRSText(s).starts_with("# Global Default Action [auditlog,pass,msg:'AlertPass']"));
  s.action = "auditlog,pass\nSecRuleEngine Off";
  EXPECT_TRUE(
      GlobalCRSText(s).starts_with("# Global Default Action [auditlog,passSecRuleEngine Off]\n"));
}

// The key reaches the disk with mode 0640 only, also over an older 0644 file;
// a key nginx could be made to read as more directives is never written.
TEST(GlobalCRS, KeyFileIsWrittenWithItsFinalMode) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  const std::string path = root("/etc/nginx/modsecurities/crs.conf");
  std::filesystem::create_directories(root("/etc/nginx/modsecurities"));
  testsupport::WriteFile(path, "old");
  ::chmod(path.c_str(), 0644);
  testsupport::WriteFile(root("/etc/nginx/modsecurity.conf"), "example");
  auto mode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  sockets::SET_INFO_INT("ModSecurityHTTPBL", 1);
  sockets::SET_INFO_STR("SecHttpBlKey", "abcdefghijkl");
  ASSERT_TRUE(modSecurityGlobalCRS(false, ""));
  EXPECT_EQ(mode(), 0640u);
  EXPECT_NE(testsupport::ReadFile(path).find("SecHttpBlKey abcdefghijkl\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx/modsecurity.conf")));

  sockets::SET_INFO_STR("SecHttpBlKey", "abcdefgh\nijkl");
  ASSERT_TRUE(modSecurityGlobalCRS(false, ""));
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(testsupport::ReadFile(path).find("SecHttpBlKey"), std::string::npos);
  rplog::Flush();
  EXPECT_NE(testsupport::ReadFile(root("/var/log/reverse-proxy.log")).find("http:BL left out"),
            std::string::npos);

  // A target of 6 characters or more is written as given.
  const std::string other = root("/tmp-crs.conf");
  ASSERT_TRUE(modSecurityGlobalCRS(true, other));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-temp/builder/modsecurities/crs.conf")));
}

}  // namespace
}  // namespace ConfiguratorModSecurity
