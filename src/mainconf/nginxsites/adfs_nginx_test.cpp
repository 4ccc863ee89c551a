// The ADFS proxy site written into both trees and tested by the real
// nginx, and a running nginx that proxies only the ADFS paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sockets/settings.h"
#include "mainconf/nginxsites/adfs.h"
#include "mainconf/nginxsites/register.h"
#include "mainconf/nginxsites/sitewriter_test.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace nginxsites {
namespace {

using sitewritertest::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdfsSite : public sitewritertest::SiteWriterTest {
 protected:
  // Starts nginx with `http` and an HTTPS stand-in for the ADFS server on
  // `backend_port` that answers 200 with `answer` (an nginx string).
  void StartWithStandIn(const std::string& http, int backend_port, const std::string& answer) {
    const std::string certs = t("/etc/nginx/certificates/default");
    t.WriteConf("/run.conf",
                http + "  server {\n    listen 127.0.0.1:" + std::to_string(backend_port) +
                    " ssl;\n    modsecurity off;\n    ssl_certificate " + certs +
                    "/cacert.pem;\n    ssl_certificate_key " + certs +
                    "/privkey.pem;\n    location / { return 200 " + answer + "; }\n  }\n");
    const std::string started = Capture(Nginx() + "2>&1");
    ASSERT_EQ(started, "") << started << ReadFile(t("/var/log/nginx/error.log"));
  }
  void Stop() { Capture(Nginx() + "-s quit 2>&1"); }
  // curl of `path` on the front of site `id` at `port`, with `options`.
  static std::string Get(int id, int port, const std::string& path, const std::string& options) {
    const std::string host = "site" + std::to_string(id) + ".example:" + std::to_string(port);
    return Capture("curl -sk " + options + " --resolve " + host + ":127.0.0.1 'https://" + host +
                   path + "'");
  }

 private:
  std::string Nginx() const {
    return "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/run.conf") + " -g 'pid " +
           t("/run/nginx.pid") + ";' ";
  }
};

TEST_F(AdfsSite, StagingThenLiveBuildPassNginxTest) {
  NginxSingleMainConf s = TlsSite(7, 13, 8443, 9443);
  s.HostHeader = "adfs.lan";
  s.XMSProxyHeader = "proxy.corp";
  s.TemplatesValidErrorCodes = std::vector<std::int64_t>{404};
  s.BuildedConf = "as it came";

  const auto staged = SingleADFS(true, s);
  const std::string staging_file = t("/etc/nginx-temp/builder/reverse.d/0-7.conf");
  const std::string staged_text = ReadFile(staging_file);
  EXPECT_TRUE(staged.ok) << staged.error << "\n" << staged_text;
  EXPECT_EQ(staged.base_path, t("/etc/nginx-temp/builder"));
  EXPECT_EQ(staged.text, "") << "the build hands back no text";
  EXPECT_TRUE(Has(staged_text, "proxy_pass"));
  EXPECT_FALSE(Has(staged_text, "error_page")) << "custom error pages only in the live tree";
  EXPECT_TRUE(staged_text.ends_with("\n\t\treturn 403;\n\t}\n\n}\n")) << staged_text;
  EXPECT_TRUE(Has(staged_text, "upstream backends7 {")) << staged_text;
  EXPECT_TRUE(Has(staged_text, "\tset $proxy_upstream_name \"svc7-7\";\n"));
  EXPECT_TRUE(Has(staged_text, "\tssl_session_cache off;\n"));
  // The record as the staging build saw it.
  NginxSingleMainConf seen = s;
  seen.BasePath = staged.base_path;
  seen.Proxy_pass = ReverseProxyTools::ProxyPass(seen);
  EXPECT_TRUE(Has(staged_text, "\tlocation /federationmetadata {\n" + adfsProxyBody(seen) +
                                   "\n\t}\n\tlocation /adfs {\n" + adfsProxyBody(seen) + "\n\t}\n"))
      << staged_text;

  const auto live = SingleADFS(false, s);
  const std::string live_text = ReadFile(t("/etc/nginx/reverse.d/0-7.conf"));
  EXPECT_TRUE(live.ok) << live.error << "\n" << live_text;
  EXPECT_EQ(live.text, "");
  EXPECT_TRUE(Has(live_text, "\terror_page 404 /error_page.7.html;")) << live_text;
  // The pages sit between the WAF lines and the TLS section.
  EXPECT_LT(live_text.find("error_page 404"), live_text.find("\tssl_session_cache off;"));
}

TEST_F(AdfsSite, RejectedFileGivesTheTestError) {
  NginxSingleMainConf s = TlsSite(8, 13, 8444, 9444);
  s.ServerNames = "\tserver_name broken.example";  // no semicolon
  const auto staged = SingleADFS(true, s);
  EXPECT_FALSE(staged.ok);
  EXPECT_FALSE(staged.error.empty());

  s.ForceNoCheck = true;
  EXPECT_TRUE(SingleADFS(true, s).ok) << "an unchecked build reports success";
}

