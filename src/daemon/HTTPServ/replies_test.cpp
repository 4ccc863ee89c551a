/*
 * Checks the reply forms, the nginx facts and the request log by calling their functions directly,
 * without a router. Replies are compared as whole texts, so a changed key order, indent or escape
 * shows up. Tests that touch files create a TempRoot first, since paths are resolved below it
 * while it exists.
 */
#include "daemon/HTTPServ/replies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/HTTPServ/nginxstatus.h"
#include "daemon/HTTPServ/querylog.h"
#include "re2/re2.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

TEST(Replies, StatusFormsAreIndentedJsonWithFixedKeys) {
  Context t;
  // Starts with a failure status and some text, to show that the first is replaced and the second
  // kept.
  t.status = 500;
  t.reply = "prefix:";
  OutTrue(t);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(t.reply,
            "prefix:{\n  \"Status\": true,\n  \"Info\": \"\",\n  \"Error\": \"\",\n  \"Version\": "
            "\"\"\n}")
      << "appended, no line feed at the end";

  Context f;
  // "%s" and "%d" must come out unchanged, which shows that the message is not used as a format.
  // "<", ">" and "&" are escaped.
  OutFalse(f, "100%s done <b> & %d");
  EXPECT_EQ(f.status, 200) << "a failed command is still HTTP 200";
  EXPECT_EQ(f.reply,
            "{\n  \"Status\": false,\n  \"Info\": \"\",\n  \"Error\": \"100%s done \\u003cb\\u003e "
            "\\u0026 %d\"\n}");

  Context s;
  restStatus(s);
  EXPECT_EQ(s.reply,
            "{\n  \"Status\": true,\n  \"Version\": \"\",\n  \"Packets\": 0,\n  \"Size\": 0,\n  "
            "\"StartTime\": 0,\n  \"MainStorage\": 0,\n  \"MainStorageBytes\": 0\n}");
}

TEST(NginxFacts, VersionParts) {
  struct Case {
    const char* version;
    std::int64_t major, minor, revision;
  } cases[] = {
      {"1.25.3", 1, 25, 3}, {"1.25", 1, 25, 0}, {"1", 1, 0, 0}, {"", 0, 0, 0}, {"1.x.7", 1, 0, 7}};
  for (const Case& c : cases) {
    NginxStatus s;
    SetNginxVersion(s, c.version);
    EXPECT_EQ(s.Version, c.version);
    EXPECT_EQ(s.Major, c.major) << c.version;
    EXPECT_EQ(s.Minor, c.minor) << c.version;
    EXPECT_EQ(s.Revision, c.revision) << c.version;
  }
}

TEST(NginxFacts, DurationsAndUptime) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{93784, "1d 2h 3m 4s"},
               {59, "0d 0h 0m 59s"},
               {0, "0d 0h 0m 0s"},
               {86400 * 400 + 3600, "400d 1h 0m 0s"}};
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text);

  // The test's own process is sure to exist, but its age is unknown, so only the form of the text
  // is checked.
  EXPECT_TRUE(RE2::FullMatch(processUptime(::getpid()), R"(\d+d \d+h \d+m \d+s)"))
      << processUptime(::getpid());
  // This number lies far above the highest process id Linux hands out, so /proc has no entry for
  // it.
  EXPECT_EQ(processUptime(0x7ffffff0), "") << "no such process";
}

TEST(NginxFacts, NotRunningAndEncoding) {
  testsupport::TempRoot root;
  NginxStatus s = nginxStatus();
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Status);
  EXPECT_EQ(s.Uptime, "");
  EXPECT_EQ(s.CompileTime, "");

  NginxStatus e;
  e.Binary = "/usr/sbin/nginx";
  SetNginxVersion(e, "1.22.1");
  EXPECT_EQ(NginxStatusJSON(e),
            "{\n  \"Status\": false,\n  \"Info\": \"\",\n  \"binary\": \"/usr/sbin/nginx\",\n  "
            "\"Version\": \"1.22.1\",\n  \"Major\": 1,\n  \"Minor\": 22,\n  \"Revision\": 1,\n  "
            "\"Traces\": null,\n  \"Error\": \"\",\n  \"Running\": false,\n  \"Uptime\": \"\",\n  "
            "\"CompileTime\": \"\"\n}");
  // A filled list replaces the null above, and its elements are escaped like other strings.
  e.Traces = std::vector<std::string>{"a<"};
  EXPECT_NE(NginxStatusJSON(e).find("\"Traces\": [\n    \"a\\u003c\"\n  ]"), std::string::npos);
}

TEST(RequestLog, LinesAndFile) {
  // The rows cover the defaults (status 0 is written as 200, an empty method as GET, an empty URI
  // as "/"), the peer's port being cut off with the brackets of an IPv6 address kept, and the
  // warning. 1.5 seconds is marked slow, 1.0 is not.
  struct Case {
    const char* name;
    Listener listener;
    const char* peer;
    const char* method;
    const char* uri;
    int status;
    double seconds;
    const char* line;
  } cases[] = {
      {"unix socket", Listener::kUnix, "", "GET", "/verdictip/list", 0, 0.000120,
       "[0.0.0.0] GET /verdictip/list - 200 (0.000120s) \n"},
      {"slow, TLS peer", Listener::kTLS, "10.0.0.5:4431", "POST", "/x?a=1", 404, 1.5,
       "[10.0.0.5] POST /x?a=1 - 404 (1.500000s)  [WARN !] \n"},
      {"empty method and URI", Listener::kTLS, "[::1]:80", "", "", 403, 1.0,
       "[::1] GET / - 403 (1.000000s) \n"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.listener = c.listener;
    ctx.peer = c.peer;
    ctx.method = c.method;
    ctx.uri = c.uri;
    ctx.status = c.status;
    EXPECT_EQ(RequestLogLine(ctx, c.seconds), c.line) << c.name;
  }

  // Must exist before the handler runs, because the log's path is worked out at each request. The
  // log directory is made by hand: opening the log creates the file but not the directories above
  // it.
  testsupport::TempRoot root;
  ::mkdir(root("/var").c_str(), 0755);
  ::mkdir(root("/var/log").c_str(), 0755);
  Handler h = logRequest([](Context& c) { OutTrue(c); });
  // Two requests show that the second line is added after the first instead of replacing it.
  for (int i = 0; i < 2; ++i) {
    Context ctx;
    ctx.method = "GET";
    ctx.uri = "/metrics/realtime/x";
    h(ctx);
    EXPECT_EQ(ctx.status, 200) << "the wrapped handler still answers";
  }
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.query.log"));
  // The duration varies, so the pattern accepts any below one second. The context names no
  // listener, and the address is written as 0.0.0.0.
  EXPECT_TRUE(
      RE2::FullMatch(log, R"((\[0\.0\.0\.0\] GET /metrics/realtime/x - 200 \(0\.\d{6}s\) \n){2})"))
      << log;
  struct stat st {};
  ASSERT_EQ(::stat(root("/var/log/reverse-proxy.query.log").c_str(), &st), 0);
  // The mode asked for at creation is reduced by the umask, so this expects one that keeps 0644,
  // such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

}  // namespace
}  // namespace HTTPServ
