// The access search over records that nginx wrote: a site built through the
// whole pipeline, its requests sent by nginx to the daemon's syslog socket
// and written into the site's realtime log, searched over the REST socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/files.h"
#include "core/futils/formescape.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "features/CrowdSec/CrowdSec.h"
#include "integration/sitebuild.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/errorlines.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sitebuildtest::kBackendPort;

// Each piece is copied into a string of its own, so the result outlives the text, which is often a
// temporary here.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto v : futils::SplitLines(text)) out.emplace_back(v);
  return out;
}

// Adds the REST server and the daemon's syslog listener to the site build fixture. The server runs
// in each test; the listener thread starts when a test calls ServeSite17.
class LogRoutesNginxTest : public sitebuildtest::SiteBuildTest {
 protected:
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    SiteBuildTest::SetUp();
    auto router = std::make_shared<Router>();
    RegisterRoutes(*router);
    server_ = std::make_unique<RestServer>(router);
  }
  void TearDown() override {
    // The thread exists only if ServeSite17 got as far as starting it. Stop has to come before
    // join, which would otherwise wait for a listener that is still running, and a thread left
    // joinable would end the process when it is destroyed.
    if (listener_.joinable()) {
      SyslogUnix::Stop();
      listener_.join();
    }
    server_.reset();
    SiteBuildTest::TearDown();
  }

  // Site 17 built and served by nginx on port 8117, its records sent to
  // the daemon's log road.
  void ServeSite17() {
    CrowdSec::RegisterHooks();
    SyslogUnix::RegisterErrorLineHooks();
    Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
        "(17,'web-17',2,1,'web17.example.test')");
    // The site points at the port on which each test puts its own backend.
    Exec(
        "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES "
        "(17,'127.0.0.1',?,0,1)",
        {std::to_string(kBackendPort)});
    Exec(
        "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES "
        "(17,'',8117,'','p17')");
    auto built = SitesBuilder::Run(17, false, false, false);
    ASSERT_TRUE(built.result.ok) << built.result.error;
    listener_ = std::thread([] { SyslogUnix::Start(); });
    // nginx is started only once the socket exists. Records sent before that would be lost, and
    // the tests count them.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(t("/run/nginx/syslog.sock")); }));
    Start();
  }

  // The text of the result file of a search over the unix socket.
  std::string Search(const futils::PhpValue::Map& opts, const std::string& index,
                     const std::string& route = "access", const std::string& fileid = "0") {
    // The line form is an empty map, with no TERM and no MAX, so the count falls back to the
    // default of 300.
    const std::string line = futils::FormEscape(futils::SerializeB64Encode({}));
    // These steps mirror OptsText from the inside out: serialize, URL-escape, base64. The outer
    // escape is for the path, since base64 may contain a slash, which would split the segment.
    const std::string form =
        futils::FormEscape(futils::Base64Encode(futils::FormEscape(futils::Serialize(opts))));
    const std::string out =
        testsupport::Capture("curl -s --max-time 60 --unix-socket " + t("/run/reverse-proxy.sock") +
                             " http://localhost/reverse-proxy/" + route + "/" + line + "/" + form +
                             "/" + index + "/" + fileid);
    const json j = json::parse(out, nullptr, false);
    EXPECT_EQ(j.value("Status", false), true) << out;
    return testsupport::ReadFile(j.value("logpath", ""));
  }

  std::thread listener_;
};

