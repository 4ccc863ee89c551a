// The agent site written into both trees and tested by the real nginx, and
// a running nginx that passes clients through to an HTTPS stand-in for the
// agent on its unix socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"
#include "mainconf/nginxsites/register.h"
#include "mainconf/nginxsites/sitewriter_test.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace ConfiguratorReverseTarselAgent {
namespace {

using sitewritertest::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AgentSite : public sitewritertest::SiteWriterTest {
 protected:
  void SetUp() override {
    SiteWriterTest::SetUp();
    // The agent's authority: any certificate serves for nginx's test.
    std::filesystem::create_directories(t("/var/lib/tarsel-agent/pki"));
    std::filesystem::create_directories(t("/run/tarsel-agent"));
    std::filesystem::copy_file(t("/etc/nginx/certificates/default/cacert.pem"),
                               t(std::string(kAgentClientCA)));
  }
};

TEST_F(AgentSite, StagingThenLiveBuildPassNginxTest) {
  NginxSingleMainConf s = TlsSite(21, 16, 8451, 9451);
  s.TemplatesValidErrorCodes = std::vector<std::int64_t>{404};
  s.BuildedConf = "as it came";

  const auto staged = Build(true, s);
  const std::string staged_text = ReadFile(t("/etc/nginx-temp/builder/reverse.d/0-21.conf"));
  EXPECT_TRUE(staged.ok) << staged.error << "\n" << staged_text;
  EXPECT_EQ(staged.text, "") << "the build hands back no text";
  EXPECT_TRUE(staged_text.starts_with(
      "upstream tarsel_agent {\n\tserver unix:" + t("/run/tarsel-agent/https.sock") + ";\n}\n\n"))
      << staged_text;
  EXPECT_TRUE(Has(staged_text, "\tssl_session_cache off;\n\tssl_client_certificate " +
                                   t(std::string(kAgentClientCA)) +
                                   ";\n\tssl_verify_client optional;\n"))
      << staged_text;
  EXPECT_TRUE(staged_text.ends_with("\t\tproxy_pass https://tarsel_agent;\n\t}\n}")) << staged_text;
  EXPECT_FALSE(Has(staged_text, "error_page"));

  const auto live = Build(false, s);
  const std::string live_text = ReadFile(t("/etc/nginx/reverse.d/0-21.conf"));
  EXPECT_TRUE(live.ok) << live.error << "\n" << live_text;
  EXPECT_EQ(live.text, "");
  EXPECT_LT(live_text.find("\terror_page 404 /error_page.21.html;"),
            live_text.find("\tssl_session_cache off;"))
      << live_text;
}

TEST_F(AgentSite, DispatchedForTypeSixteen) {
  SitesBuilder::ClearWriters();
  nginxsites::RegisterSiteWriters();
  const auto built = SitesBuilder::buildSite(TlsSite(22, 16, 8452, 9452));
  SitesBuilder::ClearWriters();
  EXPECT_TRUE(built.ok) << built.error;
  EXPECT_TRUE(std::filesystem::exists(t("/etc/nginx/reverse.d/0-22.conf")));
}

// A client without a certificate is let through (the check is optional)
// and reaches the agent over TLS on its unix socket.
TEST_F(AgentSite, ClientsReachTheAgentSocket) {
  NginxSingleMainConf s = TlsSite(23, 16, 8453, 9453);
  s.ForceNoCheck = true;
  (void)Build(true, s);
  const std::string certs = t("/etc/nginx/certificates/default");
  // Workers as root: the socket nginx makes for the stand-in is the
  // master's, as the agent's socket would be the agent's.
  testsupport::WriteFile(
      t("/run.conf"),
      "user root;\n" + t.Conf("  include " + t("/etc/nginx-temp/builder/reverse.d/0-23.conf") +
                              ";\n  server {\n    listen unix:" +
                              t("/run/tarsel-agent/https.sock") + " ssl;\n    ssl_certificate " +
                              certs + "/cacert.pem;\n    ssl_certificate_key " + certs +
                              "/privkey.pem;\n    location / { return 200 \"agent host=$host "
                              "proto=$http_x_forwarded_proto uri=$uri\"; }\n  }\n"));
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/run.conf") + " -g 'pid " + t("/run/nginx.pid") + ";' ";
  const std::string started = Capture(nginx + "2>&1");
  ASSERT_EQ(started, "") << started << ReadFile(t("/var/log/nginx/error.log"));
  const std::string got = Capture(
      "curl -sk -w ' %{http_code}' --resolve site23.example:8453:127.0.0.1 "
      "https://site23.example:8453/v1/status");
  Capture(nginx + "-s quit 2>&1");
  EXPECT_EQ(got, "agent host=site23.example proto=https uri=/v1/status 200")
      << ReadFile(t("/var/log/nginx/error.log"));
}

// The agent writes no WAF comment, yet its servers load the site's own
// rules: its loader is complete before the site's test, in both trees.
TEST_F(AgentSite, WafOnCompletesTheSiteLoaderBeforeTheTest) {
  sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
  sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
  sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
  sitehooks::ModSecurityBySite.Set(&ConfiguratorModSecurity::BySite);
  NginxSingleMainConf s = TlsSite(22, 16, 8452, 9452);
  s.EnableModSecurity = 1;
  s.ModuleModSecurity = true;
  const auto staged = Build(true, s);
  const auto live = Build(false, s);
  sitehooks::ModSecurityInConfig.Reset();
  sitehooks::ModSecurityBySite.Reset();
  EXPECT_TRUE(staged.ok) << staged.error;
  EXPECT_TRUE(live.ok) << live.error;
  for (const char* base : {"/etc/nginx-temp/builder", "/etc/nginx"}) {
    const std::string dir = t(base) + "/modsecurities/";
    EXPECT_EQ(ReadFile(dir + "loader-22.conf"),
              "# NginxBuildModSecurityLoaderForSite/2115\ninclude " + dir +
                  "modsecurity-22.conf\ninclude " + dir + "crs-22.conf\n\n\n");
    EXPECT_TRUE(Has(ReadFile(t(base) + "/reverse.d/0-22.conf"),
                    "\tmodsecurity_rules_file " + dir + "loader-22.conf;\n"));
  }
}

}  // namespace
}  // namespace ConfiguratorReverseTarselAgent
