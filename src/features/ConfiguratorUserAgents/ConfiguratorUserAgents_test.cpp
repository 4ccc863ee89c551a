/*
 * Checks the nginx map and the guard that DenyDirectives builds from a site's User-Agent list,
 * character for character. The tests fill FUserAgents, pass the result of DenyDirectives through
 * Written, compare the directives that come back and then look at the map file, so Written has to
 * run before that file is read. The variable $blocked_agent9 ties the two texts together: the map
 * sets it and the guard tests it.
 */
#include "features/ConfiguratorUserAgents/ConfiguratorUserAgents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/ConfiguratorMaps/lists_test.h"
#include "support/support.h"

namespace ConfiguratorUserAgents {
namespace {

namespace fs = std::filesystem;
using maplists::List;
using testsupport::ReadFile;

class UserAgentsTest : public maplists::MapTest {
 protected:
  void SetUp() override { site_.FilterUserAgents = 1; }
  // Hides the Map of the base class, hence the qualified call: unqualified, the name would find
  // this method, which takes no argument.
  std::string Map() const { return MapTest::Map("UserAgents"); }
};

constexpr const char* kGuard = "\tif ($blocked_agent9 = 1) {\n\t\treturn 444;\n\t}";

TEST_F(UserAgentsTest, WritesExactPatternAndExpressionLines) {
  // The expected map has another order than this list: the disabled entry first, then the enabled
  // ones by byte value, so strict:Mozilla/5.0 precedes strict:ab. That order decides which of the
  // two Mozilla spellings is kept; they collide because nginx compares plain map strings without
  // regard to case.
  site_.FUserAgents = List({{"Bot/1.0 (x*)", "1"},
                            {"Old", "0"},
                            {"a~b", "1"},
                            {"bad\"q", "1"},
                            {"strict:Mozilla/5.0", "1"},
                            {"strict:ab", "1"},
                            {"strict:curl/7.0", "1"},
                            {"strict:default", "1"},
                            {"strict:mozilla/5.0", "1"},
                            {"tail\\", "1"},
                            {"tab\tbot", "1"},
                            {"~(bad", "1"},
                            {"~*evil\\d+", "1"}});
  EXPECT_EQ(Written(DenyDirectives(site_)), kGuard);
  // Bot/1.0 (x*) turns into a case-insensitive pattern with dot and parentheses escaped and *
  // written as .*?, while strict:curl/7.0 becomes a plain string that must match whole. With two
  // letters after it, strict: stays part of a pattern. The backslash before default stops nginx
  // from reading the entry as the map's default parameter.
  EXPECT_EQ(ReadFile(Map()),
            "map $http_user_agent $blocked_agent9 {\n"
            "\tdefault 0;\n"
            "#\tOld Disabled\n"
            "\t \"~*Bot/1\\.0 \\(x.*?\\)\" 1;\n"
            "\t\"a~b\" 1;\n"
            "#\tUser-Agent bad\"q left out: holds a double quote\n"
            "\t\"Mozilla/5.0\" 1;\n"
            "\t \"~*strict:ab\" 1;\n"
            "\t\"curl/7.0\" 1;\n"
            "\t\"\\default\" 1;\n"
            "#\tUser-Agent strict:mozilla/5.0 left out: repeats an earlier entry\n"
            "#\tUser-Agent tab\tbot left out: holds a control character\n"
            "#\tUser-Agent tail\\ left out: ends with a backslash\n"
            "#\tUser-Agent ~(bad left out: not a valid regular expression\n"
            "\t\"~*evil\\d+\" 1;\n"
            "\t}\n");
}

// The map and its guard stand even when no entry is on.
TEST_F(UserAgentsTest, AllDisabledKeepsTheMapAndGuard) {
  // Size 50 still gives a map, while size 49 in the next test gives none, so the two pin the
  // limit. The value "false" switches an entry off just as "0" does.
  site_.FUserAgents = List({{"curl*", "0"}, {"wget", "false"}}, 50);
  EXPECT_EQ(Written(DenyDirectives(site_)), kGuard);
  EXPECT_EQ(ReadFile(Map()),
            "map $http_user_agent $blocked_agent9 {\n"
            "\tdefault 0;\n"
            "#\tcurl* Disabled\n"
            "#\twget Disabled\n"
            "\t}\n");
}

TEST_F(UserAgentsTest, NoMapWhenOffOrTooShort) {
  struct Case {
    const char* name;
    std::int64_t filter;
    std::string list;
    std::string want;
  };
  // One cause per case: the first list is long enough but the filter is off, and the last is 80
  // characters of valid Base64 (60 bytes encoded), so its content and not its length is what rules
  // it out.
  const std::vector<Case> cases = {
      {"off", 0, List({{"curl", "1"}}, 60), "#\tFilter by User-Agent feature is disabled"},
      {"49 bytes", 1, List({{"curl", "1"}}, 49), ""},
      {"not a map", 1, futils::Base64Encode(std::string(60, 'x')), ""},
  };
  for (const auto& c : cases) {
    site_.FilterUserAgents = c.filter;
    site_.FUserAgents = c.list;
    // A leftover map is planted first, so that its absence afterwards proves a removal and not
    // merely that nothing was written.
    testsupport::WriteFile(Map(), "old");
    EXPECT_EQ(Written(DenyDirectives(site_)), c.want) << c.name;
    EXPECT_FALSE(fs::exists(Map())) << c.name;
  }
}

}  // namespace
}  // namespace ConfiguratorUserAgents