// A backend that takes about 50 ms to answer: slower than the site's
// latency threshold of 10 ms.
class SlowBackend {
 public:
  SlowBackend(int port, const std::string& script) {
    // read strips the newline, so the blank line that ends the request head arrives as a lone
    // carriage return and stops the loop. The body "ok" with its newline is the 3 bytes announced.
    testsupport::WriteFile(script,
                           "#!/bin/sh\n"
                           "cr=$(printf '\\r')\n"
                           "while IFS= read -r l; do [ \"$l\" = \"$cr\" ] && break; done\n"
                           "sleep 0.05\n"
                           "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n"
                           "Connection: close\\r\\n\\r\\nok\\n'\n");
    ::chmod(script.c_str(), 0755);
    // The fork option gives each connection its own run of the script. The output goes to
    // /dev/null so that the background process does not hold open the pipe that Capture reads, and
    // echo hands back its process id.
    pid_ = std::atoi(testsupport::Capture("socat TCP-LISTEN:" + std::to_string(port) +
                                          ",bind=127.0.0.1,reuseaddr,fork EXEC:" + script +
                                          " >/dev/null 2>&1 & echo $!")
                         .c_str());
  }
  ~SlowBackend() {
    // atoi gives 0 when no id was printed, and kill with 0 would signal the test's own process
    // group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // A copy would send the signal to the same process a second time.
  SlowBackend(const SlowBackend&) = delete;
  SlowBackend& operator=(const SlowBackend&) = delete;

 private:
  int pid_ = 0;
};

TEST_F(LogRoutesNginxTest, RecordsWrittenThroughTheDaemonAreSearchedByStatusAndMethod) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  ServeSite17();
  // A failed ASSERT inside ServeSite17 returns from that helper alone, so the test has to stop
  // here by itself.
  if (HasFailure()) return;

  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -H 'Host: web17.example.test' ";
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(testsupport::Capture(curl + "http://127.0.0.1:8117/get" + n), "200");
    EXPECT_EQ(testsupport::Capture(curl + "-d x=1 http://127.0.0.1:8117/post" + n), "200");
  }
  const std::string realtime = t("/var/log/nginx/realtime/17.log");
  // The records reach the file after curl has its answer, so the test waits for all eight: four
  // GET and four POST.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Lines(testsupport::ReadFile(realtime)).size() >= 8;
  })) << testsupport::ReadFile(realtime);

  // The whole log, newest first.
  std::vector<std::string> all = Lines(testsupport::ReadFile(realtime));
  // The file has the oldest record first, while the search gives the newest first.
  std::reverse(all.begin(), all.end());
  EXPECT_EQ(Lines(Search({}, "web-17")), all);

  // The link is made after the unfiltered search, which therefore has to work without the program
  // in this place.
  fs::create_directories(t("/usr/share/zelmar-core/bin"));
  const std::string rg = testsupport::Capture("which rg | tr -d '\\n'");
  ASSERT_FALSE(rg.empty()) << "ripgrep is not installed";
  fs::create_symlink(rg, t("/usr/share/zelmar-core/bin/rg"));
  // Every request was answered with 200, so it is the method that narrows eight records down to
  // four. The index is given as "17" here and as "web-17" above, and both name the same site.
  const std::vector<std::string> posts = Lines(Search({{"status", "200,POST"}}, "17"));
  ASSERT_EQ(posts.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(posts[i]);
    // The requests went out one after another, so the newest, /post3, is at index 0 and /post0 at
    // index 3.
    EXPECT_NE(posts[i].find("\"uri_path\":\"/post" + std::to_string(3 - i) + "\""),
              std::string::npos);
    EXPECT_NE(posts[i].find("\"http_method\":\"POST\""), std::string::npos);
  }
  // The POST records exist but none has status 404: both parts have to match in one record.
  EXPECT_EQ(Search({{"status", "404,POST"}}, "17"), "");
}

}  // namespace
}  // namespace HTTPServ

namespace HTTPServ {
namespace {

TEST_F(LogRoutesNginxTest, SlowRequestsReachTheLatencySearch) {
  SlowBackend backend(kBackendPort, t("/slow.sh"));
  // Waits until socat accepts connections. This request goes straight to the backend and not
  // through nginx, so it leaves no record in the site's log.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    return testsupport::Capture("curl -s http://127.0.0.1:" + std::to_string(kBackendPort) + "/") ==
           "ok\n";
  }));
  // The threshold is stored before ServeSite17, because the site is built from the database there.
  Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (17,'LatencyEvents','10')");
  ServeSite17();
  if (HasFailure()) return;

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testsupport::Capture("curl -s -H 'Host: web17.example.test' "
                                   "http://127.0.0.1:8117/slow" +
                                   std::to_string(i)),
              "ok\n");
  }
  const std::string events = t("/var/log/nginx/response_times/17.log");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Lines(testsupport::ReadFile(events)).size() >= 3;
  })) << testsupport::ReadFile(events);

  const std::vector<std::string> found =
      Lines(Search({{"uri_path", "/slow1"}}, "x", "latencyaccess", "17"));
  // The quotes around the value in the pattern keep /slow0 and /slow2 out.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("\"uri_path\":\"/slow1\""), std::string::npos) << found[0];

  const std::string scan =
      testsupport::Capture("curl -s --unix-socket " + t("/run/reverse-proxy.sock") +
                           " http://localhost/events/latency/scan");
  // The scan derives the number from the file name 17.log.
  EXPECT_EQ(json::parse(scan, nullptr, false)["tenants"], json::parse("[17]")) << scan;
}

}  // namespace
}  // namespace HTTPServ
