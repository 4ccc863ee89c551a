/*
 * Compares the header directives with exact expected text, one table of named cases per tested
 * function. The cases that need a site fill a fresh NginxSingleMainConf and compare the whole
 * returned string, so line order, empty lines and quoting all count. Stored builds the rule fields
 * as base64 over PHP serialization, which the tested functions decode again. Tagless hides the
 * caller tags in the custom rule output, whose line numbers would otherwise tie the tests to the
 * source layout.
 */
#include "features/ConfiguratorHeaders/ConfiguratorHeaders.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"

namespace ConfiguratorHeaders {
namespace {

using futils::PhpValue;
using NginxStructs::NginxSingleMainConf;

// Damaged data is made without this helper: Base64Encode on plain text gets past the base64 step
// and then fails to unserialize.
std::string Stored(const PhpValue& value) { return futils::Base64Encode(futils::PhpEncode(value)); }

// The caller tag carries a line number: tests compare "<tag>" instead.
std::string Tagless(std::string text) {
  // Matches a dotted word and then the function and line in brackets. GlobalReplace is needed
  // because the output of Directives holds a tag in its first line and another in the count line.
  RE2::GlobalReplace(&text, R"([A-Za-z0-9_.]+\[ConfiguratorHeaders\.[A-Za-z]+:\d+\])", "<tag>");
  return text;
}

constexpr const char* kNosniff = "\tmore_set_headers \"X-Content-Type-Options: nosniff\";";
constexpr const char* kNoPermissions = "#\tPermission Policy Header not enabled for this site";

// These four switches are on at exactly 1, so a row of 2s must give the same text as a row of 0s.
// FilterPermPolicy differs: there 2 turns the header on.
TEST(ConfiguratorHeadersTest, SecuritySwitchesActOnOneOnly) {
  // One rule under key "1". With the policy on it comes out as script-src 'self' cdn.example; the
  // 'self' source is added, not stored.
  const std::string csp_rules =
      Stored(PhpValue::Map{{"1", PhpValue::Map{{"type", "script-src"}, {"value", "cdn.example"}}}});
  const struct {
    const char* name;
    std::int64_t frames, xss, referrer, csp;
    std::string rules;
    std::string want;
  } cases[] = {
      {"all off", 0, 0, 0, 0, "", std::string(kNosniff) + "\n" + kNoPermissions},
      {"2 is not on", 2, 2, 2, 2, csp_rules, std::string(kNosniff) + "\n" + kNoPermissions},
      {"all on", 1, 1, 1, 1, csp_rules,
       std::string(kNosniff) +
           "\n\tmore_set_headers \"X-Frame-Options: SAMEORIGIN\";"
           "\n\tmore_set_headers \"X-XSS-Protection: 1; mode=block\";"
           "\n\tmore_set_headers \"Referrer-Policy : strict-origin-when-cross-origin\";"
           "\n\tmore_set_headers \"Content-Security-Policy script-src 'self' cdn.example\";\n" +
           kNoPermissions},
      // The policy's text stands as it is, also when empty.
      {"csp on without rules", 0, 0, 0, 1, "", std::string(kNosniff) + "\n\n" + kNoPermissions},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.RestrictIFrames = c.frames;
    s.XSSBrowser = c.xss;
    s.ReferrerPolicy = c.referrer;
    s.EnableCSP = c.csp;
    s.Csp_rules = c.rules;
    EXPECT_EQ(Security(s), c.want) << c.name;
  }
}

// Stored keys are mode:feature, with "1" for on. A denial gives (), an allowance (*) and self
// (self). With deny:usb and self:usb both on, the feature appears once, as usb=(self).
TEST(ConfiguratorHeadersTest, PermissionsPolicyLine) {
  const auto line = [](const std::string& items) {
    return "\tmore_set_headers \"Permissions-Policy: " + items + "\";";
  };
  const struct {
    const char* name;
    std::int64_t filter;
    // Damaged input ends in different comments. The 6 bytes of a:0:{} and the undecodable percent
    // signs are reported as not enough data; longer text that is not serialized gets further and
    // is reported as giving no row.
    std::string stored;
    std::string want;
  } cases[] = {
      {"off", 0, Stored(PhpValue::Map{{"deny:camera", "1"}}), kNoPermissions},
      {"2 turns it on", 2, Stored(PhpValue::Map{{"deny:camera", "1"}}), line("camera=()")},
      {"allow, deny and self", 1,
       Stored(PhpValue::Map{
           {"allow:fullscreen", "1"}, {"deny:camera", "1"}, {"self:geolocation", "1"}}),
       line("camera=(),fullscreen=(*),geolocation=(self)")},
      {"self after deny is self alone", 1,
       Stored(PhpValue::Map{{"deny:usb", "1"}, {"self:usb", "1"}}), line("usb=(self)")},
      {"off entries, keys without mode, unknown modes are ignored", 1,
       Stored(PhpValue::Map{
           {"deny:camera", "0"}, {"microphone", "1"}, {"maybe:usb", "1"}, {"self:usb", "1"}}),
       line("usb=(self)")},
      {"nothing on", 1, Stored(PhpValue::Map{{"deny:camera", "0"}}),
       "#\tParsing Permission Policy Header loop return no row"},
      {"too short", 1, futils::Base64Encode("a:0:{}"),
       "#\tPermission Policy Header Not enough data"},
      {"not base64", 1, "%%%%%%%%%%%%", "#\tPermission Policy Header Not enough data"},
      {"no entry", 1, futils::Base64Encode("this is not serialized"),
       "#\tParsing Permission Policy Header UnserializeMap1 return no row"},
      {"a feature outside [a-z0-9-] is left out", 1,
       Stored(PhpValue::Map{{"deny:camera\";add_header X 1;#", "1"}, {"deny:usb", "1"}}),
       "#\tPermissions-Policy feature camera\";add_header X 1;# left out: not a feature name\n" +
           line("usb=()")},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.FilterPermPolicy = c.filter;
    s.FPermPolicy = c.stored;
    EXPECT_EQ(headerPermissionsPolicy(s), c.want) << c.name;
  }
}

// Outer blanks and enclosing quotes go first; double quotes return where a blank, semicolon, brace
// or backslash needs them. A value in double and then single quotes loses both pairs and ends as
// the bare word both. Empty input gives a pair of quotes, so the directive keeps its argument.
TEST(ConfiguratorHeadersTest, QuotedValueLeavesOnlySafeWordsBare) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" nosniff ", "nosniff"},
      {"\"no cache\"", "\"no cache\""},
      {"'DENY'", "DENY"},
      {"\"'both'\"", "both"},
      {"$upstream_addr", "$upstream_addr"},
      {"max-age=31536000;includeSubDomains", "\"max-age=31536000;includeSubDomains\""},
      {"a\\b", "\"a\\\\b\""},
      {"{x}", "\"{x}\""},
      {"line\r\nbreak", "linebreak"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedValue(c.in), c.want) << c.in;
}

