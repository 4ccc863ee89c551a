// The check routes over the REST socket: a site's backends down and up (a
// loopback backend served by nginx), its frontend with the status server
// down, the directory ids of a live site file and the cloud report removal.
#include "daemon/HTTPServ/checkroutes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/futils/base64.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "stats/CloudMonitor/CloudMonitor.h"
#include "stats/nginxWatchdog/probe_fixture_test.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Drives the check routes through a real REST server on a socket under a temporary root, then
// compares each reply with what the check left behind. The fixture starts the server with the full
// route table, and its helpers write site files and cache records that the handlers read back.
// Because several routes reply before their job ends, the tests poll the site's JSON cache or the
// progress files, and only then look at the outcome. Answer holds the status code and body of one
// reply; json() throws when the body is not valid JSON.
struct Answer {
  int code = 0;
  std::string body;
  ordered_json json() const { return ordered_json::parse(body); }
};

class CheckRoutes : public nginxWatchdog::probetest::ProbeFixture {
 protected:
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    ProbeFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this test the
    // server would start on a half-built fixture.
    if (HasFatalFailure()) return;
    // The server's socket lies in this directory, so it has to exist before the server is created.
    fs::create_directories(root_("/run"));
    auto router = std::make_shared<Router>();
    RegisterRoutes(*router);
    server_ = std::make_unique<RestServer>(router);
    // The server may need a moment before it accepts connections; the tests start once a first
    // request succeeds.
    ASSERT_TRUE(WaitUntil([&] { return Get("/status").code == 200; }));
  }
  void TearDown() override {
    // Jobs started by a test may still be using files under the root, so they have to end before
    // the server and the base fixture go.
    EXPECT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
    server_.reset();
    ProbeFixture::TearDown();
  }

  Answer Get(const std::string& path) {
    const std::string out = testsupport::RestGet(root_, path);
    // The output is the code, a newline, then the body: "200\n{}" gives 200 and "{}". Splitting at
    // the first newline keeps later ones in the body. With no newline, npos + 1 wraps to 0 and the
    // whole output becomes the body.
    const auto nl = out.find('\n');
    return {std::atoi(out.substr(0, nl).c_str()), out.substr(nl + 1)};
  }
  // A reverse-proxy site with its record in the JSON cache.
  void Reverse(std::int64_t id) {
    // Id 21 gives the name "s21" and the domain "s21.test".
    const std::string name = "s" + std::to_string(id);
    AddSite(id, name, name + ".test");
    WriteFile(root_(fmt::format("/etc/nginx/root-directives/ServerDebug.{}.conf", id)), "\n");
    SaveSite(id, name, name + ".test");
  }
  // subject|function|line|severity of every stored notification.
  std::string Notifications() {
    return Capture("sqlite3 " + root_("/home/zelmar/SQLITE/system_events.db") +
                   " 'SELECT subject,function,line,severity FROM squid_admin_mysql ORDER BY ID'");
  }
};

