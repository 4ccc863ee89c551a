/*
 * Feeds Build with rule sets encoded the way the console stores them and compares the whole
 * returned text, tabs and line breaks included. Small helpers make the rules and the expected
 * line, and tables of named cases run through one loop each, with a fresh site per case so that
 * nothing carries over. The three tests cover the policy made from rules, stored data that can't
 * be used, and the report-only line placed before the main one.
 */
#include "features/ConfiguratorCSP/ConfiguratorCSP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"

namespace ConfiguratorCSP {
namespace {

using futils::PhpValue;
using NginxStructs::NginxSingleMainConf;

// The console's stored form of a rule set.
std::string Stored(const PhpValue& rules) { return futils::Base64Encode(futils::PhpEncode(rules)); }

// With `enable` left null the member is absent, not empty, which exercises the path where a rule
// without it counts as on.
PhpValue::Map Rule(const char* type, const char* value, const char* enable = nullptr) {
  PhpValue::Map r{{"type", type}, {"value", value}};
  if (enable != nullptr) r["enable"] = enable;
  return r;
}

// Repeats the text of Build's last line, so a change to that format must be made here as well.
std::string Enforcing(const std::string& policy) {
  return "\tmore_set_headers \"Content-Security-Policy " + policy + "\";";
}

// The expected policies show that 'self' comes first in each directive unless a rule switches it
// off, and that directives and sources keep the order of the rules. In the second case "self" is
// turned off and img.example added, which leaves "img-src img.example".
TEST(ConfiguratorCSPTest, PolicyFromRules) {
  const struct {
    const char* name;
    PhpValue rules;
    std::string want;
  } cases[] = {
      {"a host joins self", PhpValue::Map{{"1", Rule("script-src", "cdn.example")}},
       Enforcing("script-src 'self' cdn.example")},
      {"self turned off leaves the host",
       PhpValue::Map{{"1", Rule("img-src", "self", "0")}, {"2", Rule("img-src", "img.example")}},
       Enforcing("img-src img.example")},
      {"a directive left without source is left out",
       PhpValue::Map{{"1", Rule("img-src", "self", "0")}, {"2", Rule("font-src", "none")}},
       Enforcing("font-src 'self' 'none'")},
      {"every directive empty: no header", PhpValue::Map{{"1", Rule("img-src", "self", "0")}}, ""},
      // The "enable" of one rule never reaches another rule's source,
      // whichever member the stored rule lists first.
      {"enable 0 stays with its own rule",
       PhpValue::Map{
           {"1", PhpValue::Map{{"enable", "0"}, {"value", "a.example"}, {"type", "img-src"}}},
           {"2", PhpValue::Map{{"value", "b.example"}, {"type", "img-src"}, {"enable", "1"}}}},
       Enforcing("img-src 'self' b.example")},
      {"keywords quoted, other case not",
       PhpValue::Map{{"1", Rule("script-src", "unsafe-inline")},
                     {"2", Rule("script-src", "Self")},
                     {"3", Rule("script-src", "report-sample")}},
       Enforcing("script-src 'self' 'unsafe-inline' Self 'report-sample'")},
      {"ztype names the directive, two directives joined by ;",
       PhpValue::Map{{"1", PhpValue::Map{{"ztype", "default-src"}}},
                     {"2", Rule("connect-src", "https://api.example")}},
       Enforcing("default-src 'self';connect-src 'self' https://api.example")},
      {"rules stored as a list", PhpValue::List{Rule("style-src", "css.example")},
       Enforcing("style-src 'self' css.example")},
      {"a rule that is no array contributes nothing",
       PhpValue::Map{{"1", "script-src"}, {"2", Rule("img-src", "i.example")}},
       Enforcing("img-src 'self' i.example")},
      // A source that could leave the quoted header value or split the
      // policy is dropped; its directive stays.
      {"sources that break out are dropped",
       PhpValue::Map{{"1", Rule("script-src", "a\";add_header X 1;\"")},
                     {"2", Rule("script-src", "b\\")},
                     {"3", Rule("script-src", "c;default-src *")},
                     {"4", Rule("script-src", "d,e")},
                     {"5", Rule("script-src", "f\ng")},
                     {"6", Rule("script-src", "$host")},
                     {"7", Rule("script-src", "ok.example")}},
       Enforcing("script-src 'self' ok.example")},
      {"a directive name outside [a-z-] is left out with a comment",
       PhpValue::Map{{"1", Rule("script-src;x", "a.example")}, {"2", Rule("img-src", "i.example")}},
       "#\tCSP directive script-src;x left out: not a directive name\n" +
           Enforcing("img-src 'self' i.example")},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.Csp_rules = Stored(c.rules);
    // The case name is printed on failure, as the loop makes all cases fail at the same place.
    EXPECT_EQ(Build(s), c.want) << c.name;
  }
}

// The inputs stop at different points of Build. The empty text and the 6 and 9 byte ones end at
// the length test, 9 being the longest it turns away. The "a:9:" text is long enough but doesn't
// decode, and the "s:12:" text decodes to a string, which is neither map nor list.
TEST(ConfiguratorCSPTest, UnreadableRulesGiveNoHeader) {
  for (const std::string& stored :
       {std::string(), std::string("not base64!"), futils::Base64Encode("a:0:{}"),
        futils::Base64Encode("123456789"), futils::Base64Encode("a:9:{this is no php}"),
        futils::Base64Encode("s:12:\"script-src a\";")}) {
    NginxSingleMainConf s;
    s.Csp_rules = stored;
    // The test policy is switched on with valid content, so the empty result also shows that it
    // never appears without usable rules.
    s.EnableCSPTests = 1;
    s.CSPTestContent = "default-src 'none'";
    EXPECT_EQ(Build(s), "") << stored;
  }
}

TEST(ConfiguratorCSPTest, ReportOnlyHeaderComesBeforeTheEnforcingOne) {
  // The single rule used below has a type and no value, so its directive holds just the 'self'
  // that Build puts in.
  const std::string enforcing = Enforcing("img-src 'self'");
  // The contents of 5 and 6 bytes stand on both sides of the length limit. In the backslash case
  // CR goes, LF turns into a blank and quoting doubles the backslash, which the C++ literal shows
  // as four. The refused "$host" leaves a comment line in place of the header, and the main line
  // still follows it.
  const struct {
    const char* name;
    std::int64_t tests;
    std::string content;
    std::string want;
  } cases[] = {
      {"5 bytes are too short", 1, "img-s", enforcing},
      {"6 bytes, newline and quotes turned", 1, "a\n\"b\"c",
       "\tmore_set_headers \"Content-Security-Policy-Report-Only: a 'b'c\";\n" + enforcing},
      {"tests off", 0, "default-src 'none'", enforcing},
      {"tests 2 counts as off", 2, "default-src 'none'", enforcing},
      {"a backslash is escaped, CR dropped", 1, "default-src\r\n\\x",
       "\tmore_set_headers \"Content-Security-Policy-Report-Only: default-src \\\\x\";\n" +
           enforcing},
      {"a variable is refused", 1, "default-src $host",
       "#\tContent-Security-Policy-Report-Only left out: value holds \"$\"\n" + enforcing},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.Csp_rules = Stored(PhpValue::Map{{"1", PhpValue::Map{{"type", "img-src"}}}});
    s.EnableCSPTests = c.tests;
    s.CSPTestContent = c.content;
    // Comparing the whole text also pins the order: the report-only line or its comment stands
    // first.
    EXPECT_EQ(Build(s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ConfiguratorCSP
