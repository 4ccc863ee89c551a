// Who runs the access check among the console's backup, log, status, check,
// WAF and bot routes: a console request made for a public address, over the
// REST socket of the daemon's own router with the daemon's hooks filled.
// Routes with a check of their own refuse it; the others (called by nginx,
// its Lua code and local scripts) answer as usual, and nothing they start
// meets an operation that is not available.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "daemon/startup/startup.h"
#include "support/support.h"
#include "waf/modsecurity/ModSecurityParser/scan.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;

// Sends one request for each row of a table through curl to a server with the daemon's hooks and
// full route table, each time with the header below naming a public console user. A row tells
// whether its route runs the access check itself: if so, the exact refusal is expected, otherwise
// a reply that is neither a refusal nor a routing or server error. When the rows are done, the
// test waits for the work they started and searches the log for signs of failed calls. The hooks
// have to be registered before the routes are called.
constexpr const char* kConsoleUser = "X-ViaConsole: 203.0.113.7";
// Compared byte for byte with the reply, so a change in key order, indentation or wording of the
// refusal fails the test.
constexpr const char* kRefused =
    "{\n  \"Status\": false,\n  \"Error\": \"Authentication failed\",\n  \"Info\": \"\"\n}";
// base64 of "a:0:{}", an empty search form.
constexpr const char* kNoForm = "YTowOnt9";

// One request and what is expected of it. The pattern is compared with the route that the router
// finds for path, and body is sent only with POST.
struct Row {
  const char* method;
  const char* pattern;  // the route as registered
  std::string path;     // harmless arguments: no such site, file or id
  bool checked;         // runs the access check itself
  const char* body = "";
};

