/*
 * Runs the nginx wrapper against a real nginx master under a test root, with the init tools
 * replaced by stubs that log their arguments. A typical test writes a configuration, starts nginx
 * through the wrapper or NginxService, and then checks the served text, the pid and the tool log.
 * The ports 8080 and 1842 are fixed, so the fixture stops a master left by one test before the
 * next begins. The stub status parser is tested on plain text, without the fixture.
 */
#include "control/nginx/nginx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/process.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace nginx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Capture;
using testsupport::ReadFile;

// A server answering on 127.0.0.1:8080 with `text`, and the status page.
std::string Servers(std::string_view text) {
  // The text lands inside a quoted nginx string, so it must hold no double quote or dollar sign.
  // Port 1842 is where StubStatus looks for its page.
  return "  server { listen 127.0.0.1:8080; location / { return 200 \"" + std::string(text) +
         "\"; } }\n"
         "  server { listen 127.0.0.1:1842; location /nginx_status/ { stub_status; } }\n";
}

class NginxWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every init tool the registration may call records instead of acting.
    for (const char* tool : {"update-rc.d", "chkconfig", "systemctl", "systemd-sysv-install",
                             "monit", "zelmar-phpfpm-service", "zelmar-status"}) {
      // Each call appends one line with the tool name and its arguments, such as "update-rc.d -f
      // nginx defaults", which Tools() returns.
      t.Stub(tool, std::string("echo \"") + tool + " $*\" >> " + t("/tools.log") + "\n");
    }
    // Tests begin with the service disabled; one that needs it enabled has to set the flag itself.
    sockets::SET_INFO_INT("EnableNginx", 0);
    fs::create_directories(t("/etc/init.d"));
  }
  void TearDown() override {
    // One test plants a failing nginx stub. It has to go before Stop, which needs the real
    // program.
    fs::remove(t("/stubs/nginx"));
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
  }
  std::string Tools() const { return ReadFile(t("/tools.log")); }
  // The address is put between single quotes for the shell, so it must not contain one. The time
  // limit keeps a hung server from blocking the test.
  std::string Get(const std::string& url) const {
    return Capture("curl -s --max-time 60 '" + url + "'");
  }
  // nginx applies a reload a moment after the signal.
  bool Serves(const std::string& url, const std::string& text) const {
    return testsupport::WaitUntil([&] { return Get(url) == text; });
  }
  // Counts the masters whose command line names this configuration, so another nginx on the
  // machine does not disturb the result.
  static int Masters(const std::string& conf) {
    int n = 0;
    for (int pid : futils::PIDOFPatternALL("nginx: master process")) {
      if (futils::ProcessCommandLine(pid).find(conf) != std::string::npos) ++n;
    }
    return n;
  }

  // As a member it outlives TearDown, so the root still exists while nginx is being stopped.
  nginxtest::NginxRoot t;
};

TEST_F(NginxWrapperTest, StartRefusesAServiceNeitherInstalledNorEnabled) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  EXPECT_FALSE(Start());
  EXPECT_FALSE(fs::exists(t("/etc/init.d/nginx")));
  // InstallService reports progress as its first step, so the missing file shows that it was not
  // entered.
  EXPECT_FALSE(fs::exists(t("/usr/share/zelmar-core/ressources/logs/web/nginx-enable.progress")));
  EXPECT_EQ(Tools(), "");
  EXPECT_EQ(NginxService::GetPID(), 0);
}

