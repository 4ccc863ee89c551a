/*
 * Runs the frontend probes against an nginx started by the fixture and checks what they leave
 * behind. Two things are set up separately: the files under the root describe a site's servers to
 * the probe, while the servers built in Start decide who really answers. The tests make the two
 * disagree, or take a socket away, then compare the returned error, the flag and base64 detail
 * stored on the site and, in the first test, its stamps. Without a call to Start nothing answers,
 * which one test relies on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/futils/base64.h"
#include "stats/nginxWatchdog/probe.h"
#include "stats/nginxWatchdog/probe_fixture_test.h"
#include "support/support.h"

namespace nginxWatchdog {
namespace {

namespace fs = std::filesystem;
using probetest::ProbeFixture;
using testsupport::WriteFile;

// Site 5 with its status server on its socket, and a site server on
// 127.0.0.5:18080 that answers as site 7 (a stale or foreign block).
class FrontendProbe : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this check is needed
    // to stop here too.
    if (HasFatalFailure()) return;
    WriteFile(root_("/etc/nginx/root-directives/ServerDebug.5.conf"),
              "server {\n"
              "  listen unix:" +
                  Socket() +
                  ";\n"
                  "  server_name site5.test www.site5.test;\n"
                  "  location / {\n"
                  "    add_header X-Config-ID 5 always;\n"
                  "    add_header X-Config-Time 1700000000 always;\n"
                  "    return 200;\n"
                  "  }\n"
                  "}\n");
    // Start does not include this file. It names the listen address for site 5, while the server
    // that nginx really runs on that address answers as site 7.
    WriteFile(root_("/etc/nginx/reverse.d/0-5.conf"),
              "server {\n  listen 127.0.0.5:18080;\n  server_name site5.test;\n}\n");
  }
  std::string Socket() { return root_("/run/nginx/status-servs/5.sock"); }
  void Start() {
    StartNginx("  include " + root_("/etc/nginx/root-directives/ServerDebug.5.conf") +
               ";\n"
               "  server {\n"
               "    listen unix:" +
               root_("/run/nginx/status-servs/6.sock") +
               ";\n"
               "    add_header X-Config-ID 9 always;\n"
               "    return 200;\n"
               "  }\n"
               "  server {\n"
               "    listen 127.0.0.5:18080;\n"
               "    server_name _;\n"
               "    add_header X-service-id 7 always;\n"
               "    return 200;\n"
               "  }\n");
  }
};

TEST_F(FrontendProbe, DownRevivedAndStamped) {
  if (!UsePostgres()) return;
  StampRemove(5);
  SaveSite(5, "site5", "site5.test");
  Start();

  CheckFrontendsOK();
  EXPECT_NE(Json(5).find("\"frontend_err\": 0"), std::string::npos) << Json(5);

  // Nginx keeps running, but with the socket file gone no new connection can reach it by that
  // path.
  fs::remove(Socket());
  SingleFrontend(5);
  EXPECT_NE(Json(5).find("\"frontend_err\": 1"), std::string::npos) << Json(5);
  EXPECT_NE(Json(5).find("\"frontend_err_detail\": \"e2Nvbm5lY3Rpb25fZXJyb3J9\""),
            std::string::npos);

  // The healthy pass takes the site once its flag is back at 0.
  SaveSite(5, "site5", "site5.test");
  // Clearing the stamps here means that the failure stamp found below comes from this pass and not
  // from SingleFrontend above.
  StampRemove(5);
  CheckFrontendsOK();
  const std::string error =
      "Connnection Error ID:5 on reverse-proxy site5 rule (unix:" + Socket() + " - site5.test)";
  const Site failed = NginxLocalConf::GetConfig(5);
  EXPECT_EQ(failed.FrontendErr, 1);
  const auto detail = futils::Base64Decode(failed.FrontendErrDetail);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->ends_with(error)) << *detail;
  bool stamped = false;
  for (const auto& row : Stamps(5)) {
    // Rows are matched as text: "1,1," starts the failure stamp here, "1,2," the revival stamp
    // further down.
    if (row.starts_with("1,1,") && row.ends_with(error)) stamped = true;
  }
  EXPECT_TRUE(stamped) << testing::PrintToString(Stamps(5));

  // A pass over failed sites that still fail writes no stamp of type 1.
  StampRemove(5);
  CheckFrontendsBAD();
  for (const auto& row : Stamps(5)) EXPECT_FALSE(row.starts_with("1,")) << row;

  StopNginx();
  Start();
  CheckFrontendsBAD();
  // Kept in one vector because begin and end must come from the same object.
  const auto rows = Stamps(5);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "1,2,Revived Frontend for domain site5"),
            rows.end())
      << testing::PrintToString(rows);
  EXPECT_EQ(NginxLocalConf::GetConfig(5).FrontendErr, 0);
  EXPECT_EQ(NginxLocalConf::GetConfig(5).FrontendErrDetail, "");
}

// Nginx is not started, so the status socket does not exist. A direct CheckFrontend call must both
// return the error and set the stored flag.
TEST_F(FrontendProbe, StatusServerDownIsTheSitesError) {
  SaveSite(5, "site5", "site5.test");
  auto probed = CheckFrontend(NginxLocalConf::GetConfig(5));
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().text().ends_with(
      "Connnection Error ID:5 on reverse-proxy site5 rule (unix:" + Socket() + " - site5.test)"))
      << probed.error().text();
  EXPECT_NE(Json(5).find("\"frontend_err\": 1"), std::string::npos) << Json(5);
}

TEST_F(FrontendProbe, ReasonsOfAFailedFrontend) {
  Start();
  // Site 6's status socket and listen address answer as sites 9 and 7.
  WriteFile(root_("/etc/nginx/root-directives/ServerDebug.6.conf"),
            "server {\n  server_name _;\n  server_name six.test;\n}\n");
  WriteFile(root_("/etc/nginx/reverse.d/0-6.conf"),
            "server {\n  listen 127.0.0.5:18080;\n  server_name six.test;\n}\n");
  WriteFile(root_("/etc/nginx/root-directives/ServerDebug.8.conf"), "server {\n}\n");
  WriteFile(root_("/etc/nginx/root-directives/ServerDebug.10.conf"), "server_name  ;\n");
  // The returned error and the stored reason are checked apart because they can differ. For site 6
  // the reason reads "9,7!=6": 9 from the status socket, 7 from the listen address, 6 expected.
  const struct {
    const char* name;
    std::int64_t id;
    std::string error;
    std::string reason;
  } cases[] = {
      {"other sites", 6, "Frontend issue on reverse-proxy s6 rule", "{unavailable} 9,7!=6"},
      {"no server name", 8, "No ServerName directive", "No ServerName directive"},
      {"blank names", 10, "Frontend issue (unknown) on reverse-proxy s10 rule", "Unknown Error"},
  };
  for (const auto& c : cases) {
    Site s = SaveSite(c.id, "s" + std::to_string(c.id), "x.test");
    auto probed = CheckFrontend(s);
    ASSERT_FALSE(probed) << c.name;
    EXPECT_EQ(probed.error().text(), c.error) << c.name;
    const Site stored = NginxLocalConf::GetConfig(c.id);
    EXPECT_EQ(stored.FrontendErr, 1) << c.name;
    // Base64Decode gives an optional, so a detail that cannot be decoded compares unequal instead
    // of crashing.
    EXPECT_EQ(futils::Base64Decode(stored.FrontendErrDetail), c.reason) << c.name;
  }

  // A disabled site is not probed and keeps its flag.
  Site six = NginxLocalConf::GetConfig(6);
  six.Enabled = 0;
  (void)NginxLocalConf::SetConfig(six);
  // The status file is removed as well, so the success below comes from the disabled state and not
  // from a probe that found its server.
  fs::remove(root_("/etc/nginx/root-directives/ServerDebug.6.conf"));
  EXPECT_TRUE(CheckFrontend(six));
  EXPECT_EQ(NginxLocalConf::GetConfig(6).FrontendErr, 1);
}

TEST_F(FrontendProbe, ListenAddressAnsweringAsAnotherSite) {
  Start();
  EXPECT_EQ(GetSiteID("http://127.0.0.5:18080", "any.test").id, 7);
  const SiteAnswer own = GetSiteID("unix:" + Socket(), "site5.test");
  EXPECT_EQ(own.id, 5);
  EXPECT_EQ(own.time, 1700000000);
  EXPECT_EQ(GetSiteID("http://127.0.0.6:18080", "any.test").id, 0);
}

}  // namespace
}  // namespace nginxWatchdog
