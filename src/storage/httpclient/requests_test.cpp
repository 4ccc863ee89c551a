#include "storage/httpclient/requests.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/sockets/settings.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/support.h"

namespace httpclient {
namespace {

using httpfakes::Reply;
using httpfakes::SeenRequest;
using httpfakes::Server;

// Answers any target with 200, for tests that look at the request and not at the reply.
Reply Ok(const SeenRequest&) { return Reply{200, {}, "hello"}; }

// The query log lines written under the current root.
std::string QueryLog(const testsupport::TempRoot& root) {
  return testsupport::ReadFile(root("/var/log/zelmar.queries.log"));
}

class RequestsTest : public ::testing::Test {
 protected:
  // LogQueries creates the log file but not its directories, and gives up silently when the open
  // fails, so both levels must exist first.
  void SetUp() override {
    ::mkdir(root_("/var").c_str(), 0755), ::mkdir(root_("/var/log").c_str(), 0755);
  }
  // Turns the appliance's remote proxy on at the fake proxy.
  void UseProxy(const Server& proxy) {
    // LoadProxySettings is expected to pick this up, so call it before the request under test. The
    // port differs from run to run and has to come from the running proxy.
    sockets::SET_INFO_STR("ZelmarProxySettings",
                          "[PROXY]\nZelmarProxyServerEnabled=1\nZelmarProxyServerName=127.0.0.1\n"
                          "ZelmarProxyServerPort=" +
                              std::to_string(proxy.port()) + "\n");
  }
  // Otherwise the next test would still be sent to a proxy that is gone.
  void TearDown() override { sockets::SET_INFO_STR("ZelmarProxySettings", ""); }
  testsupport::TempRoot root_;
};

TEST_F(RequestsTest, GetContentSendsHeadersInOrderAndHost) {
  auto server = Server::Http(Ok);
  ProxySettings s;
  s.TargetURL = server->base() + "/a";
  s.UserAgent = "Agent/2";
  s.HeaderName = "X-One";
  s.HeaderValue = "first";
  // X-One appears a second time on purpose: the later value must replace the one from HeaderName.
  s.Headers = {{"X-One", "second"}, {"X-Two", "2"}};
  s.HostHeader = "site.test";
  auto body = GetContent(s);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "hello");
  // at(0) throws when nothing arrived, which fails the test instead of reading past the end.
  const SeenRequest seen = server->seen().at(0);
  EXPECT_EQ(seen.Get("User-Agent"), "Agent/2");
  EXPECT_EQ(seen.Get("X-One"), "second");
  EXPECT_EQ(seen.Get("X-Two"), "2");
  EXPECT_EQ(seen.Get("Host"), "site.test");
}

// Walks through the failure stages of GetContent: two statuses other than 200, a connection that
// is refused, and a URL that cannot be parsed. Each error must name both its stage and the URL.
TEST_F(RequestsTest, GetContentFailures) {
  auto server = Server::Http([](const SeenRequest& r) {
    if (r.target == "/empty") return Reply{204, {}, ""};
    return Reply{404, {}, "nope"};
  });
  struct Case {
    const char* name;
    std::string url;
    const char* want;
  } cases[] = {
      {"NoContent", server->base() + "/empty",
       "Failed to retrieve file information 204 No Content"},
      {"NotFound", server->base() + "/x", "Failed to retrieve file information 404 Not Found"},
      {"Refused", "http://127.0.0.1:1/", " to send GET request "},
      {"BadUrl", "http://exa mple/", " Error creating request: "},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, since the cases share the same checks.
    SCOPED_TRACE(c.name);
    ProxySettings s;
    s.TargetURL = c.url;
    auto body = GetContent(s);
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().text().find(c.want), std::string::npos) << body.error().text();
    EXPECT_NE(body.error().text().find(c.url), std::string::npos) << body.error().text();
  }
}

// A line break in a header value would otherwise start a second header line. The value, the Host
// override and a name with a space are tried one at a time, and none of the requests may reach the
// server.
TEST_F(RequestsTest, HeaderWithLineBreakIsRefusedNotSent) {
  auto server = Server::Http(Ok);
  ProxySettings s;
  s.TargetURL = server->base() + "/a";
  s.HeaderName = "X-One";
  s.HeaderValue = "v\r\nX-Evil: 1";
  auto body = GetContent(s);
  ASSERT_FALSE(body);
  EXPECT_NE(
      body.error().text().find(" to send GET request invalid header field value for \"X-One\""),
      std::string::npos)
      << body.error().text();
  // Clears the first bad header, so that only the Host can cause the next refusal.
  s.HeaderName = "";
  s.HostHeader = "site\r\nX-Evil: 1";
  EXPECT_FALSE(GetContent(s));
  s.HostHeader = "";
  s.Headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(GetContent(s));
  // The errors alone do not prove that nothing was sent; the empty record does.
  EXPECT_TRUE(server->seen().empty());
}

