// Requests answered by a real nginx travel the log road to the connection
// monitor and show in its client route and in the exporter's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "features/CrowdSec/CrowdSec.h"
#include "integration/sitebuild.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/errorlines.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"
#include "threats/ConnecsMonitor/internal.h"

namespace {

using sitebuildtest::SiteBuildTest;

// Builds one site, starts the monitor, then the syslog listener on its own thread, and nginx last,
// once the listener's socket exists. Four curl requests go through nginx to the loopback stub, and
// their access records must come out as four requests of one client. The listener is stopped
// before the monitor it feeds, and nginx is left to the fixture's TearDown.
TEST_F(SiteBuildTest, RequestsThroughNginxReachTheMonitor) {
  CrowdSec::RegisterHooks();
  SyslogUnix::RegisterErrorLineHooks();
  testsupport::StubHttpServer backend(sitebuildtest::kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(23, "web23.example.test", 8123);
  auto built = SitesBuilder::Run(23, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;

  ConnecsMonitor::Start();
  std::thread listener([] { SyslogUnix::Start(); });
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return std::filesystem::exists(t("/run/nginx/syslog.sock")); }));
  Start();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -H 'Host: "
                                   "web23.example.test' http://127.0.0.1:8123/p"),
              "200");
  }
  // Records arrive on their own time after curl has returned, so this is polled. The comma after
  // the total makes 4 match exactly: a total of 40 would not pass.
  const auto shown = [] {
    return ConnecsMonitor::apiRealtimeClientsByService("23").body.find(
               R"("ip":"127.0.0.1","service_id":23,"total":4,)") != std::string::npos;
  };
  EXPECT_TRUE(testsupport::WaitUntil(shown))
      << ConnecsMonitor::apiRealtimeClientsByService("23").body;
  const std::string metrics = ConnecsMonitor::PrometheusBody();
  EXPECT_NE(
      metrics.find("reverseproxy_window_requests_total{service_id=\"23\",status=\"200\"} 4\n"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("reverseproxy_window_unique_clients{service_id=\"23\"} 1\n"),
            std::string::npos);
  // Stop() has to come before join(), which waits for Start() to return on the listener thread.
  SyslogUnix::Stop();
  listener.join();
  ConnecsMonitor::Stop();
}

}  // namespace
