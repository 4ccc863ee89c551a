/*
 * Drives the nginx control functions against a real nginx whose configuration, pid file and logs
 * live under the fixture's root. A test writes a configuration, calls Start, Restart or a reload,
 * and then checks the outcome from outside: the pid, the progress file, the logs of stubbed
 * commands and the answers curl gets. The two hooks are process-wide, so the fixture sets or
 * clears them around each test, and it stops the master a test leaves running. Tests that serve
 * pages use fixed loopback ports, so a master that outlived its test would get in the way of a
 * later one.
 */
#include "control/nginxtools/NginxService/NginxService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "support/support.h"

namespace NginxService {
namespace {

using testsupport::Capture;
using testsupport::ReadFile;

// Builds the PHP-serialized array that the progress file holds, where each string carries its byte
// length. For 51 and "{starting}..." the lengths are 2 and 13:
// a:2:{s:5:"POURC";s:2:"51";s:4:"TEXT";s:13:"{starting}...";}.
std::string ProgressText(int percent, const std::string& text) {
  return "a:2:{s:5:\"POURC\";s:" + std::to_string(std::to_string(percent).size()) + ":\"" +
         std::to_string(percent) + "\";s:4:\"TEXT\";s:" + std::to_string(text.size()) + ":\"" +
         text + "\";}";
}

// Hooks set by a test may refer to locals of its body, which are gone once the body returns.
// TearDown therefore clears them before another test can start nginx.
class NginxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers success without writing anything, so nginx reads exactly the configuration the test
    // wrote, and records the mode asked for.
    BuildMainConfig.Set([this](bool staging) {
      builds.push_back(staging);
      return true;
    });
  }
  // Runs even when an ASSERT ended the body early, so a failed test does not leave its master
  // holding a port.
  void TearDown() override {
    if (GetPID() > 0) {
      // An EXPECT, because an ASSERT would return here and leave both hooks set for the next test.
      EXPECT_TRUE(Stop());
    }
    BuildMainConfig.Reset();
    SingleSecurityCenter.Reset();
  }
  // The file holds just the latest step, so comparing its whole text tells how far the last
  // operation went.
  std::string Progress() const {
    return ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/nginx.restart.progress"));
  }
  std::string Conf() const { return t("/etc/nginx/nginx.conf"); }

  // Outlives TearDown, so the root is still there when the last Stop looks for the master.
  nginxtest::NginxRoot t;
  // The staging flag of each main configuration build, in call order.
  std::vector<bool> builds;
};

TEST_F(NginxServiceTest, RestartRunsAMasterOnTheRootConfigurationAndStopEndsIt) {
  t.WriteConf("/etc/nginx/nginx.conf", "");
  ASSERT_TRUE(Restart());
  EXPECT_EQ(Progress(),
            "a:2:{s:5:\"POURC\";s:3:\"100\";s:4:\"TEXT\";s:20:\"{starting} {success}\";}");
  // Exactly one build, in the staging tree: a build straight into the live tree would add or show
  // a false.
  EXPECT_EQ(builds, std::vector<bool>{true});
  const int master = GetPID();
  ASSERT_GT(master, 0);
  // The path lies under the test's root, so this also tells the master apart from an nginx of the
  // host.
  EXPECT_NE(futils::ProcessCommandLine(master).find("-c " + Conf()), std::string::npos)
      << futils::ProcessCommandLine(master);
  EXPECT_EQ(futils::GetPIDFromFile(t("/run/nginx.pid")), master);
  // The whole log is compared, so a second setcap run or another logged command fails the test.
  EXPECT_EQ(ReadFile(t("/stubs.log")), "setcap cap_net_bind_service=+ep /usr/sbin/nginx\n");

  EXPECT_TRUE(Stop());
  EXPECT_EQ(GetPID(), 0);
  // GetPID answering 0 could also mean that the lookup lost the master; this asks about the
  // process itself.
  EXPECT_FALSE(futils::ProcessExists(master));
}

TEST_F(NginxServiceTest, StartOfARunningMasterOnlyWritesTheFirstSteps) {
  t.WriteConf("/etc/nginx/nginx.conf", "");
  ASSERT_TRUE(Start());
  const int master = GetPID();
  testsupport::WriteFile(t("/etc/zelmar-core/security-center"), "1");
  int security_center = 0;
  // Set after the first start, so the count covers the second call alone.
  SingleSecurityCenter.Set([&] { ++security_center; });
  testsupport::WriteFile(t("/etc/nginx/conf.d/default.conf"), "");

  EXPECT_TRUE(Start());
  // 51 is the last step written: with a master found, Start returns before the later steps, such
  // as 61.
  EXPECT_EQ(Progress(), ProgressText(51, "{starting}..."));
  EXPECT_EQ(GetPID(), master);
  EXPECT_EQ(security_center, 1);
  EXPECT_TRUE(futils::FileExists(t("/etc/nginx/conf.d/default.conf")));
}

