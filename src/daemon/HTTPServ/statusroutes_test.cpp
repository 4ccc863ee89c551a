/*
 * Checks the status routes by calling them through RouteCaller and comparing the replies key by
 * key, including key order and content type. The first fixture needs no nginx: it lays out files,
 * settings and databases under a test root and feeds the log receiver directly. The second starts
 * a real nginx on fixed ports, with a status server that serves a fixture document and, where
 * needed, the receiver on a thread of its own. Routes that hand work to the background are
 * followed by WaitBackgroundIdle before their effects are checked.
 */
#include "daemon/HTTPServ/statusroutes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/process.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/tempcache.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routecaller_test.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/state.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Returns the keys in document order. That works because ordered_json keeps the order of the text;
// plain json would return them sorted and hide a changed order.
std::vector<std::string> Keys(const ordered_json& doc) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

class StatusRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }

  testsupport::TempRoot t;
  RouteCaller routes_;
};

TEST_F(StatusRoutesTest, ShowcaseStatusOfASiteWithoutShowcaseDirectory) {
  struct Case {
    const char* id;
    const char* site;
  };
  // The second case shows how an id that is not a number is treated: "x7" is read as 0, so the
  // error names directory 0.
  for (const Case c : {Case{"7", "7"}, Case{"x7", "0"}}) {
    SCOPED_TRACE(c.id);
    const Context ctx = routes_.Get(std::string("/vitrification/status/") + c.id);
    // An empty value means that the handler set no content type and the server's default applies.
    EXPECT_EQ(ctx.ReplyHeader("Content-Type"), "");
    // rfind with position 0 matches at the start of the text alone, so this pins the first lines
    // with their two-space indentation, which parsing would lose.
    EXPECT_EQ(ctx.reply.rfind("{\n  \"Status\": true,\n  \"Info\": {\n", 0), 0u) << ctx.reply;
    const ordered_json reply = ordered_json::parse(ctx.reply);
    EXPECT_THAT(Keys(reply), ElementsAre("Status", "Info", "Traces", "Error"));
    EXPECT_EQ(reply["Info"]["errstr"],
              t("/home/nginx/vitrification/") + c.site + " no such directory");
    EXPECT_EQ(reply["Info"]["status"], false);
    EXPECT_EQ(reply["Info"]["Hosts"], ordered_json::object());
    EXPECT_EQ(reply["Traces"], "");
    EXPECT_EQ(reply["Error"], "");
  }
}

// The showcase run answers before the cloud is asked; its outcome is in
// the progress file only.
TEST_F(StatusRoutesTest, ShowcaseRunAnswersAtOnceAndReportsInItsProgressFile) {
  // With this value the run finds no cloud host and stops with the message expected below, so no
  // network is needed.
  sockets::SetTemp("SET:CloudMonitorHost", "!nil");
  EXPECT_EQ(routes_.GetJSON("/vitrification/run/4")["Status"], true);
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_NE(
      testsupport::ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/vitrification.4.run"))
          .find("cloud monitoring host not set"),
      std::string::npos);
}

TEST_F(StatusRoutesTest, LiveSiteFilesAreListedOrNull) {
  const std::string info = "Get reversed sites in directory /etc/nginx/reverse.d";
  // Neither directory exists yet, and the list is null rather than an empty array or an error.
  EXPECT_EQ(routes_.GetJSON("/kelvo/nginx/reversed/confs"),
            ordered_json({{"Status", true}, {"Info", info}, {"SitesID", nullptr}, {"Error", ""}}));
  fs::create_directories(t("/etc/nginx/reverse.d"));
  fs::create_directories(t("/etc/nginx/stream.d"));
  // The names carry the id after the dash: 0-3.conf in reverse.d is site 3, and 1-9.conf in
  // stream.d is site 9. The third file does not fit the pattern and must be left out, which makes
  // two entries.
  testsupport::WriteFile(t("/etc/nginx/reverse.d/0-3.conf"), "");
  testsupport::WriteFile(t("/etc/nginx/stream.d/1-9.conf"), "");
  testsupport::WriteFile(t("/etc/nginx/reverse.d/other.conf"), "");
  const ordered_json sites = routes_.GetJSON("/kelvo/nginx/reversed/confs")["SitesID"];
  ASSERT_EQ(sites.size(), 2u) << sites.dump();
  EXPECT_EQ(sites[0]["filename"], "0-3.conf");
  EXPECT_EQ(sites[0]["siteid"], 3);
  EXPECT_GT(sites[0]["filetime"].get<std::int64_t>(), 0);
  EXPECT_EQ(sites[1]["filename"], "1-9.conf");
}

