// The road of one WAF audit report, end to end: the real nginx with
// Debian's ModSecurity module and core rule set, under the global WAF
// configuration and site 7's own WAF files as a site build writes them,
// writes a report and its index line; a private rsyslogd
// loading the generated feed forwards the line to the listener's socket;
// the audit road queues it and a report worker stores the event in
// PostgreSQL. Run in UTC and in a zone west of UTC.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "integration/debiancrs.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/errorlines.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Configs/Configs.h"
#include "sites/nginxsites/tables.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/apostgres/apostgres.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/Rsyslogs/Rsyslogs.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WaitUntil;

constexpr int kAuditPort = 18777;
constexpr std::int64_t kSite = 7;

// Regular files below a directory; 0 when it does not exist.
int FilesBelow(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// A program in the background, ended with SIGTERM and reaped.
struct Spawned {
  pid_t pid = -1;
  explicit Spawned(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Spawned() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

class WafAuditRoad : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Before anything reads the clock's zone; nginx keeps TZ for its workers.
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so") ||
        !fs::is_directory("/usr/share/modsecurity-crs/rules") ||
        !fs::exists("/usr/sbin/rsyslogd")) {
      GTEST_FAIL() << "needs libnginx-mod-http-modsecurity, modsecurity-crs and rsyslog";
    }
    ASSERT_TRUE(testsupport::RequirePostgres());
    // The suite's PostgreSQL where the pool and the server check look under
    // this root.
    fs::create_directories(t("/run"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 t("/run/ZelmarStats"));
    fs::create_directories(t("/home"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 t("/home/ZelmarStatsDB"));
    for (const char* dir :
         {"/home/zelmar/SQLITE", "/etc/rsyslog.d", "/var/spool/rsyslog", "/www"}) {
      fs::create_directories(t(dir));
    }
    testsupport::PlaceDebianCrs(t("/etc/nginx/owasp-modsecurity-crs"));
    testsupport::WriteFile(t("/www/index.html"), "ok\n");
    ASSERT_TRUE(rplog::Setup(false));
    sockets::SET_INFO_INT("EnableNginx", 1);
    sockets::SET_INFO_INT("NginxHTTPModSecurity", 1);
    sockets::SET_INFO_INT("EnableModSecurityIngix", 1);
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder,MaintenanceSite) "
        "VALUES (?,'waf','waf.test',1,2,0,0)",
        kSite));
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,'EnableModSecurity','1')",
        kSite));
    PrepareDatabase::Run();
    GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
    GlobalConfigs::StatusServerWafActive.Set(&ConfiguratorModSecurity::Status);
    SyslogUnix::RegisterErrorLineHooks();
  }
  void TearDown() override {
    SyslogUnix::Stop();
    if (listener_.joinable()) listener_.join();
    GlobalConfigs::ModSecurityBuild.Reset();
    GlobalConfigs::StatusServerWafActive.Reset();
    dbpool::CloseAll();
  }

  std::string Log() {
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }

  nginxtest::NginxRoot t;
  std::thread listener_;
};