TEST_F(NginxServiceTest, ConfigurationWithoutEventsIsRebuiltAndStartedOnTheSecondTry) {
  const std::string good = t("/good.conf");
  testsupport::WriteFile(good, t.Conf(""));
  // A file with nothing but a comment has no events section, and nginx refuses to start on it.
  testsupport::WriteFile(Conf(), "# missing\n");
  // Stands in for the rebuild: the good file replaces the broken one only when the program is
  // called with -nginx-reconfigure.
  t.StubSelf("[ \"$1\" = -nginx-reconfigure ] && cp " + good + " " + Conf() + "\n");

  EXPECT_TRUE(Start());
  // One line in the log means one rebuild was enough.
  EXPECT_EQ(ReadFile(t("/self.log")), "-nginx-reconfigure\n");
  EXPECT_GT(GetPID(), 0);
  EXPECT_EQ(Progress(), ProgressText(61, "{starting} 0/5..."));
}

TEST_F(NginxServiceTest, ReloadWithoutAMasterStartsOne) {
  t.WriteConf("/etc/nginx/nginx.conf", "");
  // Makes sure that the reload below takes the path that starts nginx.
  ASSERT_EQ(GetPID(), 0);
  EXPECT_TRUE(reload());
  EXPECT_GT(GetPID(), 0);
}

TEST_F(NginxServiceTest, ReloadAndReopenKeepTheMaster) {
  t.WriteConf("/etc/nginx/nginx.conf", "");
  ASSERT_TRUE(Start());
  const int master = GetPID();
  auto r = RunReload();
  EXPECT_TRUE(r) << r.error().text();
  // On a reload nginx replaces its workers while the master keeps its pid; a changed pid would
  // mean a restart.
  EXPECT_EQ(GetPID(), master);
}

// A reload after its test signals the master of the pid file: nginx's
// signal commands would parse the whole tree twice more.
TEST_F(NginxServiceTest, ReloadSignalsTheMasterWithoutTheSignalCommands) {
  const auto serving = [&](const char* text) {
    return t.Conf(std::string("  server { listen 127.0.0.1:18302; return 200 \"") + text +
                  "\"; }\n");
  };
  testsupport::WriteFile(Conf(), serving("first"));
  // Logs the arguments of each run, one line per run, then becomes the real nginx through exec, so
  // no shell stays between the caller and nginx.
  t.Stub("nginx", "echo \"$*\" >> " + t("/nginx.log") + "\nexec /usr/sbin/nginx \"$@\"\n");
  ASSERT_TRUE(Start());
  const int master = GetPID();
  ASSERT_GT(master, 0);
  testsupport::WriteFile(Conf(), serving("second"));
  auto r = RunReload();
  EXPECT_TRUE(r) << r.error().text();
  // The signal returns before the new workers serve, and old ones may still answer for a moment,
  // hence the wait.
  EXPECT_TRUE(testsupport::WaitUntil(
      [] { return Capture("curl -s --max-time 5 http://127.0.0.1:18302/") == "second"; }));
  EXPECT_EQ(GetPID(), master);
  const std::string runs = ReadFile(t("/nginx.log"));
  EXPECT_EQ(runs.find(" -s "), std::string::npos) << runs;
}