TEST_F(NginxWrapperTest, FirstStartOfAnEnabledServiceInstallsItAndRunsOneMaster) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  sockets::SET_INFO_INT("EnableNginx", 1);
  ASSERT_TRUE(Start());
  // Two starts happen here, the background one from InstallService and Start's own, and they must
  // end in a single master.
  EXPECT_EQ(Masters(t("/etc/nginx/nginx.conf")), 1);
  EXPECT_TRUE(Serves("http://127.0.0.1:8080/", "one"));

  const std::string script = ReadFile(t("/etc/init.d/nginx"));
  EXPECT_NE(script.find(t("/stubs/zelmar-phpfpm-service") + " -nginx-start"), std::string::npos)
      << script;
  EXPECT_NE(Tools().find("update-rc.d -f nginx defaults"), std::string::npos) << Tools();
  // This is PHP's serialized form, where each string carries its length: "100" has 3 characters
  // and "{success}" has 9.
  EXPECT_EQ(ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/nginx-enable.progress")),
            "a:2:{s:5:\"POURC\";s:3:\"100\";s:4:\"TEXT\";s:9:\"{success}\";}");
  EXPECT_EQ(sockets::GET_INFO_INT("EnableNginx"), 1);

  // Installed now: a second start changes nothing.
  fs::remove(t("/tools.log"));
  // With the tool log removed just before, an empty log afterwards proves that nothing was
  // registered again.
  EXPECT_TRUE(Start());
  EXPECT_EQ(Masters(t("/etc/nginx/nginx.conf")), 1);
  EXPECT_EQ(Tools(), "");
}

TEST_F(NginxWrapperTest, ServiceDefinitionNamesTheApplianceProgramAndThisRootsMaster) {
  const zelmarunix::ServiceDefinition d = ServiceConfig();
  const std::string program = t("/stubs/zelmar-phpfpm-service");
  EXPECT_EQ(d.StartCmd, program + " -nginx-start");
  EXPECT_EQ(d.DaemonCmd, d.StartCmd);
  EXPECT_EQ(d.StopCmd, program + " -nginx-stop");
  EXPECT_EQ(d.ReloadCmd, program + " -nginx-reload");
  EXPECT_EQ(d.InstallCmd, program + " -nginx-install");
  EXPECT_EQ(d.UninstallCmd, program + " -nginx-uninstall");
  EXPECT_EQ(d.InitPath, "/etc/init.d/nginx");
  EXPECT_EQ(d.PidPath, "/run/nginx.pid");
  EXPECT_EQ(d.AppName, "APP_NGINX");
  EXPECT_EQ(d.EnableKey, "EnableNginx");
  EXPECT_TRUE(d.NoMonit);
  // The root's own path, with its dots escaped like the configuration's.
  EXPECT_EQ(d.ProcessPattern.rfind("nginx.*?-c " + t.path().substr(0, 9), 0), 0u)
      << d.ProcessPattern;
  // The doubled backslash is C++ escaping; the pattern itself holds a single one before "conf".
  EXPECT_NE(d.ProcessPattern.find("/etc/nginx/nginx\\.conf"), std::string::npos);
  EXPECT_EQ(d.ProcessPattern.find("rptr."), std::string::npos) << d.ProcessPattern;
}

TEST_F(NginxWrapperTest, ReloadAppliesTheNewConfigurationToTheSameMaster) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  ASSERT_TRUE(NginxService::Start());
  const int master = NginxService::GetPID();
  ASSERT_TRUE(Serves("http://127.0.0.1:8080/", "one"));

  t.WriteConf("/etc/nginx/nginx.conf", Servers("two"));
  EXPECT_TRUE(Reload());
  EXPECT_TRUE(Serves("http://127.0.0.1:8080/", "two"));
  // An unchanged pid tells a reload from a restart, which would also serve the new text.
  EXPECT_EQ(NginxService::GetPID(), master);
  // Reload quotes the capability for the shell, which strips the quotes, so the log shows it bare.
  EXPECT_NE(ReadFile(t("/stubs.log")).find("setcap cap_net_bind_service=+ep"), std::string::npos);
}

