/*
 * Feeds nginx error datagrams to parseNginxError and checks which log file, site record and
 * reputation entry each one ends in. The fixture builds a temporary root with one known site, and
 * its Log helper flushes the writer before reading, because the dispatch only queues its writes.
 * The first tests use hand-written datagrams to pin the order in which the dispatch tests its
 * markers. The last one starts a real nginx with ModSecurity, catches its syslog datagrams on a
 * Unix socket and passes them on by hand, so no listener or worker runs here.
 */
#include "logs/SyslogUnix/errorlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "threats/VerdictIP/VerdictIP.h"

namespace SyslogUnix {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// The dispatch cuts everything up to and including "nginxerror:" and trims the space after it, so
// this "<187>" never reaches a file that gets only the line. A priority that a case puts after the
// tag is part of the line and tests the trimming there.
constexpr const char* kTag = "<187>Dec 14 18:00:00 nginxerror: ";

// A root whose site 17 serves web17.example, with the real log writer, the
// real site cache and the reputation queue behind the WAF parser.
class ErrorDispatch : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the insert, and the site row must be there
  // before the host cache is reloaded, or lookups of web17.example would find no site 17.
  void SetUp() override {
    for (const char* d : {"/home/zelmar/SQLITE", "/var/log/nginx/realtime", "/r"}) {
      fs::create_directories(root_(d));
    }
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder,MaintenanceSite) "
        "VALUES (17,'web-17','web17.example',1,2,0,0)"));
    HostToID::internal::ResetForTest();
    (void)HostToID::Convert("");
    HostToID::internal::reloadCacheInternal();
    HostToID::internal::WaitBackground();
    // The hooks are left to the dispatch, as when start-up does not fill them.
  }
  // The root is a member of the fixture, so it is still there while this runs and goes only
  // afterwards, when the fixture is destroyed.
  void TearDown() override {
    // Nothing may reach a file once the root is gone.
    (void)NginxLogging::FlushLogWriter();
    NginxLogging::CloseAllWriters();
    HostToID::internal::WaitBackground();
    dbpool::CloseAll();
  }
  // A file under /var/log/nginx after the writer has written everything.
  std::string Log(const std::string& name) {
    // The dispatch only offers its lines to the writer, so a read without this flush could come
    // before the line is on disk.
    EXPECT_TRUE(NginxLogging::FlushLogWriter());
    const std::string p = root_("/var/log/nginx/" + name);
    // A file that was never created reads as empty, so comparing with "" means that nothing was
    // written, whether or not the file exists.
    return fs::exists(p) ? ReadFile(p) : "";
  }
  // Every file the dispatch can write, concatenated with their names.
  std::string AllLogs() {
    // The names in the result make one comparison prove two things: the line is in the expected
    // file, and none of the other listed files got a copy. Files without content add nothing, so a
    // dropped datagram gives "".
    std::string out;
    for (const char* f : {"pagespeed.log", "service.log", "lua.log", "error.log", "debug.log",
                          "access.17.log", "realtime/17.log"}) {
      const std::string t = Log(f);
      if (!t.empty()) out += std::string(f) + ":" + t;
    }
    return out;
  }

  // Every path the tests use goes through this object, which maps it into the temporary root.
  nginxtest::NginxRoot root_;
};

