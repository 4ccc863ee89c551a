// A site head composed under the staging main configuration and tested by
// the real nginx: listen block, port-80 server, redirect servers, redirect
// rule, upstream pool and header-hiding file together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginxsites/listen.h"
#include "sites/sitehooks/head.h"
#include "storage/dbpool/dbpool.h"
#include "support/sitefixture.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

using NginxStructs::NginxPorts;
using NginxStructs::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

class SiteHeadNginxTest : public ::testing::Test {
 protected:
  // Order matters: the certificate pair is created before the hook that names it is installed. A
  // failed ASSERT_TRUE ends the set-up here and gtest then skips the test body.
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    RegisterHooks();
    const std::string cert = t("/cert.pem");
    const std::string key = t("/key.pem");
    // -nodes leaves the key without a passphrase, so nginx can load it with nobody there to type
    // one.
    Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=shop.example -keyout " +
            key + " -out " + cert + " 2>&1");
    // The lambda holds copies of both paths because it runs after SetUp's locals are gone. It
    // ignores the site: whichever one asks gets the same pair.
    sitehooks::SSLDirectives.Set([cert, key](const sitehooks::Site&) {
      return "\tssl_certificate \"" + cert + "\";\n\tssl_certificate_key \"" + key + "\";";
    });
  }
  // The hooks live outside the fixture, so they are reset here; otherwise a later test could meet
  // a lambda naming files of this root. The member t is destroyed only after TearDown, so the
  // pools are closed while the root object still exists.
  void TearDown() override {
    sitehooks::SSLDirectives.Reset();
    sitehooks::Bind.Reset();
    sitehooks::ListenPortForceHttp.Reset();
    sitehooks::Redirect80To443ServerNames.Reset();
    sitehooks::RedirectUri.Reset();
    dbpool::CloseAll();
  }

  // Runs nginx's own test, without the repairs of the build pipeline.
  std::string NginxTest(const std::string& conf) {
    // -t checks the configuration without serving, and 2>&1 is needed because nginx prints its
    // verdict to stderr. The startup log and the pid file are pointed into the root, away from the
    // host's own.
    return Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + conf + " -g 'pid " +
                   t("/run/nginx.pid") + ";' -t 2>&1");
  }

  nginxtest::NginxRoot t;
};

// ID 9 returns in the names used below: reverse.d/0-9.conf, upstream backends9 and
// RemoveHeaders.9.conf.
NginxSingleMainConf ShopSite(const std::string& base) {
  NginxSingleMainConf s;
  s.ID = 9;
  s.Type = 2;
  s.Servicename = "shop";
  s.BasePath = base;
  s.IsFrontendSSL = true;
  s.Ssl_certificate = "shop-cert";
  NginxPorts http;
  http.Port = 8080;
  NginxPorts https;
  https.Port = 8443;
  https.Ssl = 1;
  https.Http2 = 1;
  NginxPorts eighty;
  eighty.Port = 80;
  s.ListentPorts = std::vector<NginxPorts>{eighty, http, https};
  testsupport::OneBackend(s, "127.0.0.1", "8081");
  s.ServerNames = "\tserver_name shop.example;";
  s.ServerNamesAll = "\tserver_name shop.example old.example;";
  s.RedirectsServerNames = std::map<std::string, std::string>{{"old.example", "shop.example"}};
  s.Redirect80To443 = 1;
  s.RedirectQueries = "8080=https:8443";
  s.Limit_conn = 10;
  s.OutGoingTransparent = 0;
  s.DisableHideHeadersDefault = 1;
  s.TimeTempString = "1700000000";
  // The field holds a PHP-serialised map of rules in Base64, so the rule is first nested under key
  // "1" and then encoded.
  futils::PhpValue::Map rule{{"header", "X-Powered-By"}, {"enable", 1}, {"bonly", 0}};
  s.Proxy_hide_headers = futils::Base64Encode(
      futils::PhpEncode(futils::PhpValue(futils::PhpValue::Map{{"1", futils::PhpValue(rule)}})));
  return s;
}

TEST_F(SiteHeadNginxTest, ComposedSitePassesNginxTest) {
  ASSERT_TRUE(Build(true));
  const std::string base = t("/etc/nginx-temp/builder");
  auto site = ShopSite(base);

  nginxsites::ListenEnv env;
  env.http2_module = true;
  env.http2_directive = nginxsites::Http2Directive(nginxsites::NginxVersion());
  auto listen = nginxsites::ListenPortsDirective(site, env);
  ASSERT_TRUE(listen) << listen.error().text();
  site.Listen_port_directive = *listen;

  for (bool defaults_off : {true, false}) {
    site.DisableHideHeadersDefault = defaults_off ? 1 : 0;
    const auto head = ConfiguratorFirstSection::Build(site);
    ASSERT_TRUE(head.ok()) << head.error->text();
    nginxsites::WriteSideFiles(base, head.side_files);
    const std::string file = base + "/reverse.d/0-9.conf";
    // The head leaves its server block open; the location and the final brace appended here
    // complete it, and nginx would reject the file without them.
    testsupport::WriteFile(file, head.text + "\n\tlocation / {\n\t\treturn 200;\n\t}\n}\n");
    ASSERT_TRUE(LoadModules(true, TreeModules(base)));  // as the site writer does

    const std::string out = NginxTest(base + "/nginx.conf");
    EXPECT_NE(out.find("test is successful"), std::string::npos)
        << out << "\n---\n"
        << ReadFile(file) << "\n---\n"
        << ReadFile(base + "/root-directives/RemoveHeaders.9.conf");
    // The pieces that matter are really in what nginx accepted.
    EXPECT_NE(head.text.find("\tlisten 8443 ssl http2;"), std::string::npos) << head.text;
    EXPECT_NE(head.text.find("upstream backends9"), std::string::npos);
    EXPECT_NE(head.text.find("\tserver_name old.example;"), std::string::npos);
    EXPECT_NE(head.text.find("\tif ($server_port = \"8080\") {"), std::string::npos);
    EXPECT_NE(head.text.find("\tlisten 80;"), std::string::npos);
  }
}

}  // namespace
}  // namespace GlobalConfigs
