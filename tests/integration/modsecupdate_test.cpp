// The core rule set's update against a loopback HTTPS update server
// (`openssl s_server -WWW`) whose certificate a test CA signs, with archives
// made from Debian's CRS 3.3.4: a good archive is installed and loaded by the
// running nginx; a corrupted or refused one leaves the CRS directory byte
// for byte as it was and the installed index untouched.
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/staging.h"
#include "core/futils/files.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/sockets/settings.h"
#include "integration/wafnginx.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/inturn.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kInstalledIndex = "installed-index";

class ModSecUpdateTest : public wafnginxtest::WafNginxTest {
 protected:
  void SetUp() override {
    WafNginxTest::SetUp();
    if (HasFatalFailure()) return;
    MakeCertificates();
    // The installed rule set is an older release.
    const std::string init = Crs() + "/REQUEST-901-INITIALIZATION.conf";
    std::string text = ReadFile(init);
    const std::size_t at = text.find("OWASP_CRS/3.3.4");
    ASSERT_NE(at, std::string::npos);
    WriteFile(init, text.replace(at, 15, "OWASP_CRS/3.3.2"));
    sockets::SET_INFO_STR("ModSecurityPatternVersion", "OWASP_CRS/3.3.2");
    sockets::SET_INFO_STR("ModSecurityPattern", kInstalledIndex);
    sockets::SET_INFO_INT("ZelmarRepoSSL", 1);
    ::setenv("REVERSE_PROXY_CA_FILE", t("/pki/ca.pem").c_str(), 1);
    syslog_ = std::make_unique<testsupport::SyslogCatcher>(t.path());
  }
  void TearDown() override {
    if (server_pid_ > 0) ::kill(server_pid_, SIGTERM);
    syslog_.reset();
    ::unsetenv("REVERSE_PROXY_CA_FILE");
    WafNginxTest::TearDown();
  }

  // A test CA, a server certificate it signs, and one it does not.
  void MakeCertificates() {
    const std::string pki = t("/pki");
    fs::create_directories(pki);
    const std::string out = Capture(
        "(cd " + pki +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Update Test CA'"
        " -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout signed.key"
        " -out signed.csr"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in signed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.ext -out signed.pem"
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout outside.key -out outside.pem"
        ") >/dev/null 2>&1; echo rc=$?");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  }

  // An archive of Debian's rule set as the maker ships it: the rule and
  // data files and the two exclusion files, flat. `broken` adds a rule
  // nginx's ModSecurity refuses.
  std::string MakeArchive(const std::string& name, bool broken) {
    const std::string dir = t("/archive-" + name);
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(wafnginxtest::kDebianRules)) {
      fs::copy(e.path(), dir + "/" + e.path().filename().string());
    }
    for (const char* f : {"REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf",
                          "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf"}) {
      fs::copy(std::string(wafnginxtest::kDebianCrs) + "/" + f, dir + "/" + f);
    }
    if (broken) {
      std::ofstream(dir + "/REQUEST-941-APPLICATION-ATTACK-XSS.conf", std::ios::app)
          << "SecRule ARGS \"@rx x\" \"id:9410001,phase:2,no_such_action\"\n";
    }
    const std::string archive = t("/" + name + ".tar.gz");
    const std::string out =
        Capture("cd " + dir + " && tar -czf " + archive + " * 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    return archive;
  }

  // Publishes the archive under the server's fixed paths with an index of
  // `zdate` and `md5`.
  void Publish(const std::string& archive, const std::string& zdate, const std::string& md5) {
    const std::string dir = t("/www/rorov4");
    fs::create_directories(dir);
    fs::copy_file(archive, dir + "/modsecurity.tar.gz", fs::copy_options::overwrite_existing);
    WriteFile(dir + "/modsecurity.txt",
              futils::SerializeB64Encode({{"zDate", zdate}, {"md5", md5}, {"zVersion", "3.3.4"}}));
  }