// A reload into a tree that loads a module the master never loaded takes a
// new master: one without Lua died on the SIGHUP that brought Lua in, and its
// old workers went on serving the old tree. A module dropped keeps the master.
TEST_F(NginxServiceTest, ReloadThatBringsAModuleInStartsANewMaster) {
  using nginxtools::ModuleSet;
  const ModuleSet none;
  const ModuleSet lua = {nginxtools::kLuaModule};
  const ModuleSet headers_more = {"ngx_http_headers_more_filter_module"};
  // Each body uses a directive or content that shows its module at work: nginx refuses
  // content_by_lua_block and more_set_headers when their modules are not loaded.
  const auto lua_body = [](const char* text) {
    return std::string("content_by_lua_block { ngx.print(\"") + text + "\") }";
  };
  const auto plain_body = [](const char* text) {
    return std::string("return 200 \"") + text + "\";";
  };
  const auto headers_body = [](const char* text) {
    return std::string("more_set_headers 'X-Module: 1'; return 200 \"") + text + "\";";
  };
  struct Case {
    const char* name;
    // References, so the sets must be named objects that outlive the table, as the three above do.
    const ModuleSet &before, &after;
    std::function<std::string(const char*)> body_before, body_after;
    bool new_master;
  };
  // The third row shows that the rule holds for a dynamic module other than Lua.
  const Case cases[] = {
      {"Lua brought in", none, lua, plain_body, lua_body, true},
      {"Lua dropped", lua, none, lua_body, plain_body, false},
      {"headers-more brought in", none, headers_more, plain_body, headers_body, true},
  };
  const auto serving = [&](const ModuleSet& modules, const std::string& body) {
    return t.Conf("  server { listen 127.0.0.1:18304; location / { " + body + " } }\n", modules);
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(Conf(), serving(c.before, c.body_before("before")));
    ASSERT_TRUE(Start()) << c.name;
    const int master = GetPID();
    ASSERT_GT(master, 0) << c.name;
    // A master that died leaves workers serving: they go at the end.
    nginxtest::SessionSweep sweep(master);
    ASSERT_TRUE(testsupport::WaitUntil([] {
      return Capture("curl -s --max-time 5 http://127.0.0.1:18304/") == "before";
    })) << c.name;

    testsupport::WriteFile(Conf(), serving(c.after, c.body_after("after")));
    auto r = RunReload();
    EXPECT_TRUE(r) << c.name << " " << r.error().text();
    // Waits for the new tree to be served before the pids are compared, so the reload or restart
    // has taken effect by then.
    EXPECT_TRUE(testsupport::WaitUntil([] {
      return Capture("curl -s --max-time 5 http://127.0.0.1:18304/") == "after";
    })) << c.name;
    // Without this check a dead master would pass the next one, since 0 also differs from the old
    // pid.
    EXPECT_GT(GetPID(), 0) << c.name;
    EXPECT_EQ(GetPID() != master, c.new_master) << c.name;
    // The next case needs a master that has loaded only its own "before" modules; one kept from
    // this case would remember others.
    EXPECT_TRUE(Stop()) << c.name;
  }
}

// The reload takes the last passing test of the live tree for its own
// while the tree's files are as that test read them; a tree changed since,
// even in place to a text of the same length, is tested again.
TEST_F(NginxServiceTest, ReloadTestsTheTreeAgainOnlyWhenItChangedSinceItsLastTest) {
  const auto serving = [&](const char* text) {
    return t.Conf(std::string("  server { listen 127.0.0.1:18303; return 200 \"") + text +
                  "\"; }\n");
  };
  const auto answer = [] { return Capture("curl -s --max-time 5 http://127.0.0.1:18303/"); };
  const std::string runs = t("/nginx.log");
  // Counts the runs of nginx's configuration test in the log. The newline in the pattern matches
  // -t only as the last argument.
  const auto tests = [&] {
    const std::string log = ReadFile(runs);
    std::size_t n = 0;
    for (auto at = log.find(" -t\n"); at != std::string::npos; at = log.find(" -t\n", at + 1)) ++n;
    return n;
  };
  testsupport::WriteFile(Conf(), serving("first"));
  t.Stub("nginx", "echo \"$*\" >> " + runs + "\nexec /usr/sbin/nginx \"$@\"\n");
  ASSERT_TRUE(Start());  // tests the tree before it starts nginx
  // The baseline: the start has already tested this tree once, and the reload below may rely on
  // that test.
  ASSERT_EQ(tests(), 1u) << ReadFile(runs);

  auto r = RunReload();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(tests(), 1u) << "unchanged since the test of the start: " << ReadFile(runs);

  struct Case {
    const char* name;
    std::string conf;
    bool passes;
    const char* serves;
  };
  // Order matters, as each row starts from what the previous one left. "first", "third" and
  // "forth" have five letters each, so the first row changes the file without changing its size.
  const Case cases[] = {
      {"same length, written in place", serving("third"), true, "third"},
      {"refused", serving("third") + "bogus_directive on;\n", false, "third"},
      {"passes again after a refusal", serving("forth"), true, "forth"},
  };
  std::size_t before = tests();
  for (const Case& c : cases) {
    testsupport::WriteFile(Conf(), c.conf);
    r = RunReload();
    EXPECT_EQ(static_cast<bool>(r), c.passes) << c.name;
    // Each row must add exactly one test, so the count goes from 1 to 2, 3 and 4.
    EXPECT_EQ(tests(), ++before) << c.name << ": " << ReadFile(runs);
    // For the refused row this shows that the running master still serves "third".
    EXPECT_TRUE(testsupport::WaitUntil([&] { return answer() == c.serves; })) << c.name;
  }
}

