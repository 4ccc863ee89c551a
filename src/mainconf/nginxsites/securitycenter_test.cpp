#include "mainconf/nginxsites/securitycenter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/modules.h"
#include "control/nginxtools/nginxroot_test.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "tls/classcerts/import.h"

namespace nginxsites {
namespace {

using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SecurityCenterConf, HostHeaderFromTheHostName) {
  struct Case {
    const char* name;
    const char* fqdn;
    const char* lines;
  } cases[] = {
      {"host name", "host.example.test",
       "\t\tproxy_pass https://backendsSecurityCenter;\n"
       "\t\tproxy_set_header Host host.example.test;\n\t\tproxy_http_version 1.0;\n"},
      {"no host name", "",
       "\t\tproxy_pass https://backendsSecurityCenter;\n"
       "\t\tproxy_set_header Host $host;\n\t\tproxy_http_version 1.0;\n"},
      {"name nginx would read as a variable", "evil$name",
       "\t\tproxy_pass https://backendsSecurityCenter;\n#\thost name left out: value holds "
       "\"$\"\n\t\tproxy_set_header Host $host;\n\t\tproxy_http_version 1.0;\n"},
      {"name that would end the directive", "a;b", "\t\tproxy_set_header Host \"a;b\";\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conf = SecurityCenterConf(c.fqdn);
    EXPECT_TRUE(Has(conf, c.lines)) << conf;
    EXPECT_TRUE(conf.starts_with("upstream backendsSecurityCenter {\n"));
    EXPECT_TRUE(conf.ends_with("\t\tproxy_set_header Accept-Encoding \"\";\n\t\t\n\t}\n\n}"))
        << conf;
  }
}

// Its two servers switch ModSecurity off only where it can be on; anywhere
// else the line would make the tree load the module for nothing.
TEST(SecurityCenterConf, WafLineOnlyWhereModSecurityCanBeOn) {
  for (const auto& c : testsupport::kWafSwitchCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    ASSERT_TRUE(sockets::SET_INFO_INT("EnableNginx", 1));
    testsupport::SetWafSettings(c);
    // More than three entries: taken as nginx's answer without asking it.
    std::map<std::string, std::string> features{{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}};
    if (c.module) features["ngx_http_modsecurity"] = "1";
    ASSERT_TRUE(futils::GobFilePut(root(std::string(nginxtools::kConfigureArgsFile)), features));
    const std::string conf = SecurityCenterConf("sc.example.test");
    EXPECT_TRUE(Has(conf, "\treturn 301 https://$host$request_uri;"));
    EXPECT_EQ(Has(conf, "\tserver_name _;\n\tmodsecurity off;\n\tssl_certificate "), c.waf) << conf;
    EXPECT_EQ(nginxtools::ModulesUsedBy(conf).contains("ngx_http_modsecurity_module"), c.waf);
  }
}

// The front's cache keeps GET answers without cookies only. On a running
// nginx (its ports moved to free ones) an answer that sets a cookie, or one
// to a POST, is never served again: the console's answers carry the id of
// the request that made them, so a replayed answer shows its id again. (With
// the front's "proxy_buffering off" nginx caches nothing at all today; the
// answers stay unshared should buffering ever be turned on.)
TEST(SecurityCenterConf, CacheNeverReplaysCookiesOrPosts) {
  nginxtest::NginxRoot t;
  ASSERT_TRUE(rplog::Setup(false));
  std::filesystem::create_directories(t("/etc/nginx/ssl"));
  const std::string pem = t(std::string(kSecurityCenterPem));
  const std::string key = t(std::string(kSecurityCenterKey));
  const std::string made = Capture(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=sc.example.test "
      "-keyout " +
      key + " -out " + pem + " 2>&1");
  ASSERT_TRUE(std::filesystem::exists(pem)) << made;
  std::string front = SecurityCenterConf("sc.example.test");
  EXPECT_TRUE(Has(front, "\tproxy_cache_methods GET;\n")) << front;
  EXPECT_FALSE(Has(front, "Set-Cookie")) << front;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"127.0.0.1:8080", "127.0.0.1:18492"},
                                                        {"0.0.0.0:443", "127.0.0.1:18491"},
                                                        {"0.0.0.0:80", "127.0.0.1:18493"}}) {
    ASSERT_TRUE(Has(front, from)) << from;
    front = front.replace(front.find(from), from.size(), to);
  }
  t.WriteConf("/etc/nginx/nginx.conf",
              "  proxy_cache_path " + t("/var/lib/nginx/cache") + " keys_zone=maincache:1m;\n" +
                  "  server {\n    listen 127.0.0.1:18492 ssl;\n    ssl_certificate " + pem +
                  ";\n    ssl_certificate_key " + key +
                  ";\n    location /login { add_header Set-Cookie \"session=$request_id\"; "
                  "return 200 \"login $request_id\"; }\n"
                  "    location / { return 200 \"$request_method $request_id\"; }\n  }\n" +
                  front + "\n");
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/etc/nginx/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;

  const std::string curl = "curl -sk --max-time 30 https://127.0.0.1:18491/";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"answer with a cookie", curl + "login"},
      {"POST", curl + "page -X POST -d a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = Capture(c.request);
    const std::string second = Capture(c.request);
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
  }
  Capture(nginx + " -s quit 2>&1");
}