// One rule in its stored array form. The value REMOVE asks for more_clear_headers instead of
// add_header, and an empty description adds no comment line.
PhpValue::Map HeaderRule(const char* enable, const std::string& header, const std::string& value,
                         const std::string& description = "") {
  return {{"enable", enable},
          {"header", header},
          {"header_value", value},
          {"description", description}};
}

// The order is tag line, descriptions, count, directives and last X-service-id; without
// descriptions an empty line stays in their place. The count covers stored entries, not
// directives: a rule that is off still gives 1, and the five-rule case gives 5 though the header
// XY yields no line.
TEST(ConfiguratorHeadersTest, CustomRulesInTheProxyLocation) {
  const struct {
    const char* name;
    std::string stored;
    // In the five-rule case the line break in the first description turns into a space, and the
    // three-character description abc gets no comment. Double quotes inside a value become single
    // ones, so that the value can be wrapped in double quotes.
    std::string want;
  } cases[] = {
      {"empty", "", "#\t<tag>\n#\t  <tag>:Header rules is empty"},
      {"four characters", "YWJj", "#\t<tag>\n#\t  <tag>:Header rules is empty"},
      {"not serialized", futils::Base64Encode("no php here"),
       "#\t<tag>\n#\t<tag> Error decoding header_rules"},
      {"no rule on", Stored(PhpValue::Map{{"1", HeaderRule("0", "X-Test", "v")}}),
       "#\t<tag>\n\n#\t<tag>: 1 header_rules\n\tadd_header X-service-id 12;"},
      {"quoting, removal, descriptions",
       Stored(PhpValue::Map{
           {"1", HeaderRule("1", " X-Phrase ", "\"two words\"", "a phrase\nof two")},
           {"2", HeaderRule("1", "X-Inner", "say \"hi\" now", "abc")},
           {"3", HeaderRule("1", "X-Var", "$host")},
           {"4", HeaderRule("1", "Server", "REMOVE", "hide the server")},
           {"5", HeaderRule("1", "XY", "dropped")},
       }),
       "#\t<tag>\n"
       "#\ta phrase of two (<tag>)\n"
       "#\thide the server (<tag>)\n"
       "#\t<tag>: 5 header_rules\n"
       "\tadd_header X-Phrase\t\"two words\" always;\n"
       "\tadd_header X-Inner\t\"say 'hi' now\" always;\n"
       "\tadd_header X-Var\t$host always;\n"
       "\tmore_clear_headers 'Server';\n"
       "\tadd_header X-service-id 12;"},
      // Keys that read as one number are one rule; a value that is no array
      // is counted but adds nothing.
      {"same number, list form, non-arrays",
       Stored(PhpValue::Map{{"1", PhpValue::Map{{"enable", "1"}, {"header", "X-A"}}},
                            {"01", PhpValue::Map{{"header_value", "one"}}},
                            {"2", "not a rule"}}),
       "#\t<tag>\n\n#\t<tag>: 3 header_rules\n\tadd_header X-A\tone always;\n\tadd_header "
       "X-service-id 12;"},
      {"rules stored as a list", Stored(PhpValue::List{HeaderRule("1", "X-L", "v")}),
       "#\t<tag>\n\n#\t<tag>: 1 header_rules\n\tadd_header X-L\tv always;\n\tadd_header "
       "X-service-id 12;"},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.ID = 12;
    s.Header_rules = c.stored;
    EXPECT_EQ(Tagless(Directives(s)), c.want) << c.name;
  }
}