TEST_F(ErrorDispatch, EachKindOfLineLandsInItsFile) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string want;  // AllLogs() afterwards, or its start when `tail` is set
    // Used where the logged reason has a part in the middle that the test leaves open: `want` is
    // then the start of the output and `tail` its end.
    std::string tail = "";
  } cases[] = {
      {"keepalive noise",
       std::string(kTag) + "2026/12/14 [info] 1#1: *1 closed keepalive "
                           "connection",
       ""},
      {"debug wins over service and skip",
       std::string(kTag) +
           "<190>2026/12/14 [debug] 1#1: start worker 104: Connection reset by peer",
       "debug.log:2026/12/14 [debug] 1#1: start worker 104: Connection reset by peer\n"},
      {"service wins over skip",
       std::string(kTag) + "<190><187>2026/12/14 [notice] 1#1: start worker process 9 "
                           "104: Connection reset by peer",
       "service.log:2026/12/14 [notice] 1#1: start worker process 9 104: Connection reset by "
       "peer\n"},
      {"upstream closed early is skipped",
       std::string(kTag) + "<190>2026/12/14 [error] 1#1: *3 upstream prematurely closed "
                           "connection while reading response header from upstream, client: x",
       "error.log:2026/12/14 [error] 1#1: *3 upstream prematurely closed connection while "
       "reading response header from upstream, client: x [SKIP]\n"},
      // It would trigger the prematurely-closed converter, but the skip list comes first.
      {"client closed early is skipped",
       std::string(kTag) + "2026/12/14 18:00:00 [info] 1#1: *4 client prematurely closed "
                           "connection while sending to client, client: 10.0.0.9, server: "
                           "web17.example, request: \"GET /p HTTP/1.1\", upstream: "
                           "\"http://10.1.1.3:80/p\", host: \"web17.example\"",
       "error.log:2026/12/14 18:00:00 [info] 1#1: *4 client prematurely closed connection "
       "while sending to client, client: 10.0.0.9, server: web17.example, request: \"GET /p "
       "HTTP/1.1\", upstream: \"http://10.1.1.3:80/p\", host: \"web17.example\" [SKIP]\n"},
      {"pagespeed keeps the priority", std::string(kTag) + "<190>[ngx_pagespeed 1.13] fetch failed",
       "pagespeed.log:<190>[ngx_pagespeed 1.13] fetch failed >KO<\n"},
      {"unknown kind", std::string(kTag) + "<190>2026/12/14 [crit] 1#1: *5 something odd",
       "error.log:2026/12/14 [crit] 1#1: *5 something odd [Unscanned]\n"},
      {"failed converter",
       std::string(kTag) +
           "2026/12/14 [error] 1#1: *6 access forbidden by rule, client: 10.0.0.9, server: "
           "nosite.example, request: \"GET / HTTP/1.1\", host: \"nosite.example\"",
       "error.log:2026/12/14 [error] 1#1: *6 access forbidden by rule, client: 10.0.0.9, "
       "server: nosite.example, request: \"GET / HTTP/1.1\", host: \"nosite.example\"\n"
       "errorconverters.cpp[nginx/NginxLogging.ParseAccessForbiddenByRule:",
       " nosite.example does not contain hostid\n"},
      {"alert for a host of no site",
       std::string(kTag) + "2026/12/14 18:00:00 [error] 1#1: *7 [client 10.0.0.9] ModSecurity: "
                           "Access denied with code 403 (phase 2). [id \"5\"], client: 10.0.0.9, "
                           "server: x, request: \"GET / HTTP/1.1\", host: \"nosite.example\"",
       "error.log:2026/12/14 18:00:00 [error] 1#1: *7 [client 10.0.0.9] ModSecurity: Access "
       "denied with code 403 (phase 2). [id \"5\"], client: 10.0.0.9, server: x, request: "
       "\"GET / HTTP/1.1\", host: \"nosite.example\" ERROR!!\nModSecSyslogParser.cpp[",
       " \"nosite.example\" does not contain hostid\n"},
      // A script that logs a request body: the alert it holds is the
      // client's text, not the engine's, and makes no WAF record.
      {"alert text inside a Lua message",
       std::string(kTag) + "2026/12/14 18:00:00 [error] 1#1: *8 [lua] verify.lua:40: body: "
                           "ModSecurity: Access denied with code 403 (phase 2). [id \"5\"], "
                           "client: 10.0.0.9, server: web17.example, request: \"POST / "
                           "HTTP/1.1\", host: \"web17.example\"",
       "error.log:2026/12/14 18:00:00 [error] 1#1: *8 [lua] verify.lua:40: body: ModSecurity: "
       "Access denied with code 403 (phase 2). [id \"5\"], client: 10.0.0.9, server: "
       "web17.example, request: \"POST / HTTP/1.1\", host: \"web17.example\" [Unscanned]\n"},
  };
  // The cases share one fixture, so each must leave the log directory as empty as it found it;
  // otherwise its lines would show up in the next case's AllLogs().
  for (const auto& c : cases) {
    parseNginxError(c.datagram);
    const std::string got = AllLogs();
    if (c.tail.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ":\n" << got;
      EXPECT_TRUE(got.ends_with(c.tail)) << c.name << ":\n" << got;
      // Two newlines are the datagram's line and the reason logged after it. The count catches an
      // extra line between `want` and `tail`, which the two checks above would let through.
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << c.name << ":\n" << got;
    }
    // Closed before the directory goes: a file still open after its removal would take the next
    // case's lines where no path leads to them.
    NginxLogging::CloseAllWriters();
    fs::remove_all(root_("/var/log/nginx"));
    fs::create_directories(root_("/var/log/nginx/realtime"));
  }
}