TEST_F(NginxWrapperTest, ReloadWhoseSignalCommandFailsStillSignalsTheMaster) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  ASSERT_TRUE(NginxService::Start());
  ASSERT_TRUE(Serves("http://127.0.0.1:8080/", "one"));
  // From here the nginx program found is a stub that fails.
  t.Stub("nginx", "exit 1\n");
  t.WriteConf("/etc/nginx/nginx.conf", Servers("two"));
  EXPECT_TRUE(Reload());
  EXPECT_TRUE(Serves("http://127.0.0.1:8080/", "two"));
}

TEST_F(NginxWrapperTest, ReloadWithoutAMasterIsAStart) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  EXPECT_FALSE(Reload());  // neither installed nor enabled
  EXPECT_EQ(NginxService::GetPID(), 0);
  // The flag is still 0, but an existing init script is enough for Start to skip both the flag
  // check and the installation.
  testsupport::WriteFile(t("/etc/init.d/nginx"), "#!/bin/sh\n");
  EXPECT_TRUE(Reload());
  EXPECT_TRUE(Serves("http://127.0.0.1:8080/", "one"));
}

TEST_F(NginxWrapperTest, StatusTextOfTheRunningMasterAndLogOwnersOnlyInWatchdogMode) {
  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  ASSERT_TRUE(NginxService::Start());
  const int master = NginxService::GetPID();
  testsupport::WriteFile(t("/etc/init.d/nginx"), "#!/bin/sh\n");
  testsupport::WriteFile(t("/var/log/nginx/modsec_audit.log"), "");
  fs::create_directories(t("/home/zelmar/watchdog/cache"));
  auto owner = [&](const char* p) {
    struct stat st {};
    ::stat(t(p).c_str(), &st);
    return st.st_uid;
  };

  // The flag is 0 throughout this test, yet the text must name the running master's pid. Calling
  // rfind with position 0 makes the comparison match at the very start of the text.
  const std::string text = Status(false);
  EXPECT_EQ(text.rfind("[APP_NGINX]\nservice_name          = APP_NGINX\n", 0), 0u) << text;
  EXPECT_NE(
      text.find("service_cmd           = " + t("/stubs/zelmar-phpfpm-service") + " -nginx-start\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("pid_path              = /run/nginx.pid\n"), std::string::npos);
  EXPECT_NE(text.find("service_disabled      = 0\n"), std::string::npos);
  EXPECT_NE(text.find("master_pid            = " + std::to_string(master) + "\n"),
            std::string::npos)
      << text;
  // User 0 is root and 33 is www-data on Debian systems. The change of owner needs root, so the
  // test has to run as root.
  EXPECT_EQ(owner("/var/log/nginx/modsec_audit.log"), 0u);
  EXPECT_EQ(Tools(), "");

  // Watchdog mode: the logs go to www-data, and a disabled service whose
  // init script exists is uninstalled (once the status cache is stale).
  fs::remove(t("/home/zelmar/watchdog/cache/APP_NGINX.ini"));
  // The return value is ignored, as the effects on the log owners and the tool log are what counts
  // here.
  Status(true);
  EXPECT_EQ(owner("/var/log/nginx/modsec_audit.log"), 33u);
  EXPECT_EQ(owner("/var/log/nginx/error.log"), 33u);
  EXPECT_NE(Tools().find("zelmar-phpfpm-service -nginx-uninstall"), std::string::npos) << Tools();
}

TEST_F(NginxWrapperTest, LiveStatusCountsConnectionsAndRequests) {
  // Before nginx runs, the complete default object is compared as text, which also pins the key
  // order and the "StatsStartAt" spelling.
  EXPECT_EQ(nlohmann::ordered_json(JsonStatus()).dump(),
            R"({"Status":false,"Running":false,"ActiveConnections":0,"ActiveRequests":0,)"
            R"("Uptime":"","Binary":"","Version":"","Major":0,"Minor":0,"Revision":0,)"
            R"("StatsStartAt":0,"ParsedLines":0})");
  EXPECT_EQ(StubStatus().ActiveRequests, 0);

  t.WriteConf("/etc/nginx/nginx.conf", Servers("one"));
  ASSERT_TRUE(NginxService::Start());
  ASSERT_TRUE(Serves("http://127.0.0.1:8080/", "one"));
  const StructNginxStatus s = JsonStatus();
  EXPECT_TRUE(s.Status);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.ActiveConnections, 1);  // the status request itself
  // At least one request went to port 8080 while waiting for "one", and the status request makes
  // two.
  EXPECT_GE(s.ActiveRequests, 2);
  EXPECT_FALSE(s.Uptime.empty());
  // Reading the page is itself a request, so a later reading must be strictly higher.
  EXPECT_GT(StubStatus().ActiveRequests, s.ActiveRequests);
}

// In the first case the trimmed line "10 10 25" yields 25, and the "Reading" line matches nothing.
// The second has no final newline, so it also covers the end of the loop: 4 replaces 3, and "4 5
// 6" replaces "1 2 3", giving 6.
TEST(NginxStubStatus, CountersOfTheStatusPage) {
  struct Case {
    const char* name;
    const char* page;
    std::int64_t connections, requests;
  } cases[] = {
      {"nginx's page",
       "Active connections: 3 \nserver accepts handled requests\n 10 10 25 \n"
       "Reading: 0 Writing: 1 Waiting: 2 \n",
       3, 25},
      {"later line wins", "Active connections: 3\nActive connections: 4\n1 2 3\n4 5 6", 4, 6},
      {"nothing", "<html>busy</html>", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    const StructNginxStatus s = ParseStubStatus(c.page);
    EXPECT_EQ(s.ActiveConnections, c.connections) << c.name;
    EXPECT_EQ(s.ActiveRequests, c.requests) << c.name;
  }
}

TEST_F(NginxWrapperTest, RetiredLetsencryptServiceIsRemoved) {
  // Without the old init script the call must do nothing, so the tool log stays empty.
  RemoveOldServices();
  EXPECT_EQ(Tools(), "");

  // The script logs its own argument, which lets the test see that it was called with "stop"
  // before being deleted.
  testsupport::WriteFile(t("/etc/init.d/nginx-letsencrypt"),
                         "#!/bin/sh\necho \"letsencrypt $*\" >> " + t("/tools.log") + "\n");
  ::chmod(t("/etc/init.d/nginx-letsencrypt").c_str(), 0755);
  for (const char* f : {"/usr/share/zelmar-core/bin/zelmar-letsencrypt",
                        "/usr/share/zelmar-core/exec.nginx-letsencrypt.php"}) {
    testsupport::WriteFile(t(f), "x");
  }
  // The child runs sleep under the name "letsencrypt-http", so the process search in
  // RemoveOldServices finds it by its command line.
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::execl("/bin/sleep", "letsencrypt-http", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec succeeds, the child still shows the test program's command line, and the search
  // could miss it.
  testsupport::WaitUntil(
      [&] { return futils::ProcessCommandLine(helper).find("letsencrypt-http") == 0; });

  RemoveOldServices();
  EXPECT_FALSE(fs::exists(t("/etc/init.d/nginx-letsencrypt")));
  EXPECT_FALSE(fs::exists(t("/usr/share/zelmar-core/bin/zelmar-letsencrypt")));
  EXPECT_FALSE(fs::exists(t("/usr/share/zelmar-core/exec.nginx-letsencrypt.php")));
  const std::string tools = Tools();
  EXPECT_NE(tools.find("letsencrypt stop"), std::string::npos) << tools;
  EXPECT_NE(tools.find("update-rc.d -f nginx-letsencrypt remove"), std::string::npos) << tools;
  EXPECT_NE(tools.find("zelmar-status restart --force"), std::string::npos) << tools;
  int status = 0;
  // Collects the child, which would otherwise remain as a zombie.
  EXPECT_EQ(::waitpid(helper, &status, 0), helper);
  // Death by signal separates a kill from sleep ending by itself and from the exit code 127 of a
  // failed exec.
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace nginx