// What a console value could do to the server file: each rule is left out
// with a comment, or its value quoted so that it stays one word.
TEST(ConfiguratorHeadersTest, HostileRulesStayInTheirWord) {
  // A line break becomes a space where a refused name is shown in a comment, but is dropped from a
  // value, which joins v and add_header into vadd_header. A backslash at the end of a value is
  // doubled, as a lone one would escape the closing quote.
  const struct {
    const char* name;
    PhpValue::Map rule;
    std::string want;  // the rule's line
  } cases[] = {
      {"name with a semicolon", HeaderRule("1", "X-A;add_header X-Pwned 1", "v"),
       "#\tHeader rule X-A;add_header X-Pwned 1 left out: not a header name"},
      {"name with a line break", HeaderRule("1", "X-A\nadd_header", "v"),
       "#\tHeader rule X-A add_header left out: not a header name"},
      {"name with a quote removed", HeaderRule("1", "X-It's", "REMOVE"),
       "\tmore_clear_headers 'X-It\\'s';"},
      {"value with a semicolon", HeaderRule("1", "X-A", "v;add_header X-Pwned 1"),
       "\tadd_header X-A\t\"v;add_header X-Pwned 1\" always;"},
      {"value with a brace", HeaderRule("1", "X-A", "}add_header"),
       "\tadd_header X-A\t\"}add_header\" always;"},
      {"value with a line break", HeaderRule("1", "X-A", "v\nadd_header X-Pwned 1;"),
       "\tadd_header X-A\t\"vadd_header X-Pwned 1;\" always;"},
      {"value ending in a backslash", HeaderRule("1", "X-A", "a b\\"),
       "\tadd_header X-A\t\"a b\\\\\" always;"},
      {"value too long", HeaderRule("1", "X-A", std::string(5000, 'a')),
       "#\tHeader rule X-A left out: value is longer than 4000 bytes"},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf s;
    s.ID = 3;
    s.Header_rules = Stored(PhpValue::Map{{"1", c.rule}});
    // ProxyHeadersRules adds no tag line of its own, so the text begins with the line break left
    // by the absent descriptions. The count stays 1 and X-service-id follows even when the rule is
    // left out.
    EXPECT_EQ(Tagless(ProxyHeadersRules(s)),
              "\n#\t<tag>: 1 header_rules\n" + c.want + "\n\tadd_header X-service-id 3;")
        << c.name;
  }
}

}  // namespace
}  // namespace ConfiguratorHeaders