  // The HTTPS server on a free loopback port with the certificate `cert`
  // (signed or outside); sets the HTTPS base address setting.
  void Serve(const std::string& cert) {
    const std::string port =
        Launch("openssl s_server -WWW -accept 127.0.0.1:0 -cert " + t("/pki/" + cert + ".pem") +
                   " -key " + t("/pki/" + cert + ".key"),
               "ACCEPT 127.0.0.1:", "\n");
    sockets::SET_INFO_STR("ModSecurityUpdateBaseURLSSL", "https://127.0.0.1:" + port + "/");
  }
  // A plain HTTP server; sets the plain base address setting.
  void ServePlain() {
    const std::string port = Launch("python3 -u -m http.server --bind 127.0.0.1 0",
                                    "Serving HTTP on 127.0.0.1 port ", " ");
    sockets::SET_INFO_STR("ModSecurityUpdateBaseURL", "http://127.0.0.1:" + port);
  }
  // Starts `command` in the published directory and returns the port it
  // prints between `before` and `after`.
  std::string Launch(const std::string& command, const std::string& before,
                     const std::string& after) {
    const std::string log = t("/www.log");
    const std::string pid =
        Capture("cd " + t("/www") + " && { " + command + " > " + log + " 2>&1 & echo $!; }");
    server_pid_ = std::atoi(pid.c_str());
    EXPECT_GT(server_pid_, 0) << pid;
    std::string port;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      const std::string text = ReadFile(log);
      const std::size_t at = text.find(before);
      if (at == std::string::npos) return false;
      const std::size_t from = at + before.size();
      const std::size_t end = text.find(after, from);
      if (end == std::string::npos) return false;
      port = text.substr(from, end - from);
      return true;
    })) << ReadFile(log);
    return port;
  }

  // The syslog lines sent under "modsecurity-update" (and "nginx").
  std::string Syslog() {
    std::string all;
    for (const std::string& line : syslog_->Lines()) all += line + "\n";
    return all;
  }

  std::string UpdateProgress() { return Progress("modsecurity-download.progress"); }

  static std::string Expected(int percent, const std::string& text) {
    return futils::PhpEncode(
        futils::PhpValue::Map{{"POURC", std::to_string(percent)}, {"TEXT", text}});
  }

  int server_pid_ = 0;
  std::unique_ptr<testsupport::SyslogCatcher> syslog_;
};

TEST_F(ModSecUpdateTest, GoodArchiveIsInstalledAndLoaded) {
  const std::string archive = MakeArchive("good", false);
  Publish(archive, "20261201", futils::MD5File(archive));
  Serve("signed");
  const int pid = NginxService::GetPID();
  ASSERT_GT(pid, 0);
  // A second run started while the first one tests the new rules returns
  // at once.
  std::string during;
  NginxService::BuildMainConfigInTurn.Set([&](bool staging, std::chrono::milliseconds wait) {
    during = Syslog();
    std::thread([] { ModSecUpdate::Update(true); }).join();
    return GlobalConfigs::BuildInTurn(staging, wait);
  });

  ModSecUpdate::Update(true);
  GlobalConfigs::RegisterHooks();

  EXPECT_EQ(UpdateProgress(), R"(a:2:{s:5:"POURC";s:3:"100";s:4:"TEXT";s:9:"{success}";})")
      << Log();
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.4");
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPattern"),
            ReadFile(t("/www/rorov4/modsecurity.txt")));
  EXPECT_GT(futils::StrToInt(sockets::GET_INFO_STR("ModSecurityPatternCount")), 100);
  EXPECT_EQ(ReadFile(Crs() + "/REQUEST-941-APPLICATION-ATTACK-XSS.conf"),
            ReadFile(std::string(wafnginxtest::kDebianRules) +
                     "/REQUEST-941-APPLICATION-ATTACK-XSS.conf"));
  // The live tree still passes and the same master runs it.
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos);
  EXPECT_EQ(NginxService::GetPID(), pid);
  EXPECT_NE(Log().find("a rule-set update is already running"), std::string::npos);
  // Success is told only after the staging test.
  EXPECT_EQ(during.find("[SUCCESS]"), std::string::npos) << during;
  const std::string told = Syslog();
  EXPECT_NE(told.find("Update Web application Firewall rules vOWASP_CRS/3.3.4"), std::string::npos)
      << told;
  EXPECT_NE(told.find("Reloading Reverse-proxy after updating Web application Firewall patterns"),
            std::string::npos)
      << told;

  // The same release again: nothing to do.
  ModSecUpdate::Update(true);
  EXPECT_EQ(UpdateProgress(), Expected(100, "{downloading} {nothing_to_do} {success}"));
}

