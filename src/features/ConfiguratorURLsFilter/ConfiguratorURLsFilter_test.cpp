/*
 * Feeds encoded lists to the three generators and compares both the returned guard and the map
 * file on disk. List builds the encoded setting, Written stores the side files and gives back the
 * guard text, and Map names the file to read; the site's ID shows up as the 9 in variable names.
 * Three tests pin complete output for mixed good and bad entries. The last runs a table of lists
 * that must yield a comment and remove an existing map.
 */
#include "features/ConfiguratorURLsFilter/ConfiguratorURLsFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "features/ConfiguratorMaps/lists_test.h"
#include "support/support.h"

namespace ConfiguratorURLsFilter {
namespace {

namespace fs = std::filesystem;
using maplists::List;
using NginxStructs::NginxSingleMainConf;
using testsupport::ReadFile;

class URLsFilterTest : public maplists::MapTest {
 protected:
  void SetUp() override { site_.Servicename = "shop"; }
};

TEST_F(URLsFilterTest, BlockingListWritesQuotedUrisAndLeavesOutBadOnes) {
  site_.FilterUris = 1;
  // "/Admin" and "/admin" collide because map literals ignore case, "true" counts as enabled, and
  // "default" would be read as a map parameter if left unescaped. The last expression is refused
  // because it names a group.
  site_.FUris = List({{"/Admin", "1"},
                      {"/admin", "1"},
                      {"/a\"b;", "1"},
                      {"/old page", "true"},
                      {"/off", "0"},
                      {"default", "1"},
                      {"~^/wp-", "1"},
                      {"~(?<x>a)", "1"}});
  EXPECT_EQ(Written(BlockingList(site_)),
            "\tif ($blockUrls9 = 1) {\n"
            "\t\tset $block_url_flag 1;\n"
            "\t\treturn 444;\n"
            "\t}");
  // Entries come out in byte order rather than list order, so "/Admin" is kept and "/admin" is the
  // repeat. The four backslashes before default are two in the file; nginx's quoting reduces them
  // to one, which the map takes as the escape for a special name. "/off" leaves no trace.
  EXPECT_EQ(ReadFile(Map("DenyUrls")),
            "map $request_uri $blockUrls9 {\n"
            "\tdefault 0;\n"
            "\t\"/Admin\" 1;\n"
            "\t\"/a\\\"b;\" 1;\n"
            "#\tURL /admin left out: repeats an earlier entry\n"
            "\t\"/old page\" 1;\n"
            "\t\"\\\\default\" 1;\n"
            "#\tURL ~(?<x>a) left out: regular expression names a group\n"
            "\t\"~^/wp-\" 1;\n"
            "\t}\n");
}

TEST_F(URLsFilterTest, AllowedExtensionsGroupsSixToALine) {
  site_.LimitExtensions = 1;
  // Thirteen of these survive, enough to fill two groups of six and start a third. "a/b", "js-x"
  // and "j$s" are refused by their characters, and "off" by its value.
  site_.AllowedExtensions = List({{"*.", "1"},
                                  {"*.php", "1"},
                                  {".html", "1"},
                                  {"a/b", "1"},
                                  {"css", "1"},
                                  {"gif", "1"},
                                  {"j$s", "1"},
                                  {"jpg", "1"},
                                  {"js-x", "1"},
                                  {"off", "0"},
                                  {"png", "1"},
                                  {"svg", "1"},
                                  {"tar.gz", "1"},
                                  {"txt", "1"},
                                  {"woff", "1"},
                                  {"xml", "1"},
                                  {"zip", "1"}});
  EXPECT_EQ(Written(AllowedExtensions(site_)),
            "\tif ($AllowedExt9 = 0) {\n"
            "\t\tset $block_ext_flag 1;\n"
            "\t\treturn 444;\n"
            "\t}");
  // Order follows the raw entry, so "*.php" precedes ".html" because "*" sorts before ".". The
  // empty first alternative comes from "*.". Of the three refused extensions, "j$s" alone leaves a
  // comment, placed ahead of the patterns.
  EXPECT_EQ(ReadFile(Map("AllowExt")),
            "map $uri $AllowedExt9 {\n"
            "\tdefault 0;\n"
            "\t/challenge.html 1;\n"
            "\t/challenge-verify.html 1;\n"
            "#\textension j$s left out: holds other than [A-Za-z0-9._]\n"
            "\t~*\\.(|php|html|css|gif|jpg)$ 1;\n"
            "\t~*\\.(png|svg|tar.gz|txt|woff|xml)$ 1;\n"
            "\t~*\\.(zip)$ 1;\n"
            "\t~^/$ 1; # Allow root path \"/\"\n"
            "\t~^/[^./]*/$ 1; # Allow directory paths like \"/path/\"\n"
            "}\n");
}

TEST_F(URLsFilterTest, RedirectsPairSourceAndTarget) {
  site_.BulkRedirects = 1;
  // Covers a source repeated in another case, a third piece that is ignored, a disabled pair, a
  // target holding "$", a quote that needs escaping and an entry without a separator.
  site_.FBulkRedirectsData = List({{"/A||/z", "1"},
                                   {"/a||/b", "1"},
                                   {"/c||/d||/e", "1"},
                                   {"/f||/g", "0"},
                                   {"/h||/x$y", "1"},
                                   {"/old page||https://x.test/n\"q", "1"},
                                   {"nopipe", "1"}});
  struct Case {
    std::int64_t code;
    const char* status;
  };
  // The code affects the guard but not the map, so the map is compared once, after both rounds.
  for (const Case c : {Case{0, "302"}, Case{301, "301"}}) {
    site_.FBulkRedirectsCode = c.code;
    EXPECT_EQ(Written(RedirectsUrls(site_)),
              std::string("\tif ($RedirectsUri9 != \"\") {\n\t\treturn ") + c.status +
                  " $RedirectsUri9;\n\t}");
  }
  EXPECT_EQ(ReadFile(Map("RedirectBulkUrls")),
            "map $request_uri $RedirectsUri9 {\n"
            "\tdefault \"\";\n"
            "\t\"/A\"\t\"/z\";\n"
            "#\tredirect source /a left out: repeats an earlier entry\n"
            "\t\"/c\"\t\"/d\";\n"
            "#\tredirect target /x$y left out: value holds \"$\"\n"
            "\t\"/old page\"\t\"https://x.test/n\\\"q\";\n"
            "\t}\n");
}

// Every way a list yields no guard: a comment, and no map file (an old one
// is removed).
TEST_F(URLsFilterTest, CommentAndNoMapWithoutUsableEntries) {
  using Generator = std::function<nginxsites::SectionTexts(const NginxSingleMainConf&)>;
  // One table drives all three generators: set prepares a copy of the site, and feature names the
  // map that must be gone afterwards.
  struct Case {
    const char* name;
    Generator generate;
    const char* feature;
    std::function<void(NginxSingleMainConf&)> set;
    std::string want;  // the comment, or its end after the caller tag
  };
  const std::vector<Case> cases = {
      {"URLs off", BlockingList, "DenyUrls", [](auto& s) { s.FilterUris = 0; },
       " Filter URLs not enabled"},
      {"URLs 49 bytes", BlockingList, "DenyUrls",
       [](auto& s) {
         s.FilterUris = 1;
         // The second argument of List fixes the decoded size. Here it is one byte below the
         // minimum, so the list is refused although its entry is good.
         s.FUris = List({{"/a", "1"}}, 49);
       },
       " Filter URLs not enough data"},
      {"URLs 50 bytes, unserialized", BlockingList, "DenyUrls",
       [](auto& s) {
         s.FilterUris = 1;
         // At exactly 50 bytes the list is accepted and unserialized. Its one entry is disabled,
         // so the run ends after the loop.
         s.FUris = List({{"/a", "0"}}, 50);
       },
       "#\tFilter URLs return no row after loop"},
      {"URLs not a map", BlockingList, "DenyUrls",
       [](auto& s) {
         s.FilterUris = 1;
         // Sixty bytes clear the size check, so the failure has to come from unserializing.
         s.FUris = futils::Base64Encode(std::string(60, 'x'));
       },
       " Filter URLs UnserializeMap1 return no row"},
      {"URLs all refused", BlockingList, "DenyUrls",
       [](auto& s) {
         s.FilterUris = 1;
         // Both entries are enabled but refused, one for its line break and one for its unclosed
         // parenthesis, so no map may be written for them.
         s.FUris = List({{"/a\nb", "1"}, {"~(", "1"}}, 60);
       },
       "#\tFilter URLs return no row after loop"},
      {"extensions off", AllowedExtensions, "AllowExt", [](auto& s) { s.LimitExtensions = 0; },
       " Allowed Extensions (LimitExtensions) not enabled"},
      {"extensions 49 bytes", AllowedExtensions, "AllowExt",
       [](auto& s) {
         s.LimitExtensions = 1;
         s.AllowedExtensions = List({{"php", "1"}}, 49);
       },
       " Allowed Extensions not enough data"},
      {"extensions all dropped", AllowedExtensions, "AllowExt",
       [](auto& s) {
         s.LimitExtensions = 1;
         // The first two hold characters not allowed in an extension and the third is disabled,
         // which leaves no group to write.
         s.AllowedExtensions = List({{"a-b", "1"}, {"c/d", "1"}, {"ok", "0"}}, 60);
       },
       " Filter Allowed extensions MainFilter return no row"},
      {"redirects off", RedirectsUrls, "RedirectBulkUrls", [](auto& s) { s.BulkRedirects = 0; },
       "#\tRedirect Bulk URLs not enabled"},
      {"redirects 19 bytes", RedirectsUrls, "RedirectBulkUrls",
       [](auto& s) {
         s.BulkRedirects = 1;
         s.FBulkRedirectsData = List({}, 19);
       },
       "#\tURLS Bulk redirects not enough data"},
      {"redirects 20 bytes, unserialized", RedirectsUrls, "RedirectBulkUrls",
       [](auto& s) {
         s.BulkRedirects = 1;
         // Twenty bytes meet the redirect minimum, so this empty list gets past the size check and
         // fails for having no rows.
         s.FBulkRedirectsData = List({}, 20);
       },
       "#\tURLS Bulk redirects UnserializeMap1 return no row"},
      {"redirects without ||", RedirectsUrls, "RedirectBulkUrls",
       [](auto& s) {
         s.BulkRedirects = 1;
         // A single "|" is no separator, so both entries split into one piece and are skipped.
         s.FBulkRedirectsData = List({{"/a", "1"}, {"/b|/c", "1"}});
       },
       "#\tFilter URLs return no row after loop"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's switches and lists from reaching the next.
    NginxSingleMainConf site = site_;
    c.set(site);
    testsupport::WriteFile(Map(c.feature), "old");
    const std::string out = testsupport::Written(site.BasePath, c.generate(site));
    // The caller tag may stand between the comment mark and the message, so the start and the end
    // of the text are checked separately.
    EXPECT_TRUE(out.starts_with("#\t") && out.ends_with(c.want)) << c.name << ": " << out;
    EXPECT_FALSE(fs::exists(Map(c.feature))) << c.name;
  }
}

}  // namespace
}  // namespace ConfiguratorURLsFilter
