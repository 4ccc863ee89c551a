/*
 * Pins down, byte for byte, the nginx rewrite lines that Build makes from a site's stored rule
 * list. Each test hands Check a table of cases: List encodes readable rules, Check puts them into
 * a new site and Untagged evens out the source tag before the whole text is compared. Order, tabs
 * and line breaks therefore count as much as the directives. The last test also reads the log,
 * where left-out values are reported a second time.
 */
#include "features/RewriteDirectives/RewriteDirectives.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "support/support.h"

namespace RewriteDirectives {
namespace {

using futils::PhpValue;

// One entry of the list. `enable` is a PhpValue because the cases store it both as a number and as
// text (1, 0, "true", "0"); the two trailing defaults let short rows stop after the pattern.
struct Rule {
  const char* key;
  PhpValue enable;
  const char* replace;
  const char* pattern;
  const char* flag = "";
  const char* description = "";
};

// The console's form of the list: base64 of the serialized array.
std::string List(const std::vector<Rule>& rules) {
  PhpValue::Map map;
  for (const auto& r : rules) {
    // All five fields are written even when empty, so a row without a flag tests an empty value,
    // not a missing key.
    map[r.key] = PhpValue::Map{{"enable", r.enable},
                               {"replace", r.replace},
                               {"pattern", r.pattern},
                               {"flag", r.flag},
                               {"description", r.description}};
  }
  return futils::Base64Encode(futils::PhpEncode(map));
}

// The tag holds a line number that moves with edits to the source, so
// "RewriteDirectives.cpp[RewriteDirectives.Build:57]" becomes "TAG" before comparing. Only the
// digits are left open: another function or file name in the tag would still fail the case.
std::string Untagged(std::string text) {
  static const re2::RE2 kTag(R"(RewriteDirectives\.cpp\[RewriteDirectives\.Build:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

// `rules` is the encoded text, not the rules themselves, so a case can also hold damaged input. A
// row that stops after `want` gets no default page and type 2, a type that does receive
// directives.
struct Case {
  const char* name;
  std::string rules;
  std::string want;
  const char* page = "";
  std::int64_t type = 2;
};

void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    NginxStructs::NginxSingleMainConf site;
    // The last test looks for this number in the log ("rewrite rule 1 of site 4").
    site.ID = 4;
    site.Type = c.type;
    site.Default_page = c.page;
    site.Rewrite_rules = c.rules;
    // EXPECT rather than ASSERT: a failing row is named and the rows after it still run.
    EXPECT_EQ(Untagged(Build(site)), c.want) << c.name;
  }
}

// An empty setting and an encoded empty list differ: the first gives "No rewrites rules (0 len)",
// the second a count of 0 below an empty description line. "a:1:{" is valid base64 around a
// cut-off array, while "%%%" already fails as base64; both end in the same error line. The root
// redirect depends on the page name alone, so it survives a broken list, but "ab" is too short to
// get one.
TEST(RewriteDirectives, RootRedirectAndListForms) {
  const std::string one = List({{"1", 1, "/old", "/new"}});
  Check({
      {"DNS over HTTPS gets nothing", one, "", "index.html", 15},
      {"no rules, a default page", "",
       "\trewrite ^/$ /index.html permanent;\n#\tTAG No rewrites rules (0 len)", "index.html"},
      {"a page of 2 characters", "", "#\tTAG No rewrites rules (0 len)", "ab"},
      {"one rule, no description: empty first line", one,
       "\n#\tTAG 1 rewrite rules\n\trewrite /old\t/new\tlast;"},
      {"undecodable list keeps the root redirect", futils::Base64Encode("a:1:{"),
       "\trewrite ^/$ /home.php permanent;\n#\tTAG Error decoding rewrite_rules", "home.php"},
      {"not base64", "%%%", "#\tTAG Error decoding rewrite_rules"},
      {"empty list", List({}), "\n#\tTAG 0 rewrite rules"},
  });
}

// The count in the tag line covers the stored entries, not the lines written: three disabled or
// targetless rules still give 3. Only the first rule's description is printed, so the "z" of the
// second is absent. Keys sort as numbers, giving 2, 9, 10 where text order would start with 10. A
// source with braces is quoted because nginx would otherwise read "{" as the start of a block.
TEST(RewriteDirectives, RuleFields) {
  Check({
      {"flag and description",
       List({{"1", 1, "/old", "/new", "permanent", "moved for good"},
             {"2", 1, "/x", "/y", "", "z"}}),
       "#\tmoved for good\n#\tTAG 2 rewrite rules\n\trewrite /old\t/new\tpermanent;\n"
       "\trewrite /x\t/y\tlast;"},
      {"every request",
       List({{"1", 1, "*", "/maintenance.html"}, {"2", "true", "", "/b", "break"}}),
       "\n#\tTAG 2 rewrite rules\n\trewrite ^\t/maintenance.html\tlast;\n\trewrite ^\t/b\tbreak;"},
      {"disabled or without target: counted, left out",
       List({{"1", 0, "/a", "/b"}, {"2", 1, "/c", ""}, {"3", "0", "/d", "/e"}}),
       "\n#\tTAG 3 rewrite rules"},
      {"ascending entry numbers",
       List({{"10", 1, "/ten", "/t"}, {"2", 1, "/two", "/t"}, {"9", 1, "/nine", "/t"}}),
       "\n#\tTAG 3 rewrite rules\n\trewrite /two\t/t\tlast;\n\trewrite /nine\t/t\tlast;\n"
       "\trewrite /ten\t/t\tlast;"},
      {"list of sources", List({{"1", 1, "list:/a, /b ,/c", "/d", "redirect"}}),
       "\n#\tTAG 1 rewrite rules\n\trewrite /a\t/d\tredirect;\n\trewrite /b\t/d\tredirect;\n"
       "\trewrite /c\t/d\tredirect;"},
      {"list too short", List({{"1", 1, "list:/a", "/d"}}),
       "\n#\tTAG 1 rewrite rules\n# TAG ^list:(.+) no matches [list:/a]"},
      {"list: not in front", List({{"1", 1, "^/alist:/abcdef", "/d"}}),
       "\n#\tTAG 1 rewrite rules\n# TAG ^list:(.+) no matches [^/alist:/abcdef]"},
      {"regular expressions and variables",
       List({{"1", 1, "^/img/(.*)\\.png$", "/pics/$1.webp"}, {"2", 1, "^/a{2}$", "/b?x=${arg_x}"}}),
       "\n#\tTAG 2 rewrite rules\n\trewrite ^/img/(.*)\\.png$\t/pics/$1.webp\tlast;\n"
       "\trewrite \"^/a{2}$\"\t\"/b?x=${arg_x}\"\tlast;"},
  });
}

// What would add or break directives is left out with a comment; the other
// rules of the list stay.
TEST(RewriteDirectives, UnsafeValuesAreLeftOutWithAComment) {
  // Must exist before the log is set up, as the log file is read back from below this root.
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  // A refused value is shown on a single comment line, so the line break in "/a\n}" turns into a
  // blank; left in, the "}" would stand on a line of its own and close a block. Refusal is as
  // narrow as possible: rule 7 loses only the empty item between /a and /b. One backslash at the
  // end would escape what follows it, whereas two are an escaped backslash and pass.
  Check({
      {"the probe", List({{"1", 1, "^/x; return 200", "/y"}, {"2", 1, "/ok", "/fine"}}),
       "\n#\tTAG 2 rewrite rules\n#\trewrite rule 1 left out: source value holds \";\" [^/x; "
       "return "
       "200]\n\trewrite /ok\t/fine\tlast;"},
      {"blank in the target", List({{"1", 1, "/a", "/b last; return 200"}}),
       "\n#\tTAG 1 rewrite rules\n#\trewrite rule 1 left out: target value holds white space or a "
       "control character [/b last; return 200]"},
      {"line break in the source", List({{"1", 1, "/a\n}", "/b"}}),
       "\n#\tTAG 1 rewrite rules\n#\trewrite rule 1 left out: source value holds white space or a "
       "control character [/a }]"},
      {"unknown flag", List({{"1", 1, "/a", "/b", "last;deny"}, {"2", 1, "/a", "/b", "Last"}}),
       "\n#\tTAG 2 rewrite rules\n#\trewrite rule 1 left out: flag is not last, break, redirect "
       "or permanent [last;deny]\n#\trewrite rule 2 left out: flag is not last, break, redirect "
       "or permanent [Last]"},
      {"double quote in a quoted source", List({{"1", 1, "^/a{1}\"", "/b"}}),
       "\n#\tTAG 1 rewrite rules\n#\trewrite rule 1 left out: source value holds \" [^/a{1}\"]"},
      {"lone backslash at the end", List({{"1", 1, "^/a\\", "/b"}, {"2", 1, "^/a\\\\", "/b"}}),
       "\n#\tTAG 2 rewrite rules\n#\trewrite rule 1 left out: source value ends in a lone "
       "backslash [^/a\\]\n\trewrite ^/a\\\\\t/b\tlast;"},
      {"empty list item", List({{"7", 1, "list:/a,,/b", "/c"}}),
       "\n#\tTAG 1 rewrite rules\n\trewrite /a\t/c\tlast;\n#\trewrite rule 7 left out: source "
       "value is empty []\n\trewrite /b\t/c\tlast;"},
      {"comment and quote in front", List({{"1", 1, "#x", "/b"}, {"2", 1, "'x", "'y"}}),
       "\n#\tTAG 2 rewrite rules\n\trewrite \"#x\"\t/b\tlast;\n\trewrite \"'x\"\t\"'y\"\tlast;"},
      {"description with a line break", List({{"1", 1, "/a", "/b", "", "one\nrewrite ^ /x;"}}),
       "#\tone rewrite ^ /x;\n#\tTAG 1 rewrite rules\n\trewrite /a\t/b\tlast;"},
      {"default page that is no plain name", "",
       "#\tdefault page left out: [a b;]\n#\tTAG No "
       "rewrites rules (0 len)",
       "a b;"},
  });
  // What Check logged has to be in the file before it is read.
  rplog::Flush();
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
  // The log holds the message as a quoted string, so its double quotes are searched for with a
  // backslash in front.
  EXPECT_NE(
      log.find("rewrite rule 1 of site 4 left out: source value holds \\\";\\\" [^/x; return 200]"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("default page of site 4 left out"), std::string::npos) << log;
}

}  // namespace
}  // namespace RewriteDirectives
