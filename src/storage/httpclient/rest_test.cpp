#include "storage/httpclient/rest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "storage/httpclient/fake_servers_test.h"
#include "support/support.h"

namespace httpclient {
namespace {

using httpfakes::Reply;
using httpfakes::SeenRequest;
using httpfakes::Server;

constexpr const char* kApplianceSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";
constexpr const char* kDaemonSocket = "/run/reverse-proxy.sock";

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/usr/share/zelmar-core/bin/run"));
    std::filesystem::create_directories(root_("/run"));
    std::filesystem::create_directories(root_("/var/log"));
  }
  testsupport::TempRoot root_;
};

TEST_F(RestTest, SocketClientsIgnoreStatusAndReachTheirSockets) {
  auto appliance = Server::Unix(root_(kApplianceSocket), [](const SeenRequest& r) {
    if (r.target == "/system/notifications/send") return Reply{404, {}, "no such route"};
    return Reply{500, {}, "boom"};
  });
  auto daemon = Server::Unix(root_(kDaemonSocket), [](const SeenRequest&) { return Reply{}; });

  Answer a = RestAPIUnixGet("/system/notifications/send");
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(a.text, "no such route");
  EXPECT_TRUE(RestAPIUnix("/syslog/restart"));
  EXPECT_TRUE(NginxAPIUnix("/reverse-proxy/singlehup/7"));

  const auto seen = appliance->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].target, "/syslog/restart");
  EXPECT_EQ(seen[1].Get("Host"), "localhost");
  ASSERT_EQ(daemon->seen().size(), 1u);
  EXPECT_EQ(daemon->seen()[0].target, "/reverse-proxy/singlehup/7");
}

TEST_F(RestTest, MissingSocketIsASendingError) {
  for (auto result : {RestAPIUnix("/syslog/restart"), NginxAPIUnix("/x")}) {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(" Error sending request: "), std::string::npos)
        << result.error().text();
  }
  Answer a = RestAPIUnixGet("/system/notifications/send");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->text().starts_with("rest.cpp[httpclient.RestAPIUnixGet:"))
      << a.error->text();
  EXPECT_NE(a.error->text().find("] Error sending request: "), std::string::npos);
}

TEST_F(RestTest, ProbeMapsUpperCasedHeadersAndStatus) {
  auto server = Server::Http([](const SeenRequest& r) {
    if (r.target == "/moved") return Reply{301, {{"Location", "/else"}}, ""};
    return Reply{200, {{"X-Config-Id", "1"}, {"X-Config-Id", "2"}, {"x-service-id", "s9"}}, "body"};
  });
  ProxySettings s;
  s.HostHeader = "site.test";
  Probe p = GetHeaders(server->base() + "/", s);
  ASSERT_FALSE(p.error) << p.error->text();
  EXPECT_EQ(p.headers["HTTP_CODE"], "200");
  EXPECT_EQ(p.headers["X-CONFIG-ID"], "2");
  EXPECT_EQ(p.headers["X-SERVICE-ID"], "s9");
  EXPECT_EQ(p.headers.count("GO_ERROR"), 0u);
  const SeenRequest seen = server->seen().at(0);
  EXPECT_EQ(seen.method, "HEAD");
  EXPECT_EQ(seen.Get("Host"), "site.test");
  EXPECT_EQ(seen.Get("User-Agent"),
            "Mozilla/5.0 (X11; Linux i686; rv:109.0) Gecko/20100101 Firefox/120.0");
  EXPECT_EQ(seen.Get("Pragma"), "no-cache,must-revalidate");
  EXPECT_EQ(seen.Get("Cache-Control"), "no-cache,must-revalidate");

  s.NoRedirect = true;
  s.UserAgent = "abc";  // too short to send
  p = GetHeaders(server->base() + "/moved", s);
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.headers["HTTP_CODE"], "301");
  EXPECT_EQ(server->seen().at(1).Get("User-Agent"), "");

  // Headers: the extra header goes out, no status in the map.
  s.HeaderName = "X-Probe";
  s.HeaderValue = "yes";
  auto map = Headers(server->base() + "/", s);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->count("HTTP_CODE"), 0u);
  EXPECT_EQ((*map)["X-CONFIG-ID"], "2");
  EXPECT_EQ(server->seen().at(2).Get("X-Probe"), "yes");
  EXPECT_EQ(server->seen().at(2).Get("Pragma"), "");
}