// The short status never carries the log receiver's figures.
TEST_F(StatusRoutesTest, TinyStatusKeepsTheReceiverFiguresAtZero) {
  // One record is fed in first, so that the receiver's count is above zero; otherwise the zeros
  // checked below would prove nothing.
  SyslogUnix::processMessage("", "<190>nginxaccess: {\"status\":200}");
  ASSERT_GT(SyslogUnix::NginxEvents(), 0);
  const ordered_json tiny = routes_.GetJSON("/reverse-proxy/service/tinystatus");
  EXPECT_THAT(Keys(tiny), ElementsAre("Status", "Running", "ActiveConnections", "ActiveRequests",
                                      "Uptime", "Binary", "Version", "Major", "Minor", "Revision",
                                      "StatsStartAt", "ParsedLines"));
  EXPECT_EQ(tiny["StatsStartAt"], 0);
  EXPECT_EQ(tiny["ParsedLines"], 0);
  const ordered_json full = routes_.GetJSON("/reverse-proxy/CurCons");
  // Compared with the receiver's own counter instead of a fixed 1, so records counted earlier in
  // the same process do no harm.
  EXPECT_EQ(full["ParsedLines"], SyslogUnix::NginxEvents());
  EXPECT_EQ(full["StatsStartAt"], SyslogUnix::FirstEventTime());
}

// The cloud service is an HTTPS fake on loopback.
TEST_F(StatusRoutesTest, CloudPushAnswersAtOnceAndPushesInTheBackground) {
  httpfakes::MakeCertificate(t.path());
  ::setenv("REVERSE_PROXY_CA_FILE", t("/cert.pem").c_str(), 1);
  // The fake uses the certificate made above, which the client accepts through the CA file
  // variable. It answers any request with 200 and an empty object and keeps what it has seen for
  // the checks at the end.
  auto cloud =
      httpfakes::Server::Https(t("/cert.pem"), t("/key.pem"), [](const httpfakes::SeenRequest&) {
        return httpfakes::Reply{200, {}, "{}"};
      });
  // The port is known only once the fake is running, so the host setting has to follow its start.
  sockets::SetTemp("SET:CloudMonitorHost", "127.0.0.1:" + std::to_string(cloud->port()));
  sockets::SetTemp("SET:SYSTEMID", std::string("0a1b2c3d-0000-4000-8000-000000000001"));
  sockets::SetTemp("SET:NginxDisableFrontEndSLA", "!nil");
  fs::create_directories(t("/home/zelmar/SQLITE"));
  // Creates just the columns and tables this test relies on, with one enabled and monitored site
  // whose host must turn up in the pushed body.
  testsupport::Capture(
      "sqlite3 " + t("/home/zelmar/SQLITE/nginx.db") +
      " \"CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY, servicename TEXT, hosts TEXT, "
      "enabled INTEGER, type INTEGER, MaintenanceSite INTEGER, zorder INTEGER, monitored "
      "INTEGER, vitrification INTEGER); CREATE TABLE stream_ports (serviceid INTEGER, port "
      "INTEGER, options TEXT, interface TEXT); INSERT INTO nginx_services VALUES "
      "(1,'a','www.a.test',1,1,0,1,1,0);\"");
  // The database was made by an outside program, so the process has to take it in before the push
  // reads the sites.
  SqliteConns::RefreshNginxAll();

  const Context c = routes_.Get("/push/cloud");
  EXPECT_EQ(json::parse(c.reply),
            json({{"Status", true}, {"Info", ""}, {"Error", ""}, {"Version", ""}}));
  // The push makes its TLS connection in the background, so it must have ended before the CA
  // variable is removed and before the fake's requests are read.
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  ::unsetenv("REVERSE_PROXY_CA_FILE");
  const auto seen = cloud->seen();
  // Exactly one request is expected, and its path ends with the SYSTEMID set above.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/init/0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_NE(seen[0].body.find("www.a.test"), std::string::npos) << seen[0].body;
}