// Whether the thread `tid` of this process waits in a futex (a lock).
bool WaitsInALock(pid_t tid) {
  // The kernel begins this file with the number of the system call the thread is blocked in, or
  // with "running". The trailing space in the comparison keeps a longer number with the same first
  // digits from matching.
  const std::string call = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return call.starts_with(std::to_string(SYS_futex) + " ");
}

TEST_F(NginxServiceTest, ReloadThatWaitedForAnotherStartReloadsTheMasterItFinds) {
  const auto serving = [&](const char* text) {
    return t.Conf(std::string("  server { listen 127.0.0.1:18301; return 200 \"") + text +
                  "\"; }\n");
  };
  testsupport::WriteFile(Conf(), serving("first"));
  // With this file in place Start calls SingleSecurityCenter, which gives the test a point inside
  // the start where it can hold it.
  testsupport::WriteFile(t("/etc/zelmar-core/security-center"), "1");
  // The first start (another caller's) waits, holding the start, until the
  // reload waits for it; the reload's own start then finds that master
  // and changes the configuration the master has already read.
  std::promise<void> first_in, first_go;
  // Atomic because the hook runs on both threads.
  std::atomic<int> starts{0};
  SingleSecurityCenter.Set([&] {
    if (starts++ == 0) {
      first_in.set_value();
      first_go.get_future().wait();
    } else {
      testsupport::WriteFile(Conf(), serving("second"));
    }
  });
  std::thread other([] { EXPECT_TRUE(Start()); });
  // The reload may begin only once the other start is inside the hook; otherwise it could be the
  // first caller itself.
  first_in.get_future().wait();
  std::atomic<pid_t> reloader{0};
  futils::Result<> reloaded;
  std::thread reloading([&] {
    reloader = ::gettid();
    reloaded = reload();
  });
  // An EXPECT, because leaving here would destroy joinable threads, which ends the process, and
  // the first start would never be released.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reloader > 0 && WaitsInALock(reloader); }));
  first_go.set_value();
  other.join();
  reloading.join();
  EXPECT_TRUE(reloaded) << reloaded.error().text();
  // One call from the other thread and one from the reload's own start.
  EXPECT_EQ(starts, 2);
  // "second" was written after the master had read "first", so only a reload following the found
  // master can bring it out.
  EXPECT_TRUE(testsupport::WaitUntil(
      [] { return Capture("curl -s --max-time 5 http://127.0.0.1:18301/") == "second"; }));
}

TEST_F(NginxServiceTest, ReloadOfABrokenConfigurationRaisesOneNotification) {
  const std::string db = t("/home/zelmar/SQLITE/system_events.db");
  // sqlite3 creates a missing database file but not its directory.
  nginxtest::NginxRoot::MakeDirs(t("/home/zelmar/SQLITE"));
  Capture("sqlite3 " + db +
          " 'CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
          " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
          " severity INTEGER, removeafter TEXT)'");
  t.WriteConf("/etc/nginx/nginx.conf", "  bogus_directive on;\n");

  auto r = RunReload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("nginx failed: exit status 1 output:["))
      << r.error().text();
  // SQLite allows plain columns beside count(*); with a single row they are that row's values, so
  // this checks count and content at once.
  EXPECT_EQ(Capture("sqlite3 " + db + " 'SELECT count(*), subject, line FROM squid_admin_mysql'"),
            "1|Zelmar Reverse-Proxy: Unable to reload reverse-proxy service, check configuration "
            "failed|245\n");
  EXPECT_NE(Capture("sqlite3 " + db + " 'SELECT content FROM squid_admin_mysql'")
                .find("[emerg] unknown directive \"bogus_directive\""),
            std::string::npos);
  // The failed test ends the reload before it could start a master.
  EXPECT_EQ(GetPID(), 0);
}

TEST_F(NginxServiceTest, FailedSignalAfterAPassingTestIsOnlyNotified) {
  const std::string db = t("/home/zelmar/SQLITE/system_events.db");
  nginxtest::NginxRoot::MakeDirs(t("/home/zelmar/SQLITE"));
  Capture("sqlite3 " + db +
          " 'CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
          " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
          " severity INTEGER, removeafter TEXT)'");
  t.WriteConf("/etc/nginx/nginx.conf", "");
  ASSERT_TRUE(Start());
  // "-s reload" reads the pid file: without it the signal command fails.
  futils::DeleteFile(t("/run/nginx.pid"));
  // The configuration itself is fine, so the result is a success although the signal failed; the
  // failure shows only in the notification.
  EXPECT_TRUE(RunReload());
  EXPECT_EQ(Capture("sqlite3 " + db + " 'SELECT count(*), subject FROM squid_admin_mysql'"),
            "1|Zelmar Reverse-Proxy: Failed to reload reverse-proxy service\n");
}