// The test walks this table, not the router, so a new route is covered only once it has a row
// here. Set checked to match what the handler does: true only if it refuses the request on its
// own. Arguments should name things that do not exist, because the unchecked routes really run.
std::vector<Row> Rows() {
  // A std::string, because two string literals cannot be joined with +.
  const std::string form = kNoForm;
  return {
      // Snapshots.
      {"GET", "/reverse-proxy/import/backup/{filename}", "/reverse-proxy/import/backup/none.tgz",
       true},
      {"GET", "/reverse-proxy/delete/backup/{filename}", "/reverse-proxy/delete/backup/none.tgz",
       true},
      {"GET", "/reverse-proxy/backups/list", "/reverse-proxy/backups/list", true},
      {"GET", "/reverse-proxy/download/backup/{filename}",
       "/reverse-proxy/download/backup/none.tgz", true},
      {"GET", "/reverse-proxy/restore/backup/{filename}", "/reverse-proxy/restore/backup/none.tgz",
       true},
      {"GET", "/reverse-proxy/remove-all_backups", "/reverse-proxy/remove-all_backups", true},
      {"GET", "/reverse-proxy/restore/database/{filename}",
       "/reverse-proxy/restore/database/none.tgz", true},
      {"GET", "/instantbackup/status", "/instantbackup/status", true},
      {"GET", "/instantbackup/restore", "/instantbackup/restore", true},
      // Log searches.
      {"GET", "/events/latency/scan", "/events/latency/scan", true},
      {"GET", "/reverse-proxy/access/{line}/{opts}/{index}/{fileid}",
       "/reverse-proxy/access/" + form + "/" + form + "/5/990001", false},
      {"GET", "/reverse-proxy/latencyaccess/{line}/{opts}/{index}/{fileid}",
       "/reverse-proxy/latencyaccess/" + form + "/" + form + "/5/990001", false},
      {"GET", "/reverse-proxy/events/{query}/{max}", "/reverse-proxy/events/x/5", true},
      {"GET", "/reverse-proxy/latency/urls/{siteid}", "/reverse-proxy/latency/urls/990001", true},
      {"GET", "/events/{query}/{max}", "/events/x/5", true},
      // Status and diagnostics.
      {"GET", "/stats", "/stats", true},
      {"GET", "/syslog/reload", "/syslog/reload", false},
      {"GET", "/syslog/diag", "/syslog/diag", false},
      {"GET", "/vitrification/status/{serviceid}", "/vitrification/status/990001", true},
      {"GET", "/vitrification/run/{serviceid}", "/vitrification/run/990001", true},
      {"GET", "/reverse-proxy/CurCons", "/reverse-proxy/CurCons", true},
      {"GET", "/reverse-proxy/service/status", "/reverse-proxy/service/status", true},
      {"GET", "/reverse-proxy/service/tinystatus", "/reverse-proxy/service/tinystatus", true},
      {"GET", "/kelvo/nginx/reversed/confs", "/kelvo/nginx/reversed/confs", true},
      {"GET", "/reverse-proxy/upstreamzones", "/reverse-proxy/upstreamzones", true},
      {"GET", "/reverse-proxy/stats", "/reverse-proxy/stats", true},
      {"GET", "/10mins/stats", "/10mins/stats", true},
      {"GET", "/push/cloud", "/push/cloud", false},
      {"GET", "/active-health-check/restart", "/active-health-check/restart", false},
      {"GET", "/active-health-check/status", "/active-health-check/status", true},
      // Backend, directory and SLA checks.
      {"GET", "/reverse-proxy/progress/checkbackend/{siteid}/{dbid}",
       "/reverse-proxy/progress/checkbackend/990001/0", true},
      {"GET", "/reverse-proxy/checksiteid/{siteid}", "/reverse-proxy/checksiteid/990001", false},
      {"GET", "/reverse-proxy/checkbackends", "/reverse-proxy/checkbackends", false},
      {"GET", "/reverse-proxy/checkdirs/{siteid}", "/reverse-proxy/checkdirs/990001", true},
      {"GET", "/reverse-proxy/checkbackend/{siteid}/{dbid}", "/reverse-proxy/checkbackend/990001/0",
       true},
      {"GET", "/reverse-proxy/sla/backends", "/reverse-proxy/sla/backends", true},
      {"GET", "/sla/frontend/sync", "/sla/frontend/sync", true},
      {"GET", "/sla/frontend/remove/{id}", "/sla/frontend/remove/990001", true},
      // WAF.
      {"GET", "/reverse-proxy/modsec/update", "/reverse-proxy/modsec/update", true},
      {"GET", "/reverse-proxy/waf/rules", "/reverse-proxy/waf/rules", true},
      {"GET", "/reverse-proxy/waf/reconfigure", "/reverse-proxy/waf/reconfigure", false},
      {"GET", "/reverse-proxy/wafnohup", "/reverse-proxy/wafnohup", true},
      {"GET", "/modsec/process/start", "/modsec/process/start", false},
      {"GET", "/modsec/process/stop", "/modsec/process/stop", false},
      {"GET", "/modsec/process/status", "/modsec/process/status", false},
      {"GET", "/modsec/stats", "/modsec/stats", false},
      {"GET", "/modsec/pending", "/modsec/pending", false},
      {"GET", "/modsec/periodic/scan", "/modsec/periodic/scan", false},
      {"GET", "/modsec/periodic/status", "/modsec/periodic/status", false},
      // Bots, fingerprints and the challenge white-list.
      {"GET", "/fingerprint/verify/{captchaid}/{code}/{fingerprint}",
       "/fingerprint/verify/990001/0000/990001", true},
      {"GET", "/fingerprint/query/{id}", "/fingerprint/query/990001", false},
      {"POST", "/fingerprint/post/{id}", "/fingerprint/post/990001", false, "x"},
      {"POST", "/botnet-detector", "/botnet-detector", false, "{}"},
      {"POST", "/botnet-check", "/botnet-check", false, "{}"},
      {"POST", "/botnet-checks", "/botnet-checks", false, "{}"},
      {"POST", "/jsbc/white/add", "/jsbc/white/add", false, "{}"},
      {"GET", "/jsbc/white/del/{serviceid}/{item}", "/jsbc/white/del/990001/192.0.2.1", false},
      {"GET", "/jsbc/white/switch/{serviceid}/{item}", "/jsbc/white/switch/990001/192.0.2.1",
       false},
  };
}