// Failures after the download: the CRS directory and the installed index
// stay as they were.
TEST_F(ModSecUpdateTest, RefusedArchiveLeavesTheRuleSetAsItWas) {
  struct Case {
    const char* name;
    bool broken;
    bool wrong_md5;
    const char* progress;
  };
  const Case cases[] = {
      {"wrong md5", false, true, "{downloading} {failed} {corrupted}"},
      {"rule nginx refuses", true, false, "{reconfigure} {failed}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = MakeArchive(c.broken ? "broken" : "good", c.broken);
    const std::string md5 = futils::MD5File(archive);
    Publish(archive, "20261201", c.wrong_md5 ? std::string(md5.rbegin(), md5.rend()) : md5);
    if (server_pid_ == 0) Serve("signed");
    const auto before = wafnginxtest::Files(Crs());
    ASSERT_FALSE(before.empty());

    ModSecUpdate::Update(true);

    EXPECT_EQ(UpdateProgress(), Expected(110, c.progress)) << Log();
    EXPECT_TRUE(wafnginxtest::Files(Crs()) == before);
    EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPattern"), kInstalledIndex);
    EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.2");
    EXPECT_EQ(Syslog().find("[SUCCESS]"), std::string::npos) << Syslog();
  }
}

TEST_F(ModSecUpdateTest, ServerCertificateOutsideTheCaIsRefused) {
  const std::string archive = MakeArchive("good", false);
  Publish(archive, "20261201", futils::MD5File(archive));
  Serve("outside");
  const auto before = wafnginxtest::Files(Crs());

  ModSecUpdate::Update(true);

  EXPECT_EQ(UpdateProgress(), Expected(110, "{update} {failed}")) << Log();
  EXPECT_TRUE(wafnginxtest::Files(Crs()) == before);
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPattern"), kInstalledIndex);
}

// Plain HTTP still works when the secure switch is off, with a warning.
TEST_F(ModSecUpdateTest, PlainHttpServerWorksWithAWarning) {
  const std::string archive = MakeArchive("good", false);
  Publish(archive, "20261201", futils::MD5File(archive));
  ServePlain();
  sockets::SET_INFO_INT("ZelmarRepoSSL", 0);

  ModSecUpdate::Update(false);

  EXPECT_EQ(UpdateProgress(), Expected(100, "{success}")) << Log();
  const std::string told = Syslog();
  EXPECT_NE(told.find("[WARNING]:"), std::string::npos) << told;
  EXPECT_NE(told.find("plain HTTP"), std::string::npos) << told;
}

// Without an update server the installed package is the source: placed as
// a downloaded set over another release (the older release's own rule files
// go), loaded by the running nginx, and left alone once it is in place.
TEST_F(ModSecUpdateTest, InstalledPackageReplacesAnotherRelease) {
  testsupport::WriteFile(Crs() + "/REQUEST-935-OLDER-RELEASE.conf",
                         "SecRule ARGS \"@rx older\" \"id:935100,phase:2,pass,nolog\"\n");
  // The package needs no Internet access.
  sockets::SET_INFO_INT("NoInternetAccess", 1);
  const int pid = NginxService::GetPID();
  ASSERT_GT(pid, 0);

  ModSecUpdate::PlaceInstalled();

  EXPECT_EQ(UpdateProgress(), Expected(100, "{success}")) << Log();
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.4");
  EXPECT_GT(futils::StrToInt(sockets::GET_INFO_STR("ModSecurityPatternCount")), 100);
  // A server set later installs its own set whatever its stamp.
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPattern"), "");
  EXPECT_FALSE(fs::exists(Crs() + "/REQUEST-935-OLDER-RELEASE.conf"));
  for (const auto& e : fs::directory_iterator(wafnginxtest::kDebianRules)) {
    EXPECT_EQ(ReadFile(Crs() + "/" + e.path().filename().string()), ReadFile(e.path().string()))
        << e.path();
  }
  EXPECT_EQ(ReadFile(Crs() + "/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf"),
            ReadFile(std::string(wafnginxtest::kDebianCrs) +
                     "/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf"));
  // The live loader names the placed files, and the same master runs them.
  const std::string loader = ReadFile(t("/etc/nginx/modsecurities/loader.conf"));
  EXPECT_NE(loader.find("/REQUEST-922-MULTIPART-ATTACK.conf\n"), std::string::npos) << loader;
  EXPECT_EQ(loader.find("REQUEST-935-OLDER-RELEASE"), std::string::npos) << loader;
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos);
  EXPECT_EQ(NginxService::GetPID(), pid);
  EXPECT_NE(Syslog().find("Update Web application Firewall rules vOWASP_CRS/3.3.4"),
            std::string::npos)
      << Syslog();

  // In place: the start-up step stays quiet, a run has nothing to do.
  fs::remove(t("/usr/share/zelmar-core/ressources/logs/web/modsecurity-download.progress"));
  ModSecUpdate::PlaceInstalled();
  EXPECT_EQ(UpdateProgress(), "");
  ModSecUpdate::Update(true);
  EXPECT_EQ(UpdateProgress(), Expected(100, "{downloading} {nothing_to_do} {success}"));
  EXPECT_NE(Syslog().find("No new update"), std::string::npos);
}

