// A fresh machine with the WAF on and no update server: the daemon's start
// places the installed rule set, and a site built through the REST socket
// refuses an attack with no other step.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::WaitUntil;

constexpr int kSitePort = 18095;
constexpr int kBackendPort = 18096;

class WafFreshRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory("/usr/share/modsecurity-crs/rules")) {
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity and modsecurity-crs";
    }
    testsupport::StubHostPrograms(root_);
    // What scripts/run.sh makes of a new root.
    for (const char* dir :
         {"/etc/rsyslog.d", "/home/zelmar/SQLITE", "/run/nginx", "/var/log/nginx"}) {
      fs::create_directories(root_(dir));
    }
    const std::string settings = root_("/etc/zelmar-core/settings/Daemons/");
    fs::create_directories(settings);
    for (const auto& [key, value] :
         {std::pair{"EnableNginx", "1"}, std::pair{"NginxHTTPModSecurity", "1"},
          std::pair{"EnableModSecurityIngix", "1"},
          std::pair{"ModSecurityAction", "auditlog,deny,status:405"}}) {
      testsupport::WriteFile(settings + key, value);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The nginx the daemon started, by the pid it wrote.
    const int nginx = std::atoi(testsupport::ReadFile(root_("/run/nginx.pid")).c_str());
    if (nginx <= 0) return;
    // Workers outlive a master that is gone: whatever is left of its session
    // once it has quit is killed, so a failed run leaves no nginx behind.
    nginxtest::SessionSweep sweep(nginx);
    ::kill(nginx, SIGQUIT);
    testsupport::WaitUntil([&] { return ::kill(nginx, 0) != 0; }, std::chrono::seconds(10));
  }
  std::string Rest(const std::string& path) const {
    return Capture("curl -s --max-time 600 --unix-socket " + root_("/run/reverse-proxy.sock") +
                   " http://localhost" + path);
  }
  std::string Status(const std::string& target) const {
    return Capture(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: fresh.test' "
        "-A 'Mozilla/5.0' -H 'Accept: text/html' 'http://127.0.0.1:" +
        std::to_string(kSitePort) + target + "'");
  }
  std::string Log() const { return testsupport::ReadFile(root_("/var/log/reverse-proxy.log")); }

  testsupport::TempRoot root_;
  pid_t pid_ = -1;
};

TEST_F(WafFreshRoot, StartPlacesTheInstalledRuleSetAndASiteRefusesAnAttack) {
  testsupport::AnswerServer backend(kBackendPort, 200, "backend\n");
  ASSERT_TRUE(backend.ok());
  const std::string exe = RP_BINARY_DIR "/reverse-proxy";
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_("/run/reverse-proxy.sock")); }));
  // A whole start-up pass (the site tables exist afterwards), at once: its
  // builds run while the placement builds, which waits for them and keeps
  // the placed set.
  Rest("/reload");
  const std::string progress =
      root_("/usr/share/zelmar-core/ressources/logs/web/modsecurity-download.progress");
  ASSERT_TRUE(WaitUntil([&] {
    return testsupport::ReadFile(progress).find("\"POURC\";s:3:\"1") != std::string::npos;
  })) << testsupport::ReadFile(progress)
      << Log();
  EXPECT_NE(testsupport::ReadFile(progress).find("\"POURC\";s:3:\"100\""), std::string::npos)
      << testsupport::ReadFile(progress) << Log();
  EXPECT_EQ(
      testsupport::ReadFile(root_("/etc/zelmar-core/settings/Daemons/ModSecurityPatternVersion")),
      "OWASP_CRS/3.3.4");

  const std::string crs = root_("/etc/nginx/owasp-modsecurity-crs");
  for (const auto& e : fs::directory_iterator("/usr/share/modsecurity-crs/rules")) {
    EXPECT_TRUE(fs::exists(crs + "/" + e.path().filename().string())) << e.path();
  }

  // Site 1 may be the default site the start-up check adds. One transaction,
  // as the start-up pass may still be reading: it must not see the site
  // without its settings and keep that in its settings cache.
  const std::string db = root_("/home/zelmar/SQLITE/nginx.db");
  const std::string sql =
      "BEGIN;"
      "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
      "(100,'fresh',2,1,'fresh.test');"
      "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (100,'127.0.0.1'," +
      std::to_string(kBackendPort) +
      ",0,1);"
      "INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (100,'lo'," +
      std::to_string(kSitePort) +
      ",'','fresh');"
      "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES "
      "(100,'EnableModSecurity','1');"
      "COMMIT;";
  const std::string inserted =
      Capture("sqlite3 -cmd '.timeout 10000' " + db + " \"" + sql + "\" 2>&1; echo rc=$?");
  ASSERT_NE(inserted.find("rc=0"), std::string::npos) << inserted;
  const std::string built = Rest("/reverse-proxy/single/100");
  ASSERT_NE(built.find("\"Status\": true"), std::string::npos) << built << Log();

  std::string last;
  ASSERT_TRUE(WaitUntil([&] { return (last = Status("/?q=hello")) == "200"; })) << last << Log();
  EXPECT_EQ(Status("/item?id=1%27%20UNION%20SELECT%20password%20FROM%20users--"), "405");
}

}  // namespace