// Runs the server on a temporary root and keeps the router as well, so that a test can ask it
// directly which route a path leads to.
class ConsoleRoutesAccess : public ::testing::Test {
 protected:
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    // Logging is set up first, so that messages from the later steps and from the handlers go to
    // the file that Log() reads.
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(root_("/run"));
    startup::RegisterHooks();
    // Shared with the server, so Find() in the test searches the same table that serves the
    // requests.
    router_ = std::make_shared<Router>();
    RegisterRoutes(*router_);
    server_ = std::make_unique<RestServer>(router_);
  }
  // The server has to stop here: server_ is declared before root_, so if left to the destructor it
  // would outlive the temporary root that holds its socket.
  void TearDown() override { server_.reset(); }

  struct Answer {
    int code = 0;
    std::string body;
  };
  // Builds a curl command that prints the body, a newline and then the status code. Path, body and
  // socket name are shell-quoted because the command passes through a shell. The time limit keeps
  // a route that hangs from blocking the test for good.
  Answer Call(const Row& row) {
    std::string args = "-s --max-time 120 -w '\\n%{http_code}' -H '" + std::string(kConsoleUser) +
                       "' -X " + row.method;
    if (std::string_view(row.method) == "POST")
      args += " --data-binary " + futils::ShellQuote(row.body);
    const std::string out = testsupport::Capture(
        "curl " + args + " --unix-socket " + futils::ShellQuote(root_("/run/reverse-proxy.sock")) +
        " " + futils::ShellQuote("http://localhost" + row.path));
    // The code follows the last newline, so the search runs from the end and a body with newlines
    // of its own stays whole: "a\nb\n200" gives "a\nb" and 200. With no newline, the default
    // Answer with code 0 is returned.
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  // Flushed first, so that messages still held in memory are in the file when it is read.
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  testsupport::TempRoot root_;
  std::shared_ptr<Router> router_;
};

TEST_F(ConsoleRoutesAccess, CheckedRoutesRefuseAPublicConsoleUserAndTheOthersAnswer) {
  const std::vector<Row> rows = Rows();
  std::set<std::string> patterns;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // insert() reports false for a method and pattern already seen, so a route listed twice fails
    // here.
    EXPECT_TRUE(patterns.insert(std::string(row.method) + " " + row.pattern).second);
    // The harmless arguments still reach the route meant.
    const Match m = router_->Find(row.method, row.path);
    // Has to be an ASSERT, since m.route is dereferenced next. A failure ends the whole test, and
    // the rows after it are not tried.
    ASSERT_EQ(m.kind, Match::Kind::kRoute);
    // Makes sure that the path did not land on another route whose pattern fits it too.
    EXPECT_EQ(m.route->pattern, row.pattern);

    const Answer a = Call(row);
    if (row.checked) {
      EXPECT_EQ(a.code, 403) << a.body;
      EXPECT_EQ(a.body, kRefused);
      // The checks below are for routes that let the request in, and the first of them would
      // contradict the 403 just expected.
      continue;
    }
    // An unchecked route may report a missing site or bad input in its own way, so no single code
    // is expected. Excluded are a refusal, an unknown path, a wrong method, a server error and no
    // answer at all, for which curl prints 000, read here as 0.
    EXPECT_NE(a.code, 403) << a.body;
    EXPECT_NE(a.code, 404) << a.body;
    EXPECT_NE(a.code, 405) << a.body;
    EXPECT_NE(a.code, 500) << a.body;
    EXPECT_NE(a.code, 0) << "no answer";
  }

  // What the routes started has ended before the log is read.
  EXPECT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  // The scan jobs have a counter of their own, so this wait is needed besides the one for
  // background work.
  EXPECT_TRUE(
      testsupport::WaitUntil([] { return ModSecurityParser::internal::RunningJobs() == 0; }));
  const std::string log = Log();
  // The log read is the one the routes wrote to.
  EXPECT_NE(log.find("Reloading internal syslog service..."), std::string::npos) << log;
  // This and the next check look for text that must be absent, so they would also pass on an empty
  // or wrong file; the match above rules that out.
  EXPECT_EQ(log.find("is not available"), std::string::npos) << log;
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

}  // namespace
}  // namespace HTTPServ
