/*
 * Checks the text of the hardening block without running nginx. One test goes through lists of
 * allowed methods with hardening off and compares complete results; the other turns hardening on
 * and walks the lines family by family, checking frame, flag and totals. Both run the text through
 * Tagless first, and Guard supplies the expected method guard.
 */
#include "features/GenericHarden/GenericHarden.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/futils/text.h"

namespace GenericHarden {
namespace {

using NginxStructs::NginxSingleMainConf;

// The caller tag carries a line number: tests compare "<tag>" instead.
std::string Tagless(std::string text) {
  RE2::GlobalReplace(&text, R"([A-Za-z0-9_.]+\[GenericHarden\.Build:\d+\])", "<tag>");
  return text;
}

// Ends with a line break because text follows the guard in these tests: a further guard
// comparison, the disabled remark or the first location.
std::string Guard(const std::string& methods) {
  return "#\tAllowed Protocols <tag>\nif ($request_method !~ ^(" + methods +
         ")$ ) {\n\t\treturn 444;\n}\n";
}

TEST(GenericHardenTest, MethodGuardWithHardeningOff) {
  const std::string off = "#\t Generic Harden disabled <tag>";
  const std::string defaults = Guard("POST|GET|HEAD|OPTIONS|PUT") + off;
  // Refused pieces are expected above the guard, and when no method remains the guard is absent
  // altogether. " get , post , x " shows the cleaning: blanks trimmed, letters raised, the single
  // x dropped without a remark.
  const struct {
    const char* name;
    std::string protos;
    std::string want;
  } cases[] = {
      {"empty takes the defaults", "", defaults},
      {"two letters take the defaults", "GE", defaults},
      {"lower case, blanks, one letter dropped", " get , post , x ", Guard("GET|POST") + off},
      {"the same method in three cases once", "get,GET,Get", Guard("GET") + off},
      {"three commas: no guard", ",,,", off},
      {"a piece that is no method is left out", "GET,PO;ST,DELETE",
       "#\tRequest method PO;ST left out: not a method name\n" + Guard("GET|DELETE") + off},
      {"a regular expression is no method", "GET|.*",
       "#\tRequest method GET|.* left out: not a method name\n" + off},
      {"a digit cannot begin a method", "1GET,PATCH",
       "#\tRequest method 1GET left out: not a method name\n" + Guard("PATCH") + off},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.AllowedProtos = c.protos;
    EXPECT_EQ(Tagless(Build(s)), c.want) << c.name;
  }
}

TEST(GenericHardenTest, HardeningOnAddsLocationsAndFramedFamilies) {
  NginxSingleMainConf s;
  s.GenericHarden = 2;  // any value but 0
  const std::string text = Tagless(Build(s));
  // The total is 4 guard lines, 28 locations, 3 frame lines for each of 14 families and 85 rules:
  // 4 + 28 + 42 + 85 = 159. A rule or location added in rules.cpp changes this number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 159);
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with(Guard("POST|GET|HEAD|OPTIONS|PUT") +
                               "\tlocation ~* \"([a-z0-9]{2000})\" { return 444; }\n"))
      << text.substr(0, 300);
  EXPECT_EQ(text.find("Generic Harden disabled"), std::string::npos);

  // After the 28 locations, each family: an empty line, its flag reset,
  // rules that set that flag alone, and its refusal.
  std::vector<std::string> lines;
  for (const auto line : futils::SplitLines(text)) lines.emplace_back(line);
  ASSERT_EQ(lines.size(), 159u);
  std::size_t families = 0;
  std::size_t rules = 0;
  // Starts at index 32, past guard and locations. The first family has 10 rules: its empty line is
  // 32, its reset 33, its rules 34 to 43 and its refusal 44, so the next one starts at 45.
  for (std::size_t i = 4 + 28; i < lines.size();) {
    ASSERT_EQ(lines[i], "") << i;
    std::string flag;
    ASSERT_TRUE(RE2::FullMatch(lines[i + 1], R"(\tset \$(block_[a-z0-9_]+) 0;)", &flag))
        << lines[i + 1];
    std::size_t j = i + 2;
    // Stops at the first line that does not set this family's flag. A rule with another family's
    // flag ends the run early and fails the comparison with the refusal line below.
    for (; j < lines.size() && lines[j].ends_with("{ set $" + flag + " 1; }"); ++j) ++rules;
    ASSERT_LT(j, lines.size()) << flag;
    EXPECT_EQ(lines[j], "\tif ($" + flag + " = 1) { return 444; }");
    ++families;
    i = j + 1;
  }
  EXPECT_EQ(families, 14u);
  EXPECT_EQ(rules, 85u);
  // Pins block_xss_uri as the last family; one appended after it would need this line changed.
  EXPECT_TRUE(text.ends_with("\tif ($block_xss_uri = 1) { return 444; }\n"));
}

}  // namespace
}  // namespace GenericHarden