// Real nginx on the fixed ports: the traffic-status server on 127.0.0.1:1842
// serving a fixture document, and two sites that log every request to the
// log receiver's socket.
class StatusRoutesSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    // The nginx workers (www-data) reach the receiver's socket under the root.
    ::chmod(t.path().c_str(), 0755);
    nginxtest::NginxRoot::MakeDirs(t("/home/zelmar/configs/nginx"));
    doc_ = t("/vts.json");
  }
  void TearDown() override {
    // A test may fail before nginx has started. The check matters, since kill with pid 0 would
    // signal the test's own process group.
    const int pid = futils::GetPIDFromFile(t("/run/nginx.pid"));
    if (pid > 0) ::kill(pid, SIGTERM);
    // Start() occupies the listener thread until Stop() ends it, so joining first would wait
    // forever. The thread exists in one of the tests alone, hence the joinable check.
    SyslogUnix::Stop();
    if (listener_.joinable()) listener_.join();
  }
  // Writes nginx.conf with the status server on port 1842 followed by the given text, which lands
  // in the http block and so may hold log formats as well as servers. The pid file goes under the
  // test root for TearDown to find. Returns false if no pid appears in time.
  bool StartNginx(const std::string& sites = "") {
    testsupport::WriteFile(
        t("/etc/nginx/nginx.conf"),
        "user www-data;\n" +
            t.Conf("  server { listen 127.0.0.1:1842;\n"
                   "    location = /internal-zelmar-status { allow 127.0.0.1; deny all;\n"
                   "      default_type application/json; alias " +
                   doc_ + "; } }\n" + sites));
    testsupport::Capture("nginx -c " + t("/etc/nginx/nginx.conf") + " -g 'pid " +
                         t("/run/nginx.pid") + ";' 2>&1");
    return testsupport::WaitUntil([&] { return futils::GetPIDFromFile(t("/run/nginx.pid")) > 0; });
  }
  void StartReceiver() {
    listener_ = std::thread([] { SyslogUnix::Start(); });
    // Waits until the socket is open, since records that nginx sends before that would be lost and
    // the counts would come out short.
    ASSERT_TRUE(testsupport::WaitUntil([] { return SyslogUnix::Listening(); }));
  }
  // A site server on `port` whose records name the site `site`.
  std::string Site(int port, int site) const {
    // The record's site name is built from the id: Site(18081, 3) sets $site to web-3. The
    // "records" log format has to be defined ahead of this text, as nginx refuses an access_log
    // that names a format it has not met yet.
    return "  server { listen 127.0.0.1:" + std::to_string(port) + "; set $site web-" +
           std::to_string(site) +
           ";\n    access_log syslog:server=unix:" + t(SyslogUnix::kSocketPath) +
           ",tag=nginxaccess,severity=info,nohostname records;\n    return 200 ok; }\n";
  }

  nginxtest::NginxRoot t;
  RouteCaller routes_;
  // The path nginx serves as the status document. The file is opened per request, so a test can
  // write it without touching the configuration.
  std::string doc_;
  std::thread listener_;
};

