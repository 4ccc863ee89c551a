// The default site under a real nginx: it passes the test against the whole
// staging main configuration, and once running it closes connections from
// another network namespace without an answer while the appliance itself
// (127.0.0.1) is let in. The outside client sits behind a veth pair: this
// test's namespace holds "eth0" (the interface the site falls back on
// without stream_ports rows), a child's namespace holds the peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "control/nginxtools/nginxtools.h"
#include "core/log/log.h"
#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/head.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace ConfiguratorSingleBlackHole {
namespace {

using testsupport::Capture;

class BlackHoleNginxSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();  // stream_ports without rows
    const std::string cert = t("/cert.pem");
    const std::string key = t("/key.pem");
    Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=default -keyout " + key +
            " -out " + cert + " 2>&1");
    sitehooks::SSLDirectives.Set([cert, key](const sitehooks::Site&) {
      return "\tssl_certificate \"" + cert + "\";\n\tssl_certificate_key \"" + key + "\";";
    });

    ASSERT_TRUE(peer_.ok()) << "peer namespace";

    const std::string peer = peer_.pid();
    Sh("ip link add eth0 type veth peer name eth0p");
    Sh("ip link set eth0p netns " + peer);
    Sh("ip addr add 192.0.2.1/24 dev eth0");
    Sh("ip link set eth0 up");
    Sh("nsenter -t " + peer + " -n ip link set lo up");
    Sh("nsenter -t " + peer + " -n ip addr add 192.0.2.2/24 dev eth0p");
    Sh("nsenter -t " + peer + " -n ip link set eth0p up");
  }
  void TearDown() override {
    if (!nginx_.empty()) Capture(nginx_ + " -s quit 2>&1");
    sitehooks::SSLDirectives.Reset();
    dbpool::CloseAll();
  }

  static void Sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
  }

  static NginxStructs::NginxSingleMainConf Site() {
    NginxStructs::NginxSingleMainConf s;
    s.ID = 3;
    s.Type = 14;
    s.Servicename = "default";
    s.ModuleModSecurity = nginxtools::ConfigureArguments().contains("ngx_http_modsecurity");
    return s;
  }

  // "<status> rc=<curl's exit status>", run here or in the peer's namespace.
  std::string Curl(const std::string& args, bool from_peer) {
    const std::string prefix = from_peer ? "nsenter -t " + peer_.pid() + " -n " : "";
    return Capture(prefix + "curl -sk -m 5 -o /dev/null -w '%{http_code}' " + args +
                   "; printf ' rc=%s' $?");
  }

  nginxtest::NginxRoot t;
  testsupport::NamespaceHolder peer_;
  std::string nginx_;
};

TEST_F(BlackHoleNginxSerial, PassesTheTestOfTheStagingMainConfiguration) {
  GlobalConfigs::RegisterHooks();
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const auto built = Build(true, Site());
  EXPECT_TRUE(built.ok) << built.error << "\n"
                        << testsupport::ReadFile(t("/etc/nginx-temp/builder/reverse.d/0-3.conf"));
  EXPECT_NE(built.text.find("\tlisten 192.0.2.1:443 ssl default_server;\n"
                            "\tlisten 192.0.2.1:80 default_server;\n"),
            std::string::npos)
      << built.text;
}

TEST_F(BlackHoleNginxSerial, ClosesOutsideConnectionsAndLetsTheApplianceIn) {
  t.WriteConf("/etc/nginx/nginx.conf", "include " + t("/etc/nginx/reverse.d") + "/*.conf;\n");
  const auto built = Build(false, Site());
  ASSERT_TRUE(built.ok) << built.error;

  nginx_ = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
           " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx_ + " 2>&1");
  ASSERT_EQ(started, "") << started;

  // From the other namespace: the 403 becomes a closed connection.
  EXPECT_EQ(Curl("-H 'Host: unknown.example' http://192.0.2.1/", true), "000 rc=52");
  EXPECT_EQ(Curl("-H 'Host: unknown.example' https://192.0.2.1/", true), "000 rc=52");
  // The appliance itself gets an answer: nginx's own index page.
  EXPECT_EQ(Curl("--interface 127.0.0.1 -H 'Host: unknown.example' http://192.0.2.1/", false),
            "200 rc=0");
  EXPECT_EQ(Curl("--interface 127.0.0.1 -H 'Host: unknown.example' https://192.0.2.1/", false),
            "200 rc=0");
}

}  // namespace
}  // namespace ConfiguratorSingleBlackHole