// The package's set failing the staging test leaves the rule set and the
// settings as they were.
TEST_F(ModSecUpdateTest, InstalledPackageRefusedByTheTestIsRolledBack) {
  const auto before = wafnginxtest::Files(Crs());
  NginxService::BuildMainConfigInTurn.Set(
      [](bool, std::chrono::milliseconds) { return NginxService::MainBuild::kFailed; });
  ModSecUpdate::Update(false);
  GlobalConfigs::RegisterHooks();

  EXPECT_EQ(UpdateProgress(), Expected(110, "{reconfigure} {failed}")) << Log();
  EXPECT_TRUE(wafnginxtest::Files(Crs()) == before);
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.2");
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPattern"), kInstalledIndex);
}

// A site's build running when the placement builds: the placement waits
// for its end and then passes, where a busy builder once counted as a
// refused rule set and put the older release back.
TEST_F(ModSecUpdateTest, InstalledPackageWaitsForARunningBuild) {
  sockets::SET_INFO_INT("NoInternetAccess", 1);
  // The other build takes its turn, then waits for the staging tree.
  std::unique_lock staging(nginxtools::StagingLock());
  bool other = false;
  std::thread site([&] { other = GlobalConfigs::Build(true); });
  ASSERT_TRUE(testsupport::WaitUntil([] { return GlobalConfigs::Building(true); }));
  std::thread placement([] { ModSecUpdate::PlaceInstalled(); });
  const bool met = testsupport::WaitUntil([&] {
    return Log().find("BuildConfigurationTrue is true") != std::string::npos ||
           UpdateProgress().find("\"110\"") != std::string::npos;
  });
  EXPECT_EQ(UpdateProgress().find("\"110\""), std::string::npos) << UpdateProgress() << Log();
  staging.unlock();
  site.join();
  placement.join();
  ASSERT_TRUE(met) << Log();
  EXPECT_TRUE(other) << Log();

  EXPECT_EQ(UpdateProgress(), Expected(100, "{success}")) << Log();
  EXPECT_EQ(sockets::GET_INFO_STR("ModSecurityPatternVersion"), "OWASP_CRS/3.3.4");
  for (const auto& e : fs::directory_iterator(wafnginxtest::kDebianRules)) {
    EXPECT_EQ(ReadFile(Crs() + "/" + e.path().filename().string()), ReadFile(e.path().string()))
        << e.path();
  }
  const std::string loader = ReadFile(t("/etc/nginx/modsecurities/loader.conf"));
  EXPECT_NE(loader.find("/REQUEST-922-MULTIPART-ATTACK.conf\n"), std::string::npos) << loader;
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos);
}

}  // namespace