// This line carries the markers of both roads. The routes are tested before the alert text and the
// first match returns, so the WAF parser never sees it and the reputation queue stays empty.
TEST_F(ErrorDispatch, AlertHoldingForbiddenByRuleGoesToTheConverterOnly) {
  parseNginxError(std::string(kTag) +
                  "2026/12/14 [error] 1#1: *8 [client 10.0.0.9] ModSecurity: Access denied "
                  "[id \"5\"] access forbidden by rule, client: 10.0.0.9, server: web17.example, "
                  "request: \"GET /s HTTP/1.1\", host: \"web17.example\"");
  // Parsing the whole file as one JSON value also proves that there is a single record, since a
  // second one after it would make the parse throw.
  const auto j = nlohmann::json::parse(Log("access.17.log"));
  EXPECT_EQ(j["source"], "nginx");
  EXPECT_EQ(j["status"], "403");
  EXPECT_EQ(VerdictIP::BufferQueue().Size(), 0u);
}

// The Lua file gets the datagram as a whole, not just the line: only the leading "<190>" is cut,
// and the date and the "nginxerror:" tag stay. The converted record goes to the site's files as
// well.
TEST_F(ErrorDispatch, ReputationLineIsConvertedAndKeptInTheLuaFile) {
  const std::string line =
      "2026/12/14 18:00:00 [error] 1#1: *9 [lua] reputation.lua:12: check(): denied, client: "
      "10.0.0.9, server: web17.example, request: \"GET /r HTTP/1.1\", host: \"web17.example\"";
  parseNginxError("<190>Dec 14 18:00:00 nginxerror: " + line);
  EXPECT_EQ(Log("lua.log"), "Dec 14 18:00:00 nginxerror: " + line + "\n");
  const auto j = nlohmann::json::parse(Log("realtime/17.log"));
  EXPECT_EQ(j["error"], "Denied by reputation");
}

// One datagram socket standing in for the syslog listener.
class Receiver {
 public:
  // The path must fit in sun_path with its closing zero, which the zeroed struct and the copy of
  // one byte less provide.
  explicit Receiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
    // 200000 microseconds, a fifth of a second: recv returns at least that often, so WaitFor can
    // look at its deadline even when nothing arrives.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Receiver() { ::close(fd_); }
  // The first datagram holding `what`, waiting up to the wait limit.
  std::string WaitFor(const std::string& what) {
    std::vector<char> buf(65536);
    const auto end = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // A receive timeout ends up here too and just leads to another round until the deadline.
      if (n <= 0) continue;
      std::string d(buf.data(), static_cast<std::size_t>(n));
      if (d.find(what) != std::string::npos) return d;
    }
    // Datagrams without `what` have been read and thrown away by now, so callers must wait for
    // messages in the order nginx sends them. The empty answer means the limit passed.
    return "";
  }

 private:
  int fd_ = -1;
};

