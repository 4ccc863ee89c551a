/*
 * Tests the rule set updater inside a temporary root: the syslog rule, the check for the rule
 * files, the decoding of an index body, the choice of the base address, and runs that end without
 * an update. Settings written through sockets::SET_INFO_STR and SET_INFO_INT steer the code under
 * test. Results are read from return values and from what the updater leaves behind, its log lines
 * and its progress file. Every test starts with a fresh fixture, so switches and files set in one
 * body are set again where another needs them.
 */
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace ModSecUpdate {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class ModSecUpdateUnitTest : public ::testing::Test {
 protected:
  // root_ is a member and so exists before SetUp runs, which lets Log() find the log beneath it. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  std::string Log() {
    // Flushed first, so that lines still waiting in the logger are in the file when it is read.
    rplog::Flush();
    return ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  std::string Progress() {
    return ReadFile(root_("/usr/share/zelmar-core/ressources/logs/web/") +
                    std::string(kProgressFile));
  }
  // Each file holds a lone comment line: enough for a check on existence, with no rule in it.
  void PlaceRuleFiles() {
    fs::create_directories(root_(std::string(kCrsDir)));
    for (std::string_view name : kExpectedRuleFiles) {
      testsupport::WriteFile(root_(std::string(kCrsDir) + "/" + std::string(name)), "#\n");
    }
  }

  testsupport::TempRoot root_;
};

TEST_F(ModSecUpdateUnitTest, RuleFileIsTheFourLinesAndRsyslogAcceptsIt) {
  const std::string text = SyslogRuleText();
  const auto lines = futils::SplitLines(text);
  // The text ends in a line feed, so four lines also means that SplitLines adds no empty fifth
  // one.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "if  ($programname =='modsecurity-update') then {");
  EXPECT_NE(lines[1].find("File=\"" + root_("/var/log/modsecurity-update.log") + "\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("asyncWriting=\"on\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "\t& stop");
  EXPECT_EQ(lines[3], "}");
  EXPECT_TRUE(text.ends_with("}\n"));

  buildSyslog();
  const std::string path = root_(std::string(kSyslogConf));
  ASSERT_EQ(ReadFile(path), text);
  // With -N1 rsyslogd only checks the configuration and exits. The echo puts its exit status into
  // the captured text beside any error output.
  const std::string checked =
      testsupport::Capture("rsyslogd -N1 -f " + futils::ShellQuote(path) + " 2>&1; echo rc=$?");
  EXPECT_NE(checked.find("rc=0"), std::string::npos) << checked;
  // Rewritten unchanged: no second restart.
  buildSyslog();
  const std::string log = Log();
  const std::size_t first = log.find("Restarting syslog service");
  ASSERT_NE(first, std::string::npos) << log;
  // The search resumes one character past the first hit, so a second restart line from either call
  // would be found.
  EXPECT_EQ(log.find("Restarting syslog service", first + 1), std::string::npos) << log;
}

TEST_F(ModSecUpdateUnitTest, TargetsNeedAllTwentyTwoFiles) {
  EXPECT_FALSE(checkTargets());
  PlaceRuleFiles();
  EXPECT_TRUE(checkTargets());
  // One absent file out of the 22 must be enough to turn the answer around.
  fs::remove(root_(std::string(kCrsDir) + "/REQUEST-942-APPLICATION-ATTACK-SQLI.conf"));
  EXPECT_FALSE(checkTargets());
}

TEST_F(ModSecUpdateUnitTest, IndexDecodesOrIsEmpty) {
  const std::string body =
      futils::SerializeB64Encode({{"zDate", "20261201"}, {"md5", "abc"}, {"n", 3}});
  // The added line feed stands for a body served as a text file. The number 3 comes back as the
  // text "3", since the map holds only strings.
  const auto map = DecodeIndex(body + "\n");
  EXPECT_EQ(map.at("zDate"), "20261201");
  EXPECT_EQ(map.at("md5"), "abc");
  EXPECT_EQ(map.at("n"), "3");
  EXPECT_TRUE(DecodeIndex("not base64 at all!").empty());
  EXPECT_TRUE(DecodeIndex("").empty());
}

TEST_F(ModSecUpdateUnitTest, BaseAddressFollowsTheSecureSwitch) {
  struct Case {
    const char* name;
    const char* ssl;
    const char* plain_url;
    const char* ssl_url;
    const char* base;
    bool secure;
    const char* why;
  };
  const Case cases[] = {
      {"nothing configured", "1", "", "", "", false, "no update server configured"},
      {"plain only but secure asked", "1", "http://u.test", "", "", false,
       "no update server configured"},
      {"secure", "1", "http://u.test", "https://s.test/", "https://s.test", true, ""},
      {"secure address over http", "1", "", "http://s.test", "", false,
       "the update server address http://s.test is not an HTTPS address"},
      {"plain", "0", "http://u.test//", "https://s.test", "http://u.test", false, ""},
      {"plain setting naming https", "", "https://u.test", "", "https://u.test", true, ""},
      {"another scheme", "0", "ftp://u.test", "", "", false,
       "the update server address ftp://u.test is not an HTTP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("ZelmarRepoSSL", c.ssl);
    sockets::SET_INFO_STR("ModSecurityUpdateBaseURL", c.plain_url);
    sockets::SET_INFO_STR("ModSecurityUpdateBaseURLSSL", c.ssl_url);
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails the
    // check below.
    bool secure = !c.secure;
    std::string why;
    EXPECT_EQ(BaseURL(&secure, &why), c.base);
    EXPECT_EQ(why, c.why);
    // After a refusal there is no address for the flag to describe, so it is compared only when a
    // base is expected.
    if (*c.base != '\0') {
      EXPECT_EQ(secure, c.secure);
    }
  }
}

TEST_F(ModSecUpdateUnitTest, RefusalsAndMissingServerEndTheRun) {
  // Switches off: only an interactive run reports.
  Update(false);
  EXPECT_EQ(Progress(), "");
  Update(true);
  // The progress file is a PHP-serialized map, and each s: number is the byte length of the text
  // after it: "{disabled}" is 10.
  EXPECT_EQ(Progress(), R"(a:2:{s:5:"POURC";s:3:"110";s:4:"TEXT";s:10:"{disabled}";})");

  // Switches on, the secure switch naming an address that is not set: no
  // connection. (Both empty make the installed package the source.)
  sockets::SET_INFO_INT("EnableNginx", 1);
  sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
  sockets::SET_INFO_INT("ZelmarRepoSSL", 1);
  sockets::SET_INFO_STR("ModSecurityUpdateBaseURL", "http://u.test");
  EXPECT_FALSE(NoUpdateServer());
  PlaceRuleFiles();
  Update(false);
  // Unlike the disabled case, this failure is written to the progress file by a non-interactive
  // run too.
  EXPECT_EQ(Progress(), R"(a:2:{s:5:"POURC";s:3:"110";s:4:"TEXT";s:17:"{update} {failed}";})");
  const std::string log = Log();
  EXPECT_NE(log.find("no update server configured"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(root_("/var/log/zelmar.queries.log")), "");
}

}  // namespace
}  // namespace ModSecUpdate