TEST_F(RequestsTest, QueryLogSkipsLoopbackWithPort) {
  auto server = Server::Http(Ok);
  ASSERT_TRUE(GetData("", server->base() + "/q", true));
  EXPECT_EQ(QueryLog(root_), "");
  // Reaches the same server under another name, which the substring test in LogQueries does not
  // match.
  const std::string url = "http://localhost:" + std::to_string(server->port()) + "/q";
  ASSERT_TRUE(GetData("", url, true));
  const std::string log = QueryLog(root_);
  // Pins the whole line: time, process id, caller tag and URL. The source line number in the tag
  // is matched as digits, so edits to requests.cpp do not break the test. QuoteMeta keeps the dots
  // and slashes of the URL literal.
  const std::string pattern = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)" + std::to_string(::getpid()) +
                              R"(\] zelmarrest: requests\.cpp\[httpclient\.GetData:\d+\]: )" +
                              RE2::QuoteMeta(url) + "\n$";
  EXPECT_TRUE(RE2::FullMatch(log, pattern)) << log;
}

TEST_F(RequestsTest, GetDataUsesProxyUnlessNoProxyAndNamesIt) {
  auto server = Server::Http(Ok);
  auto proxy = Server::Proxy();
  UseProxy(*proxy);
  const std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy->port());
  ASSERT_TRUE(GetData("", server->base() + "/via", false));
  ASSERT_TRUE(GetData("", server->base() + "/direct", true));
  // Two requests were made but the proxy saw one, so noProxy really went around it.
  ASSERT_EQ(proxy->seen().size(), 1u);
  // A proxy receives the full URL as its target, where a server gets just the path.
  EXPECT_EQ(proxy->seen()[0].target, server->base() + "/via");

  // The proxy cannot reach the target: its X-Squid-Error goes into the note.
  auto body = GetData("", "http://127.0.0.1:1/gone", false);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find(
                "]: Failed to retrieve file information 502 Bad Gateway  Proxy Error: "
                "ERR_CONNECT_FAIL 111, Proxy Enabled: " +
                proxy_addr),
            std::string::npos)
      << body.error().text();
}

TEST_F(RequestsTest, GetApiKeyAndJsonReplyOnError) {
  auto server = Server::Http([](const SeenRequest& r) {
    if (r.target == "/ok") return Reply{200, {}, "{\"a\":1}"};
    return Reply{404, {{"X-Why", "gone"}}, "missing"};
  });
  // Three characters are too short for a key and four are enough; this pair checks both sides of
  // the limit.
  Answer a = GetAPI(server->base() + "/ok", 0, "abc", false);
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(a.text, "{\"a\":1}");
  EXPECT_EQ(server->seen()[0].Get("X-API-Key"), "");
  a = GetAPI(server->base() + "/ok", 0, "abcd", false);
  EXPECT_EQ(server->seen()[1].Get("X-API-Key"), "abcd");

  a = GetAPI(server->base() + "/x", 0, "", false);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "bad return code 404");
  // The ordered type keeps the keys as they stand in the text; a plain json object would sort them
  // and hide a wrong order.
  const auto reply = nlohmann::ordered_json::parse(a.text);
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply.begin().key(), "Status");
  EXPECT_EQ(reply["Status"], false);
  EXPECT_EQ(reply["Info"], "");
  const std::string error = reply["error"];
  EXPECT_TRUE(
      error.starts_with("Failed to retrieve file information returned code 404 404 Not Found ["))
      << error;
  EXPECT_NE(error.find("X-Why: gone"), std::string::npos) << error;
  EXPECT_NE(a.text.find("\n  \"error\""), std::string::npos) << "indented by two";
}

// Covers a 2xx other than 200, an error status that still returns its body, and a value that
// cannot be encoded.
TEST_F(RequestsTest, PostJsonStatusesAndEncoding) {
  auto server = Server::Http([](const SeenRequest& r) {
    if (r.target == "/made") return Reply{201, {}, "made"};
    return Reply{500, {}, "broken"};
  });
  Answer a = HTTPPostJson(server->base() + "/made", nlohmann::json{{"k", "<v>"}});
  ASSERT_FALSE(a.error) << a.error->text();
  EXPECT_EQ(a.text, "made");
  const SeenRequest seen = server->seen().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(seen.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.Get("Accept"), "application/json, */*;q=0.1");
  EXPECT_EQ(QueryLog(root_), "");

  a = HTTPPostJson(server->base() + "/fail", nlohmann::json::object());
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "http code 500");
  EXPECT_EQ(a.text, "broken");

  // These bytes are not valid UTF-8, so the JSON library throws while encoding and no request is
  // made.
  a = HTTPPostJson(server->base() + "/made", nlohmann::json("\xff\xfe"));
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->text().starts_with("marshal json: ")) << a.error->text();
  ASSERT_NE(a.error->cause(), nullptr);
  EXPECT_EQ(a.error->text(), "marshal json: " + a.error->cause()->text());
  // Still the two earlier requests: the third call ended before sending.
  EXPECT_EQ(server->seen().size(), 2u);
}

