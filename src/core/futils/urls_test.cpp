/*
 * Runs the URL helpers over tables of texts and expected results, malformed input included. The
 * cases also fix where the helpers differ: hostname extraction keeps the case of the host, while
 * the cleaning function lowers it.
 */
#include "core/futils/urls.h"

#include <gtest/gtest.h>

namespace futils {
namespace {

// One bad escape keeps the whole text as it was: in "%zz+x" even the "+" stays.
TEST(Urls, DecodeKeepsMalformedText) {
  EXPECT_EQ(UrlDecode("a%2Fb+c"), "a/b c");
  EXPECT_EQ(UrlDecode("100%"), "100%");
  EXPECT_EQ(UrlDecode("%zz+x"), "%zz+x");
}

TEST(Urls, RecognisesUrlSchemes) {
  for (const char* s : {"http://a", " HTTPS://a", "ftp://a", "Ftps://a/b"}) {
    EXPECT_TRUE(StringIsUrl(s)) << s;
  }
  // "http:/a" is refused here, although ExtractURLComponents repairs that single slash.
  for (const char* s : {"", "http:/a", "www.a.com", "file:///etc", "gopher://a"}) {
    EXPECT_FALSE(StringIsUrl(s)) << s;
  }
}

TEST(Urls, HostnameOfUrlOrAddress) {
  // User name and password are left out of the host, and a blank in the host makes the URL
  // unreadable.
  struct Case {
    const char* text;
    const char* host;
  } cases[] = {
      {"https://Web.Example.com:8443/path?q=1", "Web.Example.com"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
      {"http://user:pw@host.example/", "host.example"},
      {"http://bad host/", ""},
      {"10.0.0.1:80", "10.0.0.1"},
      {"plain.example", "plain.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractHostnameFromURL(c.text), c.host) << c.text;
}

TEST(Urls, CleanUriLowerCasesHost) {
  EXPECT_EQ(ToolCleanUri("WWW.Example.COM/Some/Path"), "www.example.com");
  EXPECT_EQ(ToolCleanUri("  WWW.Example.COM "), "www.example.com");
  EXPECT_EQ(ToolCleanUri("HTTPS://Shop.Example:444/x"), "shop.example");
  EXPECT_EQ(ToolCleanUri("bad host/x"), "");
}

TEST(Urls, ComponentsWithDefaultPorts) {
  // The first row has its path decoded, "%20" to a blank, while "%41" in the query stays raw.
  // "/a/../b" must not be folded to "/b", and port 99999 is out of range, so every field stays
  // empty.
  struct Case {
    const char* text;
    URLComponents want;
  } cases[] = {
      {"http:/www.example.com/a%20b/c.php?x=1&y=%41",
       {"http", "www.example.com", "/a b/c.php", 80, "x=1&y=%41"}},
      {"https://Host.example:8443/p", {"https", "Host.example", "/p", 8443, ""}},
      {"HTTPS://h.example", {"https", "h.example", "", 443, ""}},
      {"ftp://h.example/f", {"ftp", "h.example", "/f", 21, ""}},
      {"ftps://h.example/f", {"ftps", "h.example", "/f", 990, ""}},
      {"gopher://h.example/f", {"gopher", "h.example", "/f", 0, ""}},
      {"http://[::1]:81/a/../b", {"http", "::1", "/a/../b", 81, ""}},
      {"http://h:99999/", {"", "", "", 0, ""}},
      {"no url at all", {"", "", "", 0, ""}},
  };
  for (const auto& c : cases) {
    // Compared field by field, so that a failure names the part that differs.
    const URLComponents got = ExtractURLComponents(c.text);
    EXPECT_EQ(got.scheme, c.want.scheme) << c.text;
    EXPECT_EQ(got.host, c.want.host) << c.text;
    EXPECT_EQ(got.path, c.want.path) << c.text;
    EXPECT_EQ(got.port, c.want.port) << c.text;
    EXPECT_EQ(got.query, c.want.query) << c.text;
  }
}

}  // namespace
}  // namespace futils
