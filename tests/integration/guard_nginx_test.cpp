// The reputation and fingerprint checks run by the real nginx: a fake
// reputation service on 127.0.0.1:9503, a stub of the daemon's socket
// answering "/botnet-detector", the datagram socket the check logs to, a
// loopback backend, and curl as the visitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "control/nginxtools/staging.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"
#include "features/nginx/FingerPrinting/FingerPrinting.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/dbpool/dbpool.h"
#include "support/sections.h"
#include "support/support.h"

namespace {

using testsupport::Capture;
using testsupport::ReadFile;

// Puts generated per-site Lua checks in front of a stub backend, starts a real nginx on them and
// judges them by what curl receives. SetUp builds the main configuration in a temporary root; a
// test then writes its server files, calls Start, and only afterwards sends requests, since nginx
// reads the files when it starts. Stub services record the requests they get, so a test can also
// tell whether a check asked, asked again or used its cache. The fixture's root ties these steps
// together: configuration, logs, pid file and sockets all lie under it.
constexpr int kBackendPort = 18651;
constexpr int kServicePort = 9503;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class GuardNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    ::chmod(t.path().c_str(), 0755);  // nginx's workers walk down to the scripts
    sockets::SET_INFO_INT("EnableNginx", 1);
    GlobalConfigs::RegisterHooks();
    testsupport::PlaceRestyArchive(t.path());
    ASSERT_TRUE(GlobalConfigs::Build(false));
  }
  void TearDown() override {
    // The pid is used only above 1: kill with 0 would signal the test's own process group, and
    // with -1 every process it may reach. SIGQUIT lets nginx finish open requests before it ends.
    const std::int64_t pid = futils::StrToInt64(ReadFile(t("/run/nginx.pid")));
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
    // The hook and the connection pool are not fixture members, so without these two calls they
    // would outlive the test, while the next test gets a root of its own.
    NginxService::BuildMainConfig.Reset();
    dbpool::CloseAll();
  }

  // Sets only what every check needs; the other fields keep their defaults, so a test turns on
  // just the feature it names. BasePath is the live tree, which the staging test replaces.
  NginxStructs::NginxSingleMainConf Site(std::int64_t id) const {
    NginxStructs::NginxSingleMainConf site;
    site.ID = id;
    site.Type = 2;
    site.BasePath = t("/etc/nginx");
    return site;
  }

  // A server on 127.0.0.1:`port` with `server_level` and location / to the
  // backend.
  void AddServer(std::int64_t id, int port, const std::string& server_level) const {
    // The feature's text stands at server level, so location / inherits it. The log level is info
    // so that messages of the checks reach the file that the tests read.
    testsupport::WriteFile(
        t("/etc/nginx/reverse.d/0-" + std::to_string(id) + ".conf"),
        "server {\n\tlisten 127.0.0.1:" + std::to_string(port) + ";\n\terror_log " +
            t("/var/log/nginx/guard.error.log") + " info;\n" + server_level +
            "\n\tlocation / {\n\t\tproxy_pass http://127.0.0.1:" + std::to_string(kBackendPort) +
            ";\n\t}\n}\n");
  }

  // The sections' texts are Lua: as the site writer does for such a site,
  // Lua is loaded into the tree that SetUp built without it.
  void Start() const {
    ASSERT_TRUE(GlobalConfigs::LoadLua(false));
    // nginx goes to the background by itself, which lets Capture return. Its error output is
    // captured too, so even a warning at startup fails the comparison with the empty string.
    const std::string out =
        Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                t("/etc/nginx/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";' 2>&1");
    ASSERT_EQ(out, "") << out;
  }

  // Status line code, headers and body.
  static std::string Get(int port, const std::string& path, const std::string& args = "") {
    // The extra arguments go into the shell line unquoted, so one string can hold several curl
    // options. The URL is quoted, which keeps characters such as ? and & away from the shell.
    return Capture("curl -s -i --max-time 30 " + args + " " +
                   futils::ShellQuote("http://127.0.0.1:" + std::to_string(port) + path) + " 2>&1");
  }
  static std::string Code(int port, const std::string& path, const std::string& args = "") {
    // Prints the three-digit status alone; curl writes 000 when no reply came.
    return Capture("curl -s -o /dev/null -w '%{http_code}' --max-time 30 " + args + " " +
                   futils::ShellQuote("http://127.0.0.1:" + std::to_string(port) + path));
  }

  nginxtest::NginxRoot t;
  // Constructed with the fixture, thus before SetUp, so the upstream of location / is there before
  // nginx starts.
  testsupport::StubHttpServer backend_{kBackendPort};
};