TEST_F(NginxServiceTest, MasterThatIgnoresTheStopCommandIsKilled) {
  // A cache zone gives the master a cache manager and a cache loader too.
  t.WriteConf("/etc/nginx/nginx.conf",
              "proxy_cache_path " + t("/var/log/nginx/cache") + " keys_zone=z:1m;\n");
  ASSERT_TRUE(Start());
  const int master = GetPID();
  std::vector<int> children;
  // The pattern also matches children of any other nginx on the machine; the parent's pid keeps
  // only those of this master.
  for (int c : futils::PIDOFPatternALL("nginx:\\s+(worker|cache manager|cache loader) process")) {
    if (futils::GetPPID(c) == master) children.push_back(c);
  }
  // At least a worker and the cache manager. An empty list would let the last loop pass without
  // checking anything.
  ASSERT_GE(children.size(), 2u);
  ::kill(master, SIGSTOP);
  // A stopped process does not act on the stop command, but SIGKILL still ends it, so Stop has to
  // reach its kill.
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(futils::ProcessExists(master));
  // Killed after the fifth turn: 22 + 6, then the first turn after the kill.
  EXPECT_EQ(Progress(), ProgressText(29, "{stopping}"));
  // Its children go with it: workers would keep the listening sockets,
  // cache processes would run for ever.
  for (int c : children) EXPECT_FALSE(futils::ProcessExists(c)) << c;
}

TEST_F(NginxServiceTest, StartAfterAMasterKilledBySignalStopsWhatItLeft) {
  const std::string served = "curl -s --max-time 5 http://127.0.0.1:18303/";
  t.WriteConf("/etc/nginx/nginx.conf",
              "proxy_cache_path " + t("/var/log/nginx/cache") +
                  " keys_zone=z:1m;\n  server { listen 127.0.0.1:18303; return 200 \"up\"; }\n");
  ASSERT_TRUE(Start());
  const int old = GetPID();
  nginxtest::SessionSweep sweep(old);
  ::kill(old, SIGKILL);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !futils::ProcessExists(old); }));
  // Workers and the cache manager outlive it, the workers still serving.
  ASSERT_GE(futils::ProcessesOfSession(old).size(), 2u);
  ASSERT_EQ(Capture(served), "up");

  // The orphaned workers still hold the listening port, so a new master could not bind it until
  // they are gone.
  EXPECT_TRUE(Start());
  EXPECT_NE(GetPID(), old);
  // The children stay in the session the dead master opened, so its old pid still finds them.
  EXPECT_EQ(futils::ProcessesOfSession(old), std::vector<int>{});
  EXPECT_EQ(Capture(served), "up");
}

TEST_F(NginxServiceTest, LookupIgnoresProcessesThatAreNotThisRootsNginx) {
  // A live process that is not nginx, named by the pid file.
  testsupport::WriteFile(t("/run/nginx.pid"), std::to_string(::getpid()));
  EXPECT_EQ(GetPID(), 0);
  EXPECT_TRUE(Stop());
  // The pid file names this very process: a Stop that believed the file would have ended the test
  // run.
  EXPECT_TRUE(futils::ProcessExists(::getpid()));
}

// nginx's status listener on its fixed port.
class NginxStatusListenerSerial : public NginxServiceTest {};

TEST_F(NginxStatusListenerSerial, EveryLookupNamesTheMaster) {
  t.WriteConf("/etc/nginx/nginx.conf", "  server { listen 127.0.0.1:1842; return 204; }\n");
  ASSERT_TRUE(Start());
  const int master = GetPID();
  ASSERT_GT(master, 0);
  // One entry, although netstat may list the same master more than once.
  EXPECT_EQ(BytNetstat(), std::vector<int>{master});
  testing::internal::CaptureStdout();
  CMDLinePID();
  const std::string m = std::to_string(master);
  // The four lookups are printed without separators or a final newline, and each must give the
  // same pid.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PID:" + m + "method0PID:" + m + "method1PID:" + m + "method2PID:" + m + "method3");
  // A lost pid file does not hide the master.
  futils::DeleteFile(t("/run/nginx.pid"));
  EXPECT_EQ(GetPID(), master);
  // Puts the pid file back, so TearDown stops the master with it in place.
  testsupport::WriteFile(t("/run/nginx.pid"), m);
}

}  // namespace
}  // namespace NginxService