TEST_P(WafAuditRoad, AttackBecomesOneStoredEventAndAReputationHit) {
  // The global WAF files as the daemon writes them, in a configuration of
  // one site. The site's server lines and its own WAF files come from the
  // writers a site build calls: the core rule set's policy (HTTP versions,
  // thresholds, initialisation) is set only there, so a server without them
  // would report every request.
  ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  NginxStructs::NginxSingleMainConf site;
  site.ID = kSite;
  site = Configs::Single(std::move(site));
  site.BasePath = futils::Root(nginxsites::kLiveTree);
  ASSERT_EQ(site.EnableModSecurity, 1);
  const auto in_config = ConfiguratorModSecurity::InConfig(site);
  const std::string& waf_lines = in_config.text;
  const auto waf = ConfiguratorModSecurity::BySite(false, site);
  nginxsites::WriteSideFiles(site.BasePath, in_config.side_files);
  nginxsites::WriteSideFiles(site.BasePath, waf.side_files);
  ASSERT_NE(waf.text.find("ModSecurity is Active"), std::string::npos);
  fs::create_directories(ModSecurityParser::AuditDir());
  const std::string conf = t("/etc/nginx/waf-road.conf");
  const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  testsupport::WriteFile(
      conf, user + t.Conf("  include " + t("/etc/nginx/conf.d/modsecurity.conf") +
                          ";\n  server {\n    listen 127.0.0.1:" + std::to_string(kAuditPort) +
                          ";\n    server_name waf.test;\n" + waf_lines + "    root " + t("/www") +
                          ";\n  }\n"));

  // The feed, with the listener ready before rsyslogd sends.
  listener_ = std::thread([] { SyslogUnix::Start(); });
  ASSERT_TRUE(WaitUntil([] { return SyslogUnix::Listening(); })) << Log();
  const std::string feed = Rsyslogs::ModSecurityRsyslogText();
  ASSERT_FALSE(feed.empty());
  testsupport::WriteFile(t(std::string(Rsyslogs::kConfPath)), feed);
  const std::string audit_log = t(std::string(Rsyslogs::kAuditLog));
  testsupport::WriteFile(audit_log, "");
  const std::string main = t("/etc/rsyslog-test.conf");
  testsupport::WriteFile(main,
                         "module(load=\"imfile\")\nmodule(load=\"omuxsock\")\n"
                         "$WorkDirectory " +
                             t("/var/spool/rsyslog") +
                             "\n"
                             "include(file=\"" +
                             t(std::string(Rsyslogs::kConfPath)) + "\")\n");
  Spawned rsyslogd({"/usr/sbin/rsyslogd", "-n", "-f", main, "-i", t("/run/rsyslogd-test.pid")});
  ASSERT_GT(rsyslogd.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(t("/run/rsyslogd-test.pid")); }));

  const std::string nginx =
      "/usr/sbin/nginx -c " + conf + " -p " + t.path() + "/ -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = testsupport::Capture(nginx + " 2>&1");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(t("/run/nginx.pid")); })) << started;
  struct Stop {
    std::string cmd;
    ~Stop() { testsupport::Capture(cmd); }
  } stop{nginx + " -s stop"};

  // One attack, on a path of its own: the stored URL (host, port and path)
  // finds this test's row among the suite's. The engine only detects (the
  // default action): nginx answers and the report is written all the same.
  const std::string marker = "road" + std::to_string(::getpid());
  testsupport::WriteFile(t("/www/" + marker + "/index.html"), "ok\n");
  const std::string agent = "curl-road/" + std::to_string(::getpid());
  // An ordinary request first: it matches nothing, so no report and no row.
  EXPECT_EQ(testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -A '" + agent +
                                 "' -H 'Host: waf.test' 'http://127.0.0.1:" +
                                 std::to_string(kAuditPort) + "/" + marker + "/?q=hello'"),
            "200");
  EXPECT_EQ(
      testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -A '" + agent +
                           "' -H 'Host: waf.test' 'http://127.0.0.1:" + std::to_string(kAuditPort) +
                           "/" + marker + "/?q=<script>alert(1)</script>'"),
      "200");

  auto pg = apostgres::SQLConnect();
  ASSERT_TRUE(pg) << pg.error().text();
  pgpool::Rows rows;
  std::string last_error;
  ASSERT_TRUE(WaitUntil([&] {
    auto got = (*pg)->Query(
        "SELECT ruleid, serviceid, host(ipaddr), reportid FROM modsecurity_audit "
        "WHERE mainurl LIKE $1",
        "%" + marker + "%");
    if (!got) {
      last_error = got.error().text();
      return false;
    }
    rows = *got;
    return !rows.empty();
  })) << last_error
      << "\n"
      << SyslogUnix::DiagnosticsJSON(SyslogUnix::Diagnostics());
  ASSERT_EQ(rows.size(), 1u);
  const std::int64_t rule = rows.Int64(0, 0);
  // The first rule that matched: one of the rule set's XSS rules.
  EXPECT_GE(rule, 941000);
  EXPECT_LT(rule, 942000);
  EXPECT_EQ(rows.Int64(0, 1), kSite);
  EXPECT_EQ(rows.Text(0, 2), "127.0.0.1");
  auto reports =
      (*pg)->Query("SELECT count(*) FROM modsecurity_reports WHERE id=$1", rows.Int64(0, 3));
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->Int64(0, 0), 1);

  ASSERT_TRUE(WaitUntil([] { return SyslogUnix::Diagnostics().modsec_processed == 1; }));
  const auto diag = nlohmann::json::parse(SyslogUnix::DiagnosticsJSON(SyslogUnix::Diagnostics()));
  EXPECT_EQ(diag["modsec_processed"], 1);
  EXPECT_EQ(diag["dropped_modsec"], 0);
  EXPECT_EQ(FilesBelow(ModSecurityParser::AuditDir()), 0);
  EXPECT_EQ(FilesBelow(ModSecurityParser::JsonDir()), 0);
  EXPECT_EQ(FilesBelow(ModSecurityParser::CopyDir()), 0);

  VerdictIP::bufferAdd hit;
  bool found = false;
  while (VerdictIP::BufferQueue().TryPop(hit)) {
    if (hit.Report == 1) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(hit.IP, "127.0.0.1");
  EXPECT_EQ(hit.Category, "WAF-" + std::to_string(rule));
  EXPECT_EQ(hit.UserAgent, agent);
}

INSTANTIATE_TEST_SUITE_P(Zones, WafAuditRoad, ::testing::Values("UTC", "America/New_York"),
                         [](const auto& info) {
                           return std::string(info.param[0] == 'U' ? "UTC" : "NewYork");
                         });

}  // namespace