// With a total of 100, each byte is one percent, so marks[i] holds the mark after i + 1 percent.
TEST(ProgressWriterTest, LogsEverySixPointsAndStartsOverPerDownload) {
  ProgressWriter w{100, 0, "file.tgz", 0};
  std::vector<std::int64_t> marks;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(w.Write("x"), 1u);
    marks.push_back(w.Mark);
  }
  EXPECT_EQ(marks[4], 0);  // 5 %: not yet
  EXPECT_EQ(marks[5], 6);  // 6 %
  EXPECT_EQ(marks[11], 12);
  EXPECT_EQ(marks[17], 18);
  // A new writer starts again at mark 0; nothing is carried over from the first.
  ProgressWriter second{100, 0, "file.tgz", 0};
  for (int i = 0; i < 6; ++i) second.Write("x");
  EXPECT_EQ(second.Mark, 6);
  // Total is 0 here: the chunk is accepted in full but not counted.
  ProgressWriter unknown;
  EXPECT_EQ(unknown.Write("abc"), 3u);
  EXPECT_EQ(unknown.Completed, 0);
}

TEST(DownloadNameTest, LastPathElement) {
  EXPECT_EQ(DownloadName("http://h/a/b.tgz"), "b.tgz");
  EXPECT_EQ(DownloadName("http://h/a/b.tgz//"), "b.tgz");
}

TEST_F(RequestsTest, DownloadsWriteTheBodyOrFail) {
  // Large enough that the body is unlikely to come in one piece. It is declared before the server,
  // whose handler refers to it, and so outlives it.
  const std::string big(300000, 'z');
  auto server = Server::Http([&big](const SeenRequest& r) {
    if (r.target == "/f.bin") return Reply{200, {}, big};
    if (r.target == "/stream") {
      Reply rep{200, {}, "no length"};
      rep.no_content_length = true;
      return rep;
    }
    // Promises 1000 bytes and sends 10. The last field keeps the server from adding a correct
    // length of its own.
    if (r.target == "/short") return Reply{200, {{"Content-Length", "1000"}}, "0123456789", true};
    return Reply{404, {}, "nope"};
  });
  const std::string path = root_("/out.bin");
  // Longer than the new body, so leftover bytes would show if the file were not emptied.
  testsupport::WriteFile(path, std::string(400000, 'o'));  // emptied first
  EXPECT_TRUE(DownloadFile(server->base() + "/f.bin", path));
  EXPECT_EQ(testsupport::ReadFile(path), big);

  EXPECT_TRUE(DownloadBigFile(server->base() + "/stream", root_("/s.txt")));
  EXPECT_EQ(testsupport::ReadFile(root_("/s.txt")), "no length");
  struct stat st {};
  ASSERT_EQ(::stat(root_("/s.txt").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  EXPECT_FALSE(DownloadFile(server->base() + "/missing", root_("/m.bin")));
  EXPECT_FALSE(testsupport::ReadFile(root_("/m.bin")).size());
  // The check above would also pass for an empty file; this one proves that a 404 creates none.
  EXPECT_EQ(::access(root_("/m.bin").c_str(), F_OK), -1);
  EXPECT_FALSE(DownloadFile(server->base() + "/f.bin", root_("/no/such/dir/f")));

  // Cut short: false, and the part already written stays.
  EXPECT_FALSE(DownloadBigFile(server->base() + "/short", root_("/part.bin")));
  EXPECT_EQ(testsupport::ReadFile(root_("/part.bin")), "0123456789");
}

// Downloads the same address twice with the proxy on, first with the marker and then without it.
TEST_F(RequestsTest, DirectPrefixSkipsProxy) {
  auto server = Server::Http(Ok);
  auto proxy = Server::Proxy();
  UseProxy(*proxy);
  const std::string path = root_("/d.txt");
  EXPECT_TRUE(DownloadFile("direct:" + server->base() + "/d", path));
  EXPECT_EQ(testsupport::ReadFile(path), "hello");
  EXPECT_TRUE(proxy->seen().empty());
  EXPECT_TRUE(DownloadFile(server->base() + "/d", path));
  // The count of one shows that the proxy was in use, which gives the empty record above its
  // meaning.
  EXPECT_EQ(proxy->seen().size(), 1u);
}

}  // namespace
}  // namespace httpclient
