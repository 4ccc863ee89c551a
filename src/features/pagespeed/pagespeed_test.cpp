/*
 * Checks the generated PageSpeed text against literals and patterns, and the written files against
 * the generated text. The first test calls GlobalConfText directly; the other two set up a
 * temporary root, create the directories, run the writer and read the file back. Because the disk
 * tests compare with GlobalConfText and LibraryText, a change of wording shows up in the literal
 * or the pattern, and a fault in writing shows up in the comparison.
 */
#include "features/pagespeed/pagespeed.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace pagespeed {
namespace {

using testsupport::ReadFile;

// Splits at each newline and keeps empty pieces, also the one after the last newline: "a\n\n"
// gives "a", "" and "". The full configuration has 37 newlines and so counts as 38 pieces.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Added without a condition, so a text with no newline comes back as one element and an empty
  // text as one empty element.
  out.push_back(text.substr(start));
  return out;
}

TEST(PagespeedTest, GlobalConfText) {
  // Spelled out line by line, so a changed order, tab or run of spaces fails the test. Only the
  // cache and log directories go through Root, as in the code under test; the include line shows
  // the base exactly as it is passed in.
  const std::string want = std::string("\tpagespeed off;\n") + "\tpagespeed FileCachePath " +
                           futils::Root("/home/nginx/BigCache/pagespeed") +
                           ";\n"
                           "\tpagespeed ImageMaxRewritesAtOnce 128;\n"
                           "\tpagespeed FileCacheSizeKb 1048576;\n"
                           "\tpagespeed FileCacheCleanIntervalMs 3600000;\n"
                           "\tpagespeed FileCacheInodeLimit 500000;\n"
                           "\tpagespeed LRUCacheKbPerProcess     8192;\n"
                           "\tpagespeed LRUCacheByteLimit        16384;\n"
                           "\tpagespeed DownstreamCachePurgeLocationPrefix http://localhost:80;\n"
                           "\tpagespeed DownstreamCacheRebeaconingKey \"SYS-42\";\n"
                           "\tpagespeed EnableCachePurge on;\n"
                           "\tpagespeed PurgeMethod PURGE;\n"
                           "\tpagespeed FetchWithGzip on;\n"
                           "\tpagespeed FetchHttps enable;\n"
                           "\tpagespeed UseNativeFetcher off;\n"
                           "\tpagespeed RespectXForwardedProto on;\n"
                           "\tpagespeed UseNativeFetcher off;\n"
                           "\n"
                           "\tpagespeed UrlSigningKey \"0123abcd\";\n"
                           "\n"
                           "\t### PageSpeed Statistics\n"
                           "\tpagespeed Statistics on;\n"
                           "\tpagespeed UsePerVhostStatistics on;\n"
                           "\tpagespeed StatisticsLogging on;\n"
                           "\tpagespeed StatisticsLoggingIntervalMs 60000;\n"
                           "\tpagespeed StatisticsLoggingMaxFileSizeKb 1024;\n"
                           "\tpagespeed LogDir " +
                           futils::Root("/var/log/pagespeed") +
                           ";\n"
                           "\tpagespeed StatisticsPath /ngx_pagespeed_statistics;\n"
                           "\tpagespeed GlobalStatisticsPath /ngx_pagespeed_global_statistics;\n"
                           "\tpagespeed MessagesPath /ngx_pagespeed_message;\n"
                           "\tpagespeed ConsolePath /pagespeed_console;\n"
                           "\tpagespeed AdminPath /pagespeed_admin;\n"
                           "\tpagespeed GlobalAdminPath /pagespeed_global_admin;\n"
                           "\n"
                           "\t### PageSpeed Google Libraries\n"
                           "\tinclude /etc/nginx-temp/builder/pagespeed_libraries.conf;\n\n";
  EXPECT_EQ(GlobalConfText("/etc/nginx-temp/builder", "SYS-42", "0123abcd"), want);
  EXPECT_EQ(Lines(want).size(), 38u);  // 36 lines, the last one ending in "\n\n"

  // Values that are not plain tokens stay one quoted value.
  struct Case {
    const char* system_id;
    const char* line;
  };
  // The first and third rows expect the same line for different reasons: an empty id is valid and
  // gets wrapped, while an id with a line break is refused and replaced by empty quotes. In the
  // second row the inner quote must come out with a backslash before it.
  const Case cases[] = {
      {"", "\tpagespeed DownstreamCacheRebeaconingKey \"\";\n"},
      {"a b\"c", "\tpagespeed DownstreamCacheRebeaconingKey \"a b\\\"c\";\n"},
      {"x\ny", "\tpagespeed DownstreamCacheRebeaconingKey \"\";\n"},
  };
  for (const auto& c : cases) {
    const std::string text = GlobalConfText("/etc/nginx", c.system_id, "k");
    // The searched text runs from the leading tab to the semicolon and newline, so extra
    // characters after the closing quote would make it fail.
    EXPECT_NE(text.find(c.line), std::string::npos) << c.system_id << "\n" << text;
  }
}