TEST_F(CheckRoutes, BackendDownIsStampedAndNotifiedAndUpClearsTheStamp) {
  // The table is created before the request, so the notification raised by the failed check has
  // somewhere to be stored.
  Capture("sqlite3 " + root_("/home/zelmar/SQLITE/system_events.db") +
          " 'CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
          " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
          " severity INTEGER, removeafter TEXT)'");
  Reverse(21);
  AddBackend(21, "127.0.0.2", 18081);

  // Nothing listens on the backend's port yet, so the connection is refused.
  const Answer down = Get("/reverse-proxy/checkbackend/21/0");
  EXPECT_EQ(down.code, 200);
  const ordered_json failed = down.json();
  EXPECT_EQ(failed["Status"], false) << down.body;
  const std::string refused = "dial tcp 127.0.0.2:18081: connect: Connection refused";
  EXPECT_EQ(failed["Error"], refused);
  const auto report = futils::Base64Decode(failed["Info"].get<std::string>());
  ASSERT_TRUE(report);
  const nginxWatchdog::Site stamped = NginxLocalConf::GetConfig(21);
  EXPECT_EQ(stamped.BackendErr, 1);
  EXPECT_EQ(stamped.BackendAnalyzeLock, 1);
  EXPECT_EQ(stamped.BackendAnalyzed, 1);
  EXPECT_GT(stamped.BackendAnalyzedTime, 0);
  // The stored detail is encoded as a whole. Decoded, it has to equal the error from the reply,
  // the tag and the decoded Info, which ties the stamp to the same test run as the reply.
  EXPECT_EQ(futils::Base64Decode(stamped.BackendErrDetail), refused + "<br>" + *report);
  EXPECT_NE(Json(21).find("\"backend_err\": 1"), std::string::npos) << Json(21);
  // The severity may be lowered shortly after boot or outside working hours.
  const std::string notified = Notifications();
  EXPECT_TRUE(
      notified.starts_with("Zelmar Reverse-Proxy: Backend issue on reverse-proxy 21 rule"
                           "|NginxScheduleCheckBackends|1751|"))
      << notified;
  // Each row ends in a newline, so one newline means exactly one notification.
  EXPECT_EQ(std::count(notified.begin(), notified.end(), '\n'), 1) << notified;

  // The same address now answers, so the second request differs from the first only in the state
  // of the backend. A 204 counts as success.
  StartNginx("  server {\n    listen 127.0.0.2:18081;\n    return 204;\n  }\n");
  // Any dbid gives the same test.
  const ordered_json passed = Get("/reverse-proxy/checkbackend/21/999").json();
  EXPECT_EQ(passed["Status"], true) << passed.dump();
  EXPECT_EQ(passed["Error"], "");
  const auto ok_report = futils::Base64Decode(passed["Info"].get<std::string>());
  ASSERT_TRUE(ok_report);
  EXPECT_NE(ok_report->find("SUCCESS: Backend http://127.0.0.2:18081/ OK"), std::string::npos)
      << *ok_report;
  EXPECT_EQ(passed["Running"], true);
  const nginxWatchdog::Site cleared = NginxLocalConf::GetConfig(21);
  EXPECT_EQ(cleared.BackendErr, 0);
  EXPECT_EQ(cleared.BackendAnalyzeLock, 0);
  EXPECT_EQ(cleared.BackendErrDetail, "");
  EXPECT_NE(Json(21).find("\"backend_err\": 0"), std::string::npos) << Json(21);
  // Comparing with the earlier output shows that a passing check adds no notification and leaves
  // the old one in place.
  EXPECT_EQ(Notifications(), notified);
}

TEST_F(CheckRoutes, BackgroundBackendChecksAnswerAtOnceAndReportThroughFiles) {
  Reverse(23);
  AddBackend(23, "127.0.0.2", 18081);
  const std::string plain = "{\n  \"Status\": true,\n  \"Info\": \"\",\n  \"Error\": \"\"\n}";
  const std::string progress = root_("/usr/share/zelmar-core/ressources/logs/web/");

  EXPECT_EQ(Get("/reverse-proxy/progress/checkbackend/23/4").body, plain);
  // The reply came before the test finished, so the stamp is polled for. The SLA run below relies
  // on it, as it looks for the site already marked as failed.
  ASSERT_TRUE(WaitUntil([&] { return NginxLocalConf::GetConfig(23).BackendErr == 1; })) << Json(23);
  // The progress file is PHP-serialized: s:3:"110" is the three-character string 110.
  EXPECT_NE(ReadFile(progress + "nginx.CheckReverseTests.23.progress").find("s:3:\"110\""),
            std::string::npos);

  // The SLA run over all sites takes the failed one and finds it still down.
  EXPECT_EQ(Get("/reverse-proxy/sla/backends").body, plain);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(progress + "nginx.slabackends.log"); }));
  // The log can exist before the job is done with it, so the test also waits for the job to end
  // before reading the files.
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_NE(ReadFile(progress + "nginx.slabackends.progress").find("s:3:\"100\""),
            std::string::npos);
  EXPECT_NE(ReadFile(progress + "nginx.slabackends.log")
                .find("backend from domain s23 still error dial tcp 127.0.0.2:18081"),
            std::string::npos)
      << ReadFile(progress + "nginx.slabackends.log");
}

