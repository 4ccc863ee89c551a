// The ADFS proxy site written into both trees and tested by the real
// nginx, and a running nginx that proxies only the ADFS paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mainconf/nginxsites/adfs.h"
#include "mainconf/nginxsites/register.h"
#include "mainconf/nginxsites/sitewriter_test.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using sitewritertest::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdfsSite : public sitewritertest::SiteWriterTest {};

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
  EXPECT_TRUE(Has(live_text, "\terror_page 404 /error_page.404.7.html;")) << live_text;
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
  const std::string certs = t("/etc/nginx/certificates/default");
  t.WriteConf(
      "/run.conf",
      "  include " + t("/etc/nginx-temp/builder/reverse.d/0-11.conf") +
          ";\n  server {\n    listen 127.0.0.1:9446 ssl;\n    ssl_certificate " + certs +
          "/cacert.pem;\n    ssl_certificate_key " + certs +
          "/privkey.pem;\n    location / { return 200 \"adfs host=$host sni=$ssl_server_name "
          "ms=$http_x_ms_proxy uri=$uri\"; }\n  }\n");
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/run.conf") + " -g 'pid " + t("/run/nginx.pid") + ";' ";
  const std::string started = Capture(nginx + "2>&1");
  ASSERT_EQ(started, "") << started << ReadFile(t("/var/log/nginx/error.log"));
  auto get = [](const std::string& path) {
    return Capture(
        "curl -sk -w ' %{http_code}' --resolve site11.example:8446:127.0.0.1 "
        "https://site11.example:8446" +
        path);
  };
  const std::string adfs = get("/adfs/ls/");
  const std::string meta = get("/federationmetadata/2007-06/federationmetadata.xml");
  const std::string other = get("/owa/");
  Capture(nginx + "-s quit 2>&1");

  EXPECT_EQ(adfs, "adfs host=adfs.lan sni=sts.corp ms=proxy.corp uri=/adfs/ls/ 200");
  EXPECT_TRUE(meta.ends_with("uri=/federationmetadata/2007-06/federationmetadata.xml 200")) << meta;
  EXPECT_TRUE(other.ends_with(" 403")) << other;
  EXPECT_FALSE(Has(other, "adfs host")) << other;
}

}  // namespace
}  // namespace nginxsites