TEST_F(GuardNginxTest, ReputationRefusesRedirectsAndCachesOnlyClearAnswers) {
  auto deny = Site(22);
  deny.ReputationServiceBlack = 3;
  auto redirect = Site(23);
  redirect.ReputationServiceBlack = 3;
  redirect.ReputationServiceRedir = 1;
  redirect.ReputationServiceURL = "https://blocked.example/why?a=\"b\"";
  auto allowed = Site(24);
  // With both lists set, only the white one is asked: the recorded requests hold reverse-white/24
  // and no reverse-black/24.
  allowed.ReputationServiceBlack = 3;
  allowed.ReputationServiceWhite = 5;
  auto failing = Site(25);
  failing.ReputationServiceBlack = 4;
  int port = 18652;
  // Ports follow the order of this list: deny 18652, redirect 18653, allowed 18654, failing 18655.
  for (const auto& site : {deny, redirect, allowed, failing}) {
    AddServer(site.ID, port++,
              testsupport::Written(site.BasePath, ConfiguratorReputation::Build(site)));
  }
  Start();

  {
    // The same 450 means three things here: a refusal for site 22, a redirect for 23, and a pass
    // for 24, whose white list it confirms.
    testsupport::AnswerServer service(kServicePort, 450);
    ASSERT_TRUE(service.ok());
    for (int i = 0; i < 2; ++i) {
      const std::string answer = Get(18652, "/");
      EXPECT_TRUE(Has(answer, "HTTP/1.1 450")) << answer;
      EXPECT_TRUE(Has(answer, "<!-- Access Denied. -->")) << answer;
      const std::string moved = Get(18653, "/");
      EXPECT_TRUE(Has(moved, "HTTP/1.1 302")) << moved;
      // The quotes in the stored URL must arrive unchanged, so they may not end a string in the
      // generated Lua.
      EXPECT_TRUE(Has(moved, "Location: https://blocked.example/why?a=\"b\"\r\n")) << moved;
      EXPECT_EQ(Code(18654, "/"), "200");
    }
    // One lookup per site and address: later requests take the cache.
    EXPECT_EQ(service.Requests(),
              (std::vector<std::string>{"GET /reputation/reverse-black/22/127.0.0.1/3 HTTP/1.1",
                                        "GET /reputation/reverse-black/23/127.0.0.1/3 HTTP/1.1",
                                        "GET /reputation/reverse-white/24/127.0.0.1/5 HTTP/1.1"}));
  }
  {
    // The first stub is gone at the end of its block, which frees the port for this one.
    testsupport::AnswerServer service(kServicePort, 500);
    ASSERT_TRUE(service.ok());
    EXPECT_EQ(Code(18655, "/"), "200");
    EXPECT_EQ(Code(18655, "/"), "200");
    EXPECT_EQ(service.Requests().size(), 2u) << "an unclear answer is not cached";
  }
  // No service at all: the check lets the visitor through.
  EXPECT_EQ(Code(18655, "/", "--interface 127.0.0.7"), "200");
  EXPECT_TRUE(Has(ReadFile(t("/var/log/nginx/guard.error.log")), "Reputation request error: "));
}