// The URL signing key is the appliance's own, drawn once into the setting;
// the file that carries it is never readable by others.
TEST(PagespeedTest, GlobalConfCarriesTheSettingKeyWithAPrivateMode) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  (void)sockets::SET_INFO_STR(kUrlSigningKeySetting, "");
  (void)sockets::SET_INFO_STR("SYSTEMID", "");
  testsupport::Capture("mkdir -p " + root("/etc/nginx") + " " + root("/etc/nginx-temp/builder"));

  // The setting was emptied above, so this call has to draw a key and store it. The staging call
  // that follows must find that key and not draw another; 64 hex digits stand for 32 bytes.
  GlobalConf(false);
  const std::string key = sockets::GET_INFO_STR(kUrlSigningKeySetting);
  EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{64}")) << key;
  GlobalConf(true);
  EXPECT_EQ(sockets::GET_INFO_STR(kUrlSigningKeySetting), key);
  for (const char* base : {"/etc/nginx", "/etc/nginx-temp/builder"}) {
    const std::string path = root(base) + "/pagespeed.conf";
    // GlobalConf works with a rooted base, so the expected text needs root(base) for its include
    // line. The empty id matches the SYSTEMID cleared above.
    EXPECT_EQ(ReadFile(path), GlobalConfText(root(base), "", key)) << base;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also holds; without it a regular file would never compare equal to 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    // The group is compared by number, so this holds where www-data is group 33, as on Debian, and
    // where the test may change a file's group.
    EXPECT_EQ(st.st_gid, 33u) << path;  // www-data
  }
  (void)sockets::SET_INFO_STR(kUrlSigningKeySetting, "");
}

TEST(PagespeedTest, LibraryListLines) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::Capture("mkdir -p " + root("/etc/nginx-temp/builder"));
  Library(true);
  const std::string text = ReadFile(root("/etc/nginx-temp/builder/pagespeed_libraries.conf"));
  ASSERT_EQ(text, LibraryText());
  ASSERT_TRUE(text.ends_with(";\n")) << text;
  // The final newline is cut off first, or Lines would add an empty last element that fails the
  // pattern. The check of the ending above also rules out an empty text, for which size() - 1
  // would wrap around.
  const auto lines = Lines(text.substr(0, text.size() - 1));
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) {
    // FullMatch must cover the whole line: a decimal size, a hash of exactly 21 characters and an
    // address without a scheme. The last class excludes the slash and the semicolon, so the file
    // name is one path component and the line has a single closing semicolon.
    EXPECT_TRUE(RE2::FullMatch(l,
                               "pagespeed Library [0-9]+ [A-Za-z0-9_-]{21} "
                               "//[a-z0-9.-]+/ajax/libs/[a-z_-]+/[0-9][0-9.]*/[^ /;]+;"))
        << l;
  }
  EXPECT_NE(lines[0].find("/ajax/libs/angularjs/1.0.1/"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pagespeed