// A root with a host name and the certificate store; the default
// certificate is put into the store from openssl-made files, so nothing
// waits for the creation of a 4096-bit key.
class SecurityCenter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    WriteFile(t("/etc/zelmar-core/settings/Daemons/myhostname"), "sc.example.test");
  }
  void TearDown() override {
    NginxService::SingleSecurityCenter.Reset();
    NginxService::BuildMainConfig.Reset();
    dbpool::CloseAll();
  }
  void StoreDefault(const std::string& cert, const std::string& key) {
    classcerts::CertificateRecord r;
    r.CertificateName = "sc.example.test";
    r.CommonName = "sc.example.test";
    r.CertificateData = cert;
    r.PrivateKeyData = key;
    auto stored = classcerts::OpenSSLCreateInDatabase(r);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  void StoreMadeByOpenssl() {
    const std::string base = t("/made");
    Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=sc.example.test -keyout " +
            base + ".key -out " + base + ".pem 2>&1");
    StoreDefault(ReadFile(base + ".pem"), ReadFile(base + ".key"));
  }
  std::string Log() {
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  nginxtest::NginxRoot t;
};

TEST_F(SecurityCenter, WritesCertificateKeyAndServerFile) {
  StoreMadeByOpenssl();
  ::umask(0);  // the modes must not depend on the caller's umask
  SingleSecurityCenter();
  ::umask(022);
  const std::string pem = t(std::string(kSecurityCenterPem));
  const std::string key = t(std::string(kSecurityCenterKey));
  const std::string conf = t(std::string(kSecurityCenterConf));
  EXPECT_TRUE(Has(ReadFile(pem), "BEGIN CERTIFICATE")) << Log();
  EXPECT_TRUE(Has(ReadFile(key), "PRIVATE KEY"));
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(pem), 0644u);
  EXPECT_EQ(Mode(conf), 0644u);
  const std::string first = ReadFile(conf);
  EXPECT_TRUE(Has(first, "\t\tproxy_set_header Host sc.example.test;\n")) << first;
  EXPECT_TRUE(Has(first, "\tssl_certificate_key \"" + key + "\";\n"));

  SingleSecurityCenter();
  EXPECT_EQ(ReadFile(conf), first) << "two calls in a row give the same file";
}

// Without a usable certificate the front keeps what it had: no empty
// certificate files that would stop nginx from loading, and the error is
// in the log.
TEST_F(SecurityCenter, NoCertificateKeepsTheFilesAndLogs) {
  const std::string pem = t(std::string(kSecurityCenterPem));
  const std::string key = t(std::string(kSecurityCenterKey));
  const std::string conf = t(std::string(kSecurityCenterConf));
  std::filesystem::create_directories(t("/etc/nginx/ssl"));
  std::filesystem::create_directories(t("/etc/nginx/reverse.d"));
  WriteFile(pem, "old certificate");
  WriteFile(key, "old key");
  WriteFile(conf, "old front");
  StoreDefault("", "");

  SingleSecurityCenter();
  EXPECT_EQ(ReadFile(pem), "old certificate");
  EXPECT_EQ(ReadFile(key), "old key");
  EXPECT_EQ(ReadFile(conf), "old front");
  EXPECT_TRUE(Has(Log(), "security-center: no default certificate for [sc.example.test]")) << Log();
}

// Through the hook the nginx start calls, the front lands in the live tree,
// and that tree passes nginx's test.
TEST_F(SecurityCenter, StartHookAndLiveTreePassNginxTest) {
  StoreMadeByOpenssl();
  RegisterSecurityCenterHook();
  GlobalConfigs::RegisterHooks();
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  NginxService::SingleSecurityCenter();
  const std::string conf = t(std::string(kSecurityCenterConf));
  ASSERT_TRUE(std::filesystem::exists(conf)) << Log();
  auto tested = nginxtools::CheckConfig(t("/etc/nginx/nginx.conf"));
  EXPECT_TRUE(tested) << (tested ? "" : tested.error().text()) << "\n" << ReadFile(conf);
}

}  // namespace
}  // namespace nginxsites
