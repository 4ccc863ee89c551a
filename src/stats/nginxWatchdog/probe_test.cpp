/*
 * Exercises the helpers that build the watchdog's probe targets, host names and texts. The plain
 * tests call functions on literal input, while the tests on ProbeFiles first write nginx files
 * under the fixture's temporary root or add sites and backends through the fixture, and then let
 * the code under test find them by site id. The last test makes a real TCP connection attempt on a
 * loopback address.
 */
#include "stats/nginxWatchdog/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "re2/re2.h"
#include "stats/nginxWatchdog/probe_fixture_test.h"
#include "support/support.h"

namespace nginxWatchdog {
namespace {

using probetest::ProbeFixture;
using testsupport::WriteFile;

// A blank has to become %20 rather than the "+" of form encoding, and text outside ASCII is
// encoded byte by byte: the two bytes c3 a9 give %C3%A9.
TEST(QueryEncode, KeepsUnreservedAndEncodesTheRest) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"digits", "1700000000", "1700000000"},
      {"base64", "ab+c/d==", "ab%2Bc%2Fd%3D%3D"},
      {"separators", "a&b=c||d", "a%26b%3Dc%7C%7Cd"},
      {"unreserved", "A-z._~9", "A-z._~9"},
      {"blank and high byte", "a b\xc3\xa9", "a%20b%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEncode(c.in), c.out) << c.name;
}

TEST(HeadersToHtml, ListsEachHeaderEscaped) {
  // No headers means no text at all, not an empty div.
  EXPECT_EQ(headersToHtml({}), "");
  EXPECT_EQ(headersToHtml({{"SERVER", "nginx"}}),
            "<div style='margin-left:30px;margin-top:20px;margin-bottom:30px'>\n"
            "<li><strong>SERVER:</strong> nginx</li>\n</div>");
  // Name and value are both escaped, and quotes become the numeric forms &#39; and &#34;.
  const std::string hostile = headersToHtml({{"X-<B>", "<script>alert('x&y')</script>\""}});
  EXPECT_NE(hostile.find("<li><strong>X-&lt;B&gt;:</strong> &lt;script&gt;alert(&#39;x&amp;y&#39;)"
                         "&lt;/script&gt;&#34;</li>"),
            std::string::npos)
      << hostile;
}

TEST(RandomTexts, DrawFromTheirAlphabets) {
  // FullMatch ties the pattern to the whole text, so the length of eight is checked along with the
  // alphabet.
  EXPECT_TRUE(re2::RE2::FullMatch(randomString(8), "[a-zA-Z0-9]{8}"));
  EXPECT_TRUE(re2::RE2::FullMatch(randomInteger(8), "[0-9]{8}"));
}

class ProbeFiles : public ProbeFixture {};

TEST_F(ProbeFiles, ListenTargetsAndServerNames) {
  WriteFile(root_("/etc/nginx/reverse.d/0-5.conf"),
            "server {\n"
            "  listen 443 ssl http2;\n"
            "    listen 10.1.2.3:80;\n"
            "  listen [::]:443 ssl;\n"
            "  listen unix:/run/x.sock;\n"
            "  server_name  _;\n"
            "}\n");
  // Site 5 is found by the number after the dash in 0-5.conf. A bare port gives only the port
  // after the scheme, "ssl" selects https, and the IPv6 and unix listens yield no target.
  EXPECT_EQ(CompiledListens(5), (std::vector<std::string>{"https://443", "http://10.1.2.3:80"}));
  EXPECT_TRUE(CompiledListens(6).empty());
  // Without a status server the site file's names count, "_" included; the
  // blanks after the directive all belong to the separator.
  EXPECT_EQ(CompiledListensServerNames(5), (std::vector<std::string>{"_"}));
  WriteFile(root_("/etc/nginx/root-directives/ServerDebug.5.conf"),
            "server {\n  server_name _;\n  server_name a.test  b.test;\n}\n");
  // The ServerDebug file now wins over the site file. Its "_" is dropped, and the second blank
  // between a.test and b.test leaves an empty name in the list.
  EXPECT_EQ(CompiledListensServerNames(5), (std::vector<std::string>{"a.test", "", "b.test"}));
  EXPECT_TRUE(CompiledListensServerNames(6).empty());
}

TEST_F(ProbeFiles, BackendTargets) {
  AddSite(7, "seven", "seven.test");
  // The last argument selects the scheme: 1 gives https, 0 gives http, and 2 repeats the scheme of
  // the backend before it. So 8443 follows 443 into https, and 81 follows 80 into http.
  AddBackend(7, "10.0.0.1", 443, 1);
  AddBackend(7, "10.0.0.2", 8443, 2);  // keeps the scheme before it
  AddBackend(7, "10.0.0.3", 80, 0);
  AddBackend(7, "10.0.0.4", 81, 2);
  AddBackend(8, "10.0.0.5", 80, 2);  // first backend: http
  AddBackend(9, "10.0.0.53", 53, 0);
  Site site;
  site.ID = 7;
  site.Type = 2;
  const struct {
    const char* name;
    std::int64_t id;
    std::int64_t type;
    std::string path;
    std::vector<std::string> targets;
  } cases[] = {
      {"ssl flags",
       7,
       2,
       "",
       {"https://10.0.0.1:443/", "https://10.0.0.2:8443/", "http://10.0.0.3:80/",
        "http://10.0.0.4:81/"}},
      {"ssl 2 first", 8, 2, "app", {"http://10.0.0.5:80/app"}},
      {"path kept", 8, 2, "/app/x", {"http://10.0.0.5:80/app/x"}},
      {"DoH frontend", 9, 15, "/ignored", {"dns://10.0.0.53:53"}},
      {"no backend", 10, 2, "", {}},
  };
  // A path gets exactly one leading slash whether or not it has its own, an empty path leaves just
  // the slash, and type 15 drops the path altogether.
  for (const auto& c : cases) {
    site.ID = c.id;
    site.Type = c.type;
    site.RemotePath = c.path;
    EXPECT_EQ(reverseBackendlist(site), c.targets) << c.name;
  }
}

TEST_F(ProbeFiles, HostNameOfTheSite) {
  AddSite(11, "wild", "[a-z]x.test||*.wild.test||b.test");
  AddSite(12, "regex", "(www|api)\\.x\\.test||[a-z].y.test");
  AddSite(13, "plain", "shop([0-9]+).test");
  Site site;
  site.ID = 11;
  // The first entry keeps "[" after its replacements; "*" then becomes
  // letters and digits.
  EXPECT_TRUE(re2::RE2::FullMatch(getHost(site), R"([a-zA-Z0-9]{8}\.wild\.test)")) << getHost(site);
  // Neither entry of site 12 can be turned into a host name, so the result is empty, the same as
  // for site 14, which was not added.
  site.ID = 12;
  EXPECT_EQ(getHost(site), "");
  site.ID = 13;
  // The group ([0-9]+) is replaced by eight random digits, so only the shape of the name can be
  // compared.
  EXPECT_TRUE(re2::RE2::FullMatch(getHost(site), R"(shop[0-9]{8}\.test)")) << getHost(site);
  site.ID = 14;
  EXPECT_EQ(getHost(site), "");
}

TEST(CheckTCPPortAvailability, RefusedPortIsAnError) {
  testsupport::TempRoot root;
  auto open = CheckTCPPortAvailability("127.0.0.2", 1);
  // ASSERT ends the test here if something does listen on the port, because error() has a meaning
  // only on a failed result.
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "dial tcp 127.0.0.2:1: connect: Connection refused");
}

}  // namespace
}  // namespace nginxWatchdog