TEST_F(CheckRoutes, FrontendCheckAnswersOkAndStampsTheFailureLater) {
  // The status server is meant to listen on this unix socket, but the test starts no nginx, so the
  // frontend check has nothing to connect to.
  WriteFile(root_("/etc/nginx/root-directives/ServerDebug.5.conf"),
            "server {\n  listen unix:" + root_("/run/nginx/status-servs/5.sock") +
                ";\n  server_name site5.test;\n}\n");
  WriteFile(root_("/etc/nginx/reverse.d/0-5.conf"),
            "server {\n  listen 127.0.0.5:18080;\n  server_name site5.test;\n}\n");
  SaveSite(5, "site5", "site5.test");

  const Answer a = Get("/reverse-proxy/checksiteid/5");
  EXPECT_EQ(a.code, 200);
  const ordered_json reply = a.json();
  EXPECT_EQ(reply["Status"], true) << a.body;
  EXPECT_EQ(reply["Error"], "OK");
  // ordered_json keeps the keys in the order of the text, so this checks that Status is written
  // first.
  EXPECT_EQ(reply.begin().key(), "Status");
  EXPECT_TRUE(reply.contains("binary") && reply.contains("CompileTime")) << a.body;
  // The failure shows up only in the site's cache, after a reply that already said OK.
  EXPECT_TRUE(WaitUntil([&] { return Json(5).find("\"frontend_err\": 1") != std::string::npos; }))
      << Json(5);
}

TEST_F(CheckRoutes, DirectoryIdsOfTheLiveSiteFile) {
  const std::string dir = root_("/etc/nginx/reverse.d/");
  WriteFile(dir + "0-8.conf", "server {\n  listen 80;\n}\n");
  // The markers stand both on comment lines of their own and behind a location's opening brace,
  // and directory 4 occurs twice.
  WriteFile(dir + "0-9.conf",
            "server {\n"
            "  location /a {\n"
            "    #\t\tDirectoryID:9:4 (redirect=0,sslclient=0:sslclientchk=0,wafwhite=0)\n"
            "  }\n"
            "  location /b {\n"
            "    #\t\tDirectoryID:9:7 (redirect=1,sslclient=0:sslclientchk=0,wafwhite=0)\n"
            "  }\n"
            "  location /c {  # DirectoryID:9:4\n"
            "  }\n"
            "}\n");
  struct Case {
    const char* name;
    const char* path;
    bool status;
    std::string info;
    std::string error;
  } cases[] = {
      {"no live file", "/reverse-proxy/checkdirs/10", false, "", dir + "0-10.conf no such file"},
      {"no directory location", "/reverse-proxy/checkdirs/8", true, "", ""},
      {"markers in file order, duplicates kept", "/reverse-proxy/checkdirs/9", true, "4,7,4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Get(c.path);
    EXPECT_EQ(a.code, 200);
    const ordered_json reply = a.json();
    EXPECT_EQ(reply["Status"], c.status) << a.body;
    EXPECT_EQ(reply["Info"], c.info);
    EXPECT_EQ(reply["Error"], c.error);
  }
}

TEST(DirectoryIdsTest, ALongLineEndsTheScan) {
  // The middle line is exactly 65536 characters, the first length that ends the scan, so id 3 is
  // never reached.
  std::istringstream in("DirectoryID:1:2\n" + std::string(65536, 'x') + "\nDirectoryID:1:3\n");
  EXPECT_EQ(DirectoryIds(in), "2");
  // One character less and the scan goes on to the last line, whose surrounding spaces do not
  // matter.
  std::istringstream just_short("DirectoryID:1:2\n" + std::string(65535, 'x') +
                                "\n  DirectoryID:1:3  \n");
  EXPECT_EQ(DirectoryIds(just_short), "2,3");
}

TEST_F(CheckRoutes, ReportRemovalNeedsAnId) {
  const std::string reports = root_(CloudMonitor::kReportDir);
  fs::create_directories(reports + "/7/sub");
  // The report sits in a subdirectory, so the removal has to be recursive to succeed.
  WriteFile(reports + "/7/sub/report.html", "x");
  fs::create_directories(reports + "/8");
  // "x" converts to 0 and has to meet the same refusal as a literal 0.
  for (const char* path : {"/sla/frontend/remove/0", "/sla/frontend/remove/x"}) {
    SCOPED_TRACE(path);
    const ordered_json reply = Get(path).json();
    EXPECT_EQ(reply["Status"], false);
    EXPECT_EQ(reply["Error"], "ID === 0");
  }
  EXPECT_TRUE(fs::exists(reports + "/7"));
  const ordered_json removed = Get("/sla/frontend/remove/7").json();
  EXPECT_EQ(removed["Status"], true);
  EXPECT_FALSE(fs::exists(reports + "/7"));
  // The neighbouring report shows that only the directory of the given id was removed.
  EXPECT_TRUE(fs::exists(reports + "/8"));
}

}  // namespace
}  // namespace HTTPServ