// The site build holds the staging lock when the check finds no search-path
// file and runs the staging main build, which takes that lock again.
TEST_F(GuardNginxTest, ReputationRunsTheMainBuildUnderTheStagingLock) {
  const std::string base = t("/etc/nginx-temp/builder");
  // The tree must be empty: a search-path file left here would keep the check from running the
  // main build, and the nested locking would go untested.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  auto site = Site(26);
  site.BasePath = base;
  site.TempBuilder = true;
  site.ReputationServiceBlack = 3;
  std::string line;
  {
    // Held across Build on purpose. The lock has to be re-entrant for the same thread; otherwise
    // this test would hang instead of failing.
    std::lock_guard staging(nginxtools::StagingLock());
    line = testsupport::Written(site.BasePath, ConfiguratorReputation::Build(site));
  }
  EXPECT_EQ(line, "\taccess_by_lua_file " + base + "/lua/reputation.26.lua;");
  EXPECT_TRUE(std::filesystem::exists(base + "/nginx.conf"));
  EXPECT_EQ(ReadFile(base + "/maps.d/00_lua.map"), ConfiguratorReputation::LuaMapText(false));
  EXPECT_TRUE(std::filesystem::exists(base + "/maps.d/lua.shared.26.map"));
  ASSERT_TRUE(GlobalConfigs::LoadLua(true));  // as the site writer does
  // With -t nginx only parses the staging tree and serves nothing. It reports on standard error,
  // hence the redirection.
  const std::string tested = Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + base +
                                     "/nginx.conf -g 'pid " + t("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_TRUE(Has(tested, "test is successful")) << tested;
}

// One fingerprinted site on one port. The daemon stub may be created after StartSite, even anew
// for each case, because nginx connects to the socket only when a request needs it.
class FingerprintNginxTest : public GuardNginxTest {
 protected:
  static constexpr int kPort = 18661;
  void StartSite() {
    auto site = Site(21);
    site.FingerPrinting = 1;
    AddServer(21, kPort, testsupport::Written(site.BasePath, FingerPrinting::Build(site)));
    Start();
  }
  std::string DaemonSocket() const { return t("/run/reverse-proxy.sock"); }
  // The fingerprint routes use the same socket, so counting all requests would mix them with the
  // verdict lookups.
  static std::vector<std::string> Asked(testsupport::AnswerServer& daemon) {
    std::vector<std::string> posts;
    for (const auto& r : daemon.Requests()) {
      if (Has(r, "/botnet-detector")) posts.push_back(r);
    }
    return posts;
  }
};

TEST_F(FingerprintNginxTest, MissingDaemonSocketLetsVisitorsThroughAndLogsOnce) {
  // The socket's mode is opened up next because nginx's workers may run as another user than the
  // test.
  testsupport::SyslogCatcher catcher(t.path(), "/run/nginx/syslog.sock");
  ::chmod(t("/run/nginx/syslog.sock").c_str(), 0666);
  StartSite();
  const std::string answer = Get(kPort, "/shop");
  EXPECT_TRUE(Has(answer, "stub GET /shop")) << answer;
  std::vector<std::string> lines;
  // The http level's access log goes to the same socket.
  const auto checks = [&] {
    // Each poll rebuilds the list, so matches do not add up over the calls that WaitUntil makes.
    lines.clear();
    for (const auto& l : catcher.Lines()) {
      if (Has(l, " bdtect[")) lines.push_back(l);
    }
    return !lines.empty();
  };
  ASSERT_TRUE(testsupport::WaitUntil(checks));
  ASSERT_EQ(lines.size(), 1u);
  // Syslog priority is facility times 8 plus severity: 16 * 8 + 6 = 134, local0 at level info.
  EXPECT_TRUE(lines[0].starts_with("<134>")) << lines[0];
  EXPECT_TRUE(Has(lines[0], " bdtect[")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "]: httpc:connect=")) << lines[0];
}