TEST_F(StatusRoutesSerial, UpstreamZonesAndStatisticsFollowTheStatusServer) {
  nginxtest::NginxRoot::MakeDirs(t("/etc/nginx/reverse.d"));
  // The id comes from the file name, and the commented-out server must not be listed, which leaves
  // the one address in maps.
  testsupport::WriteFile(t("/etc/nginx/reverse.d/0-3.conf"),
                         "upstream backends3 {\n\tserver 10.0.0.5:8080 max_fails=3;\n"
                         "#\tserver 10.9.9.9:80;\n}\n");
  const ordered_json maps = ordered_json::parse(R"([{"Host":"10.0.0.5:8080","serviceid":3}])");

  // Nothing listens on the status port yet, so this is the failure path: false, a reason and null
  // zones, while the maps from disk are still there.
  const Context down = routes_.Get("/reverse-proxy/upstreamzones");
  EXPECT_EQ(down.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
  ordered_json zones = ordered_json::parse(down.reply);
  EXPECT_THAT(Keys(zones), ElementsAre("Status", "Info", "Error", "Zones", "Maps"));
  EXPECT_EQ(zones["Status"], false);
  EXPECT_NE(zones["Error"], "");
  EXPECT_TRUE(zones["Zones"].is_null());
  EXPECT_EQ(zones["Maps"], maps);

  ordered_json stats = routes_.GetJSON("/stats");
  EXPECT_THAT(Keys(stats), ElementsAre("Status", "Error", "Stats"));
  // Unlike the zones route, this one says true with empty figures when the status server is down.
  EXPECT_EQ(stats["Status"], true);
  EXPECT_EQ(stats["Stats"]["hostName"], "");
  EXPECT_TRUE(stats["Stats"]["serverZones"].is_null());
  ordered_json site_stats = routes_.GetJSON("/reverse-proxy/stats");
  EXPECT_THAT(Keys(site_stats), ElementsAre("Status", "Info", "Stats", "Error"));
  EXPECT_TRUE(site_stats["Stats"]["rules"].is_null());

  // One server zone and one upstream zone with different counts, 9 and 7, so that a mix-up of the
  // two would show.
  testsupport::WriteFile(
      doc_, R"({"hostName":"test","serverZones":{"www.a.test":{"requestCounter":9}},)"
            R"("upstreamZones":{"backends3":[{"server":"10.0.0.5:8080","requestCounter":7,)"
            R"("responses":{"2xx":7},"weight":1,"down":false}]}})");
  ASSERT_TRUE(StartNginx());
  const Context up = routes_.Get("/reverse-proxy/upstreamzones");
  // The successful reply has no content type of its own, whereas the failed one above was marked
  // as JSON.
  EXPECT_EQ(up.ReplyHeader("Content-Type"), "");
  zones = ordered_json::parse(up.reply);
  EXPECT_EQ(zones["Status"], true);
  EXPECT_EQ(zones["Error"], "");
  EXPECT_EQ(zones["Maps"], maps);
  ASSERT_EQ(zones["Zones"].size(), 1u) << up.reply;
  const ordered_json& server = zones["Zones"]["backends3"][0];
  // The order of keys inside a zone entry is part of the check: "server" has to come first.
  EXPECT_EQ(server.begin().key(), "server");
  EXPECT_EQ(server["server"], "10.0.0.5:8080");
  EXPECT_EQ(server["requestCounter"], 7);
  EXPECT_EQ(server["responses"]["2xx"], 7);
  EXPECT_EQ(server["weight"], 1);

  stats = routes_.GetJSON("/stats");
  EXPECT_EQ(stats["Stats"]["hostName"], "test");
  EXPECT_EQ(stats["Stats"]["serverZones"]["www.a.test"]["requestCounter"], 9);
  EXPECT_EQ(stats["Stats"]["upstreamZones"]["backends3"][0]["requestCounter"], 7);
  site_stats = routes_.GetJSON("/reverse-proxy/stats");
  EXPECT_EQ(site_stats["Stats"]["hostName"], "test");
  // The same document feeds both routes, but this reply leaves the upstream zones out.
  EXPECT_FALSE(site_stats["Stats"].contains("upstreamZones"));
}

TEST_F(StatusRoutesSerial, ReceiverFiguresCountTheRecordsNginxLogged) {
  // Started before nginx so that the socket is there when the first request is logged.
  StartReceiver();
  const ordered_json before = routes_.GetJSON("/reverse-proxy/CurCons");
  EXPECT_EQ(before["StatsStartAt"], 0);
  EXPECT_EQ(before["ParsedLines"], 0);

  // The status document plays no part in this test; an empty object is enough for the server that
  // StartNginx sets up.
  testsupport::WriteFile(doc_, "{}");
  ASSERT_TRUE(
      StartNginx("  log_format records escape=json '{\"remote_addr\":\"$remote_addr\",\"status\":"
                 "\"$status\",\"request\":\"$request\",\"proxy_upstream_name\":\"$site\"}';\n" +
                 Site(18081, 3) + Site(18082, 5)));
  // Taken before the first request, so the time of the first event must lie between this value and
  // the moment of the check.
  const std::int64_t start = futils::TimeStamp();
  // Two requests go to site 3 and one to site 5, which gives the 3 records and 2 sites expected
  // below.
  for (int port : {18081, 18081, 18082}) {
    ASSERT_NE(testsupport::HttpGet(port, "/", "site.test").find(" 200 "), std::string::npos);
  }
  ordered_json after;
  // nginx sends its records apart from the HTTP answers, so the count may lag behind the requests
  // and is polled.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    after = routes_.GetJSON("/reverse-proxy/CurCons");
    return after["ParsedLines"] == 3;
  })) << after.dump();
  EXPECT_GE(after["StatsStartAt"].get<std::int64_t>(), start);
  EXPECT_LE(after["StatsStartAt"].get<std::int64_t>(), futils::TimeStamp());

  // One address, two sites: two site-and-address pairs.
  ordered_json figures;
  // Polled separately, so the test does not assume that these counters move in step with
  // ParsedLines.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    figures = routes_.GetJSON("/10mins/stats");
    return figures["Stats"]["totalQuery"] == 3;
  })) << figures.dump();
  EXPECT_THAT(Keys(figures), ElementsAre("Status", "Info", "Stats", "Error"));
  EXPECT_EQ(figures["Stats"],
            ordered_json::parse(R"({"numberOfSites":2,"totalQuery":3,"numberOfClient":2})"));
}

}  // namespace
}  // namespace HTTPServ
