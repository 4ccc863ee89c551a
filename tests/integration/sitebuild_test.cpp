// Sites built through the whole pipeline from nginx.db, tested by nginx and
// served by a running nginx to a stub backend on loopback.
#include "integration/sitebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/CrowdSec/CrowdSec.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/errorlines.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/register.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/classcerts/hooks.h"

namespace {

namespace fs = std::filesystem;
using sitebuildtest::kBackendPort;
using sitebuildtest::SiteBuildTest;

// Puts site rows into the database, builds the sites with SitesBuilder::Run and checks the outcome
// through the files left in the trees, nginx's own configuration test, and the answers or log
// lines that real curl requests produce. Tests that send requests bring up the stub backend,
// build, and call Start last, so nginx reads a finished configuration. Where later steps depend on
// a build, its success is a fatal assertion that prints the builder's error.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(SiteBuildTest, ReverseProxySiteIsServedThroughNginx) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(1, "www.example.test", 8080);

  auto built = SitesBuilder::Run(1, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  EXPECT_TRUE(fs::exists(t("/etc/nginx/reverse.d/0-1.conf")));
  EXPECT_TRUE(fs::exists(t("/etc/nginx/root-directives/1.conf")));
  // is_empty throws when the directory is missing, so the staging directory has to exist and hold
  // nothing after a successful build.
  EXPECT_TRUE(fs::is_empty(t("/etc/nginx-temp/builder/reverse.d")));
  const std::string tested = TestLive();
  ASSERT_TRUE(Has(tested, "test is successful")) << tested;

  Start();
  const std::string answer =
      testsupport::Capture("curl -s -H 'Host: www.example.test' http://127.0.0.1:8080/hello");
  EXPECT_EQ(answer, "stub GET /hello X-Real-IP=127.0.0.1\n");
}

TEST_F(SiteBuildTest, FailingSiteKeepsTheLiveFileAndItsRejectedCopy) {
  AddSite(2, "app.example.test", 8082);
  ASSERT_TRUE(SitesBuilder::Run(2, false, false, false).result.ok);
  // Taken after a good build and before the row is changed, as the failed build below has to leave
  // exactly this text in place.
  const std::string live = testsupport::ReadFile(t("/etc/nginx/reverse.d/0-2.conf"));

  // An upstream name nginx cannot resolve fails its test.
  Exec("UPDATE backends SET hostname='no-such-host.invalid' WHERE serviceid=2");
  auto built = SitesBuilder::Run(2, false, false, false);
  EXPECT_FALSE(built.result.ok);
  EXPECT_TRUE(Has(built.result.error, "[emerg]")) << built.result.error;
  EXPECT_EQ(testsupport::ReadFile(t("/etc/nginx/reverse.d/0-2.conf")), live);
  EXPECT_TRUE(fs::exists(t("/etc/nginx-failed-config/nginx.conf")));
  // Finding the new host name here ties the rejected copy to the second build, since the first one
  // was made before that name was in the table.
  EXPECT_TRUE(Has(testsupport::ReadFile(t("/etc/nginx-failed-config/reverse.d/0-2.conf")),
                  "no-such-host.invalid"));
}

TEST_F(SiteBuildTest, ConcurrentBuildsOfEightSitesAllPass) {
  for (int id = 1; id <= 8; ++id) {
    // Sites 1 to 8 get ports 8101 to 8108, so no two of them share a listening port.
    AddSite(id, "s" + std::to_string(id) + ".example.test", 8100 + id);
  }
  std::vector<std::jthread> builders;
  std::atomic<int> failed{0};
  for (int id = 1; id <= 8; ++id) {
    // The id is copied because the loop changes it while the threads run. The counter is shared by
    // reference and therefore atomic. Eight threads of five rounds make 40 builds.
    builders.emplace_back([id, &failed] {
      for (int round = 0; round < 5; ++round) {
        auto built = SitesBuilder::Run(id, false, false, false);
        if (!built.result.ok) {
          ADD_FAILURE() << "site " << id << ": " << built.result.error;
          failed.fetch_add(1);
        }
      }
    });
  }
  // Destroying a jthread joins it, so this waits for the builders. It has to come before the
  // counter is read, and while the counter, declared after the vector, still exists.
  builders.clear();
  EXPECT_EQ(failed.load(), 0);
  const std::string tested = TestLive();
  EXPECT_TRUE(Has(tested, "test is successful")) << tested;
}

TEST_F(SiteBuildTest, AddressRulesDenyOneClientAndServeAnother) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(3, "rules.example.test", 8083);
  Exec(
      "INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
      "(1,3,0,'127.0.0.2'),(2,3,1,'127.0.0.1')");
  auto built = SitesBuilder::Run(3, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  Start();

  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' -H 'Host: rules.example.test' ";
  EXPECT_EQ(testsupport::Capture(curl + "--interface 127.0.0.2 http://127.0.0.1:8083/"), "403");
  EXPECT_EQ(testsupport::Capture(curl + "--interface 127.0.0.1 http://127.0.0.1:8083/"), "200");
  EXPECT_TRUE(fs::exists(t("/etc/nginx/templates/error_page.403.3.html")));
}

// Counts newline characters, so a last line still being written without its newline does not count
// yet.
std::size_t Lines(const std::string& path) {
  const std::string text = testsupport::ReadFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(SiteBuildTest, RequestsOfASiteReachItsRealtimeAndAccessLogs) {
  CrowdSec::RegisterHooks();
  SyslogUnix::RegisterErrorLineHooks();
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  Exec(
      "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
      "(17,'web-17',2,1,'web17.example.test')");
  Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (17,'127.0.0.1',?,0,1)",
       {std::to_string(kBackendPort)});
  Exec(
      "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES "
      "(17,'',8117,'','p17')");
  auto built = SitesBuilder::Run(17, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;

  // Start keeps its thread until Stop is called, so it cannot run on the test's own thread.
  std::thread listener([] { SyslogUnix::Start(); });
  // nginx is started only once the socket exists, so the listener is there before the first
  // request is logged.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(t("/run/nginx/syslog.sock")); }));
  Start();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -H 'Host: "
                                   "web17.example.test' http://127.0.0.1:8117/page" +
                                   std::to_string(i)),
              "200");
  }
  const std::string realtime = t("/var/log/nginx/realtime/17.log");
  const std::string access = t("/var/log/nginx/access.17.log");
  // The result is not asserted: after a timeout the exact counts below fail and show what arrived.
  testsupport::WaitUntil([&] { return Lines(realtime) >= 20 && Lines(access) >= 20; });
  // Stopping and joining before the counts keeps the listener from adding lines while they are
  // compared. The wait accepts 20 or more, so a duplicated line shows up in the equality checks.
  SyslogUnix::Stop();
  listener.join();
  EXPECT_EQ(Lines(realtime), 20u) << testsupport::ReadFile(realtime);
  EXPECT_EQ(Lines(access), 20u);
  EXPECT_NE(testsupport::ReadFile(realtime).find("/page19"), std::string::npos);
}

}  // namespace