TEST_F(FingerprintNginxTest, DaemonVerdictRedirectsOnlyOnOne) {
  StartSite();
  struct Case {
    std::string answer;
    bool redirect;
  };
  // White space around the 1 is ignored, but "11" and "1 0" show that a leading 1 is not enough.
  for (const Case& c : {Case{"1", true}, Case{" 1", true}, Case{"1\n", true}, Case{"0", false},
                        Case{"", false}, Case{"11", false}, Case{"1 0", false}}) {
    SCOPED_TRACE("answer \"" + c.answer + "\"");
    testsupport::AnswerServer daemon(DaemonSocket(), 200, c.answer);
    ASSERT_TRUE(daemon.ok());
    const std::string got = Get(kPort, "/shop?x=1");
    if (c.redirect) {
      EXPECT_TRUE(Has(got, "HTTP/1.1 302")) << got;
      // The original address is percent-encoded whole, so its own ? and = stay inside the value of
      // u.
      EXPECT_TRUE(Has(got, "Location: /fingerprint/splash/?u=%2Fshop%3Fx%3D1\r\n")) << got;
    } else {
      EXPECT_TRUE(Has(got, "stub GET /shop?x=1")) << got;
    }
    // All cases come from the same address, and each must ask once: a verdict is not kept for the
    // next request.
    EXPECT_EQ(Asked(daemon).size(), 1u);
  }
}

TEST_F(FingerprintNginxTest, CookieAndFingerprintRoutesNeverAskTheDaemon) {
  StartSite();
  // The daemon always answers 1, so any request that asks it ends in a 302.
  testsupport::AnswerServer daemon(DaemonSocket(), 200, "1\n");
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ(Code(kPort, "/shop", "-b visitorId=x"), "200");
  EXPECT_EQ(Code(kPort, "/shop", "-b visitorId="), "302") << "an empty cookie does not count";
  for (const char* path : {"/fingerprint/splash/", "//fingerprint//splash", "/fingerprint/query/21",
                           "/fingerprint/post/21/"}) {
    (void)Code(kPort, path);
  }
  // The one lookup is that of the empty cookie; the four fingerprint paths, doubled slashes
  // included, added none.
  EXPECT_EQ(Asked(daemon).size(), 1u);
  // The fingerprint routes reach the daemon unchanged.
  const auto all = daemon.Requests();
  EXPECT_NE(std::find(all.begin(), all.end(), "GET /fingerprint/query/21 HTTP/1.0"), all.end());
  // Only the splash path itself is exempt; a path below it is checked like any page.
  EXPECT_EQ(Code(kPort, "/fingerprint/splash/extra"), "302");
  EXPECT_EQ(Asked(daemon).size(), 2u);
}

TEST_F(FingerprintNginxTest, InterstitialPageOnlyMovesToRelativePaths) {
  StartSite();
  struct Case {
    const char* query;
    const char* target;
  };
  // The value is decoded once: %253F becomes %3F and is kept, while %3F becomes a bare ? and falls
  // back to "/". So do a second leading slash, which a browser would take for a host, a full URL,
  // a space, a repeated u and a missing one.
  for (const Case& c :
       {Case{"u=%2Fshop", "\"/shop\""}, Case{"u=%2Fshop%2Fitem%253Fid", "\"/shop/item%3Fid\""},
        Case{"u=%2Fshop%2Fitem%3Fid%3D3", "\"/\""}, Case{"u=%2F%2Felsewhere", "\"/\""},
        Case{"u=https%3A%2F%2Fx.example%2F", "\"/\""}, Case{"u=%2Fa%20b", "\"/\""},
        Case{"u=%2Fa&u=%2Fb", "\"/\""}, Case{"", "\"/\""}}) {
    SCOPED_TRACE(c.query);
    const std::string page = Get(kPort, std::string("/fingerprint/splash/?") + c.query);
    EXPECT_TRUE(Has(page, "HTTP/1.1 200")) << page << ReadFile(t("/var/log/nginx/guard.error.log"));
    EXPECT_TRUE(Has(page, "Cache-Control: no-store")) << page;
    EXPECT_TRUE(Has(page, std::string("var target = ") + c.target + ";")) << page;
    EXPECT_TRUE(Has(page, "<script src=\"/fingerprint/query/21\"></script>")) << page;
  }
}

}  // namespace