// The real nginx reports a `deny all;` location and a ModSecurity rule to
// syslog; its datagrams go through the dispatch into the site's logs.
TEST_F(ErrorDispatch, RealNginxDenialsBecomeSiteRecords) {
  const std::string sock = root_("/r/e.sock");
  // Bound before nginx starts, so the socket named in its error_log is there for the first
  // message.
  Receiver receiver(sock);
  const std::string conf = root_("/etc/nginx/nginx.conf");
  std::string http =
      "  error_log syslog:server=unix:" + sock +
      ",tag=nginxerror,nohostname info;\n"
      "  server {\n    listen 127.0.0.1:8080;\n    server_name web17.example;\n"
      "    modsecurity on;\n"
      "    modsecurity_rules 'SecRuleEngine On\n"
      "      SecRule ARGS:q \"@contains attack\" \"id:100001,phase:1,deny,status:403,log,"
      "msg:\\'Attack seen\\'\"';\n"
      "    location /secret { deny all; }\n"
      "    location / { return 200 ok; }\n  }\n";
  // An nginx started as root hands its workers to an unprivileged user by default, who might not
  // get at the files under the test's root; "user root;" keeps them as they are.
  testsupport::WriteFile(conf, (::geteuid() == 0 ? "user root;\n" : "") + root_.Conf(http));
  const std::string pid = "pid " + root_("/run/nginx.pid") + ";";
  fs::create_directories(root_("/run"));
  const std::string start = testsupport::Capture("/usr/sbin/nginx -c " + conf + " -p " +
                                                 root_.path() + "/ -g '" + pid + "' 2>&1");
  // The pid file shows that nginx came up; if it is missing, the captured output of the start
  // tells why.
  ASSERT_TRUE(fs::exists(root_("/run/nginx.pid"))) << start;
  // Stops nginx when the test's scope ends, also when a failed ASSERT returns early. Being
  // declared after `receiver`, it runs first, while the socket is still open.
  struct Stop {
    std::string cmd;
    ~Stop() { testsupport::Capture(cmd); }
  } stop{"/usr/sbin/nginx -c " + conf + " -p " + root_.path() + "/ -g '" + pid + "' -s stop"};

  // The body is thrown away and only the status code is printed, so the captured output is exactly
  // "403".
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -H 'Host: web17.example' ";
  EXPECT_EQ(testsupport::Capture(curl + "http://127.0.0.1:8080/secret/x"), "403");
  const std::string denied = receiver.WaitFor("access forbidden by rule");
  ASSERT_FALSE(denied.empty());
  // Dispatched before the second request is made, which fixes the order of the records read below:
  // nginx's denial first, the WAF alert second.
  parseNginxError(denied);

  EXPECT_EQ(testsupport::Capture(curl + "'http://127.0.0.1:8080/?q=attack'"), "403");
  // The spaces and the colon matter: a start-up notice with "ModSecurity-nginx" does not match,
  // but the engine's alert does.
  const std::string alert = receiver.WaitFor(" ModSecurity: ");
  ASSERT_FALSE(alert.empty());
  parseNginxError(alert);

  const std::string access = Log("access.17.log");
  // Both kinds of denial are written to the site's access file and to its realtime file, with the
  // same bytes in the same order.
  EXPECT_EQ(access, Log("realtime/17.log"));
  const auto nl = access.find('\n');
  ASSERT_NE(nl, std::string::npos) << access;
  const auto forbidden = nlohmann::json::parse(access.substr(0, nl));
  EXPECT_EQ(forbidden["source"], "nginx");
  EXPECT_EQ(forbidden["status"], "403");
  EXPECT_EQ(forbidden["cache_status"], "ERROR");
  EXPECT_EQ(forbidden["error"], "access forbidden by rule");
  EXPECT_EQ(forbidden["request"], "GET /secret/x HTTP/1.1");
  EXPECT_EQ(forbidden["uri_path"], "/secret/x");
  EXPECT_EQ(forbidden["remote_addr"], "127.0.0.1");
  EXPECT_EQ(forbidden["server_name"], "web17.example");

  // The rest after the first newline must be one record, or the parse throws.
  const auto waf = nlohmann::json::parse(access.substr(nl + 1));
  EXPECT_EQ(waf["source"], "WAF") << alert;
  // The record's own status for a WAF block, although curl received 403 for the same request.
  EXPECT_EQ(waf["status"], "1024");
  EXPECT_EQ(waf["cache_status"], "BLOCKWAF");
  EXPECT_EQ(waf["waf_id"], 100001);
  EXPECT_EQ(waf["error"], "Attack seen");
  EXPECT_EQ(waf["remote_addr"], "127.0.0.1");
  EXPECT_EQ(waf["request"], "GET /?q=attack HTTP/1.1");
  // The quotes around the host are part of the value here, unlike in the nginx record above.
  EXPECT_EQ(waf["server_name"], "\"web17.example\"");

  // The alert's client is offered to the reputation queue, with a category made from the rule's
  // id: rule 100001 gives "WAF-100001".
  VerdictIP::bufferAdd offered;
  ASSERT_TRUE(VerdictIP::BufferQueue().TryPop(offered));
  EXPECT_EQ(offered.IP, "127.0.0.1");
  EXPECT_EQ(offered.Category, "WAF-100001");
  EXPECT_EQ(offered.UserAgent, "");
  EXPECT_EQ(offered.Report, 0);
  // Neither datagram was marked skipped or unscanned, and neither conversion failed, as each of
  // these would have left a line here.
  EXPECT_EQ(Log("error.log"), "");
}

}  // namespace
}  // namespace SyslogUnix