TEST_F(RestTest, FailedProbeGivesEscapedHtmlAndCurlHint) {
  ProxySettings s;
  s.HostHeader = "<b>site\"'&";
  s.UserAgent = "Bot \"1\"";
  const std::string url = "http://127.0.0.1:1/?a=<x>";
  Probe p = GetHeaders(url, s);
  ASSERT_TRUE(p.error);
  ASSERT_EQ(p.headers.count("GO_ERROR"), 1u);
  EXPECT_EQ(p.headers.count("HTTP_CODE"), 0u);
  const std::string want =
      "URL:[http://127.0.0.1:1/?a=&lt;x&gt;]<br>Host:[&lt;b&gt;site&#34;&#39;&amp;]<br>Error "
      "[<strong>" +
      HtmlEscape(p.headers["GO_ERROR"]) +
      "</strong>]<br>use Curl to verify this error: <textarea style='width:99%;height:50px'>" +
      HtmlEscape(CurlHint(url, s.HostHeader, s.UserAgent)) + "</textarea>";
  EXPECT_EQ(p.error->text(), want);

  auto map = Headers(url, s);
  ASSERT_FALSE(map);
  // curl's text gives the milliseconds each attempt took.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  EXPECT_EQ(untimed(map.error().text()), untimed(p.headers["GO_ERROR"]));

  s.ProxyEnabled = 1;
  s.ProxyServer = "1.2.3.4:bad";
  p = GetHeaders(url, s);
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->text().starts_with("InitClient(): Failed to Parse Proxy settings "));
  EXPECT_TRUE(p.headers.empty());
}

TEST(CurlHintTest, QuotesHostAndAgent) {
  EXPECT_EQ(CurlHint("http://a/", "site.org", "UA \"x\""),
            "curl --verbose --head --insecure -H \"Host: site.org\" --user-agent \"UA \\\"x\\\"\" "
            "http://a/");
  EXPECT_EQ(CurlHint("http://a/", "", ""), "curl --verbose --head --insecure http://a/");
}

TEST_F(RestTest, UnixProbeAnswersAndTimesOut) {
  const std::string good = root_("/run/good.sock");
  auto server = Server::Unix(good, [](const SeenRequest&) {
    return Reply{200, {{"X-Config-Time", "1700000000"}}, ""};
  });
  ProxySettings s;
  s.HostHeader = "site.test";
  Probe p = GetHeadersUnix(good, s);
  ASSERT_FALSE(p.error) << p.error->text();
  EXPECT_EQ(p.headers["HTTP_CODE"], "200");
  EXPECT_EQ(p.headers["X-CONFIG-TIME"], "1700000000");
  EXPECT_EQ(server->seen().at(0).target, "/");
  EXPECT_EQ(server->seen().at(0).Get("Host"), "site.test");

  const std::string silent = root_("/run/silent.sock");
  auto mute = Server::Unix(silent, [](const SeenRequest&) {
    Reply r;
    r.never_answer = true;
    return r;
  });
  p = GetHeadersUnix(silent, s);
  ASSERT_TRUE(p.error);
  ASSERT_EQ(p.headers.count("GO_ERROR"), 1u);
  EXPECT_EQ(p.error->text(), "URL:[" + silent + "]<br>Host:[site.test]<br>Error [<strong>" +
                                 HtmlEscape(p.headers["GO_ERROR"]) + "</strong>]");
}

TEST_F(RestTest, ProxyPasswordNeverLogged) {
  ProxySettings s;
  s.ProxyEnabled = 1;
  s.ProxyServer = "127.0.0.1:1";
  s.ProxyUser = "user";
  s.ProxyPassword = "Pa55-secret";
  s.ProxyURL = "http://user:Pa55-secret@127.0.0.1:1";
  testing::internal::CaptureStderr();
  Probe p = GetHeaders("http://127.0.0.1:2/", s);
  auto map = Headers("http://127.0.0.1:2/", s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.error);
  EXPECT_NE(err.find("Proxy:127.0.0.1:1"), std::string::npos) << err;
  EXPECT_EQ(err.find("Pa55-secret"), std::string::npos) << err;
  EXPECT_EQ(p.error->text().find("Pa55-secret"), std::string::npos);
}

}  // namespace
}  // namespace httpclient