// Registered for type 13, the one-site build's dispatch runs the writer in
// both trees.
TEST_F(AdfsSite, DispatchedForTypeThirteen) {
  SitesBuilder::ClearWriters();
  RegisterSiteWriters();
  NginxSingleMainConf s = TlsSite(9, 13, 8445, 9445);
  const auto built = SitesBuilder::buildSite(s);
  SitesBuilder::ClearWriters();
  EXPECT_TRUE(built.ok) << built.error;
  EXPECT_TRUE(std::filesystem::exists(t("/etc/nginx/reverse.d/0-9.conf")));
}

// A running nginx with the site and an HTTPS stand-in for the ADFS server:
// the two path families reach it with the Host, TLS name and X-MS-Proxy of
// the site; everything else is refused by the front.
TEST_F(AdfsSite, OnlyAdfsPathsAreProxied) {
  NginxSingleMainConf s = TlsSite(11, 13, 8446, 9446);
  s.HostHeader = "adfs.lan";
  s.XMSProxyHeader = "proxy.corp";
  s.ProxySslServerName = 1;
  s.ProxySslName = "sts.corp";
  s.ForceNoCheck = true;
  (void)SingleADFS(true, s);
  StartWithStandIn("  include " + t("/etc/nginx-temp/builder/reverse.d/0-11.conf") + ";\n", 9446,
                   "\"adfs host=$host sni=$ssl_server_name ms=$http_x_ms_proxy uri=$uri\"");
  auto get = [](const std::string& path) { return Get(11, 8446, path, "-w ' %{http_code}'"); };
  const std::string adfs = get("/adfs/ls/");
  const std::string meta = get("/federationmetadata/2007-06/federationmetadata.xml");
  const std::string other = get("/owa/");
  Stop();

  EXPECT_EQ(adfs, "adfs host=adfs.lan sni=sts.corp ms=proxy.corp uri=/adfs/ls/ 200");
  EXPECT_TRUE(meta.ends_with("uri=/federationmetadata/2007-06/federationmetadata.xml 200")) << meta;
  EXPECT_TRUE(other.ends_with(" 403")) << other;
  EXPECT_FALSE(Has(other, "adfs host")) << other;
}

// In blocking mode an ADFS front with its WAF on runs the http-level core
// rule set with its own loader: the thresholds and versions of its
// crs-<id>.conf must be there before its test, or every request is refused.
TEST_F(AdfsSite, WafInBlockingModeServesTheAdfsPaths) {
  namespace fs = std::filesystem;
  if (!fs::is_directory("/usr/share/modsecurity-crs/rules"))
    GTEST_FAIL() << "needs modsecurity-crs";
  const std::string crs = t("/etc/nginx/owasp-modsecurity-crs");
  fs::create_directories(crs);
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    fs::copy(e.path(), crs + "/" + e.path().filename().string());
  }
  fs::create_directories(t("/home/zelmar/SQLITE"));
  sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
  sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
  sockets::SET_INFO_STR("ModSecurityAction", "auditlog,deny,status:405");
  sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
  sitehooks::ModSecurityBySite.Set(&ConfiguratorModSecurity::BySite);
  ConfiguratorModSecurity::Build(true);

  NginxSingleMainConf s = TlsSite(12, 13, 8447, 9447);
  s.EnableModSecurity = 1;
  s.ModuleModSecurity = true;
  const auto staged = SingleADFS(true, s);
  sitehooks::ModSecurityInConfig.Reset();
  sitehooks::ModSecurityBySite.Reset();
  ASSERT_TRUE(staged.ok) << staged.error;
  EXPECT_TRUE(ReadFile(t("/etc/nginx-temp/builder/modsecurities/loader-12.conf"))
                  .starts_with("# NginxBuildModSecurityLoaderForSite/2115\n"));

  StartWithStandIn("  include " + t("/etc/nginx-temp/builder/conf.d/modsecurity.conf") +
                       ";\n  include " + t("/etc/nginx-temp/builder/reverse.d/0-12.conf") + ";\n",
                   9447, "adfs");
  auto get = [](const std::string& path) {
    return Get(12, 8447, path, "-o /dev/null -w '%{http_code}'");
  };
  const std::string plain = get("/adfs/ls/");
  const std::string attack = get("/adfs/ls/?q=%3Cscript%3Ealert(1)%3C/script%3E");
  Stop();
  EXPECT_EQ(plain, "200") << ReadFile(t("/var/log/nginx/error.log"));
  EXPECT_EQ(attack, "405");
}

}  // namespace
}  // namespace nginxsites
