/*
 * Exercises the watchdog against real programs in a test root: nginx, curl, rsyslogd, SQLite and
 * PostgreSQL. The cycle tests age the stamp file and record which passes CheckSLAs calls; the
 * status tests put nginx into a given state and let Status act on it; the listen tests plant a
 * file nginx does not load and count rebuilds; the last groups read back stamps and indexes.
 * Hooks, the test clock and the back-off belong to the process, so what one test sets there would
 * carry over to the next unless it is reset.
 */
#include "stats/nginxWatchdog/nginxWatchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

extern char** environ;

namespace nginxWatchdog {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

constexpr const char* kRestSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";
// Created by hand because the root starts without a database; the growing ID lets Notices return
// the rows in the order they were written.
constexpr const char* kNoticeTable =
    "CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT, content "
    "TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER, severity INTEGER, "
    "removeafter TEXT)";
constexpr const char* kSubjectPrefix = "Zelmar Reverse-Proxy: ";

struct Notice {
  std::string subject;
  std::int64_t severity = -1;
};

// The notification database of the root, with failures kept as failures
// (past the boot grace, always production time).
void PrepareNotifications(const std::string& root) {
  fs::create_directories(root + "/home/zelmar/SQLITE");
  fs::create_directories(root + "/proc");
  // The first number is the uptime in seconds: 600.25 is just over ten minutes, past the boot
  // grace.
  WriteFile(root + "/proc/uptime", "600.25 1200.00\n");
  notifs::SetUptimeFileForTest(root + "/proc/uptime");
  sockets::SET_INFO_STR("ProductionTimeStart", "00:00");
  sockets::SET_INFO_STR("ProductionTimeEnd", "00:00");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root + std::string(notifs::kDatabasePath)).c_str(), &db), SQLITE_OK);
  // The handle is closed before the result is checked, since a failed ASSERT leaves the function
  // at once.
  const int rc = sqlite3_exec(db, kNoticeTable, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK);
}

// Reads the database through its own connection. The list is also empty when the file cannot be
// opened or the query cannot be prepared; finalizing a null statement does nothing in SQLite.
std::vector<Notice> Notices(const std::string& root) {
  std::vector<Notice> out;
  sqlite3* db = nullptr;
  if (sqlite3_open((root + std::string(notifs::kDatabasePath)).c_str(), &db) != SQLITE_OK) {
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT subject, severity FROM squid_admin_mysql ORDER BY ID", -1, &st,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(
          {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Lines of the catcher whose text holds `needle`.
std::vector<std::string> Holding(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The flush comes first, so lines still waiting in the logger are in the file when it is read.
std::string DaemonLog() {
  rplog::Flush();
  return ReadFile(futils::Root("/var/log/reverse-proxy.log"));
}

// The pass hooks, recorded in call order.
class PassRecorder {
 public:
  // The hooks hold this object's address, so it must outlive every CheckSLAs call that may still
  // reach a pass; the destructor resets them.
  PassRecorder() {
    CheckFrontendsBADPass.Set([this] { Add("FrontendsBAD"); });
    CheckBackendsBADPass.Set([this] { Add("BackendsBAD"); });
    CheckFrontendsOKPass.Set([this] { Add("FrontendsOK"); });
    CheckBackendsOKPass.Set([this] { Add("BackendsOK"); });
  }
  ~PassRecorder() {
    CheckFrontendsBADPass.Reset();
    CheckBackendsBADPass.Reset();
    CheckFrontendsOKPass.Reset();
    CheckBackendsOKPass.Reset();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Runs inside the first pass of every cycle.
  std::function<void()> during_first;

 private:
  void Add(const char* name) {
    {
      std::lock_guard l(mu_);
      calls_.emplace_back(name);
    }
    // Runs after the lock is released: during_first may wait for other threads, and calls() must
    // stay usable meanwhile.
    if (std::string_view(name) == "FrontendsBAD" && during_first) during_first();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// ---- the stamp gate and the cycle, with a real nginx master ----------------------

class SlaCycle : public ::testing::Test {
 protected:
  // The cycle needs a live master, because CheckSLAs gives up without one. Waiting for the process
  // matters: a cycle started before its pid can be found would be refused.
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    sockets::SET_INFO_INT("DisablePostGres", 1);  // the tables have tests of their own
    t.WriteConf("/etc/nginx/nginx.conf", "");
    auto r = NginxService::RunNginx();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(WaitUntil([] { return futils::ProcessExists(NginxService::GetPID()); }));
  }
  void TearDown() override {
    futils::ResetNowForTest();
    if (NginxService::GetPID() > 0) NginxService::Stop();
  }
  std::string Stamp() const { return t(std::string(kLockFile)); }
  // Dates the stamp `age` minutes back with touch.
  void Age(int age) const { Capture("touch -d '-" + std::to_string(age) + " min' " + Stamp()); }
  std::int64_t Mtime() const { return futils::FileModifyTime(Stamp()); }

  nginxtest::NginxRoot t;
  testsupport::SyslogCatcher syslog{t.path()};
};

TEST_F(SlaCycle, StampAgeAgainstTheStoredDurationDecidesWhetherACycleRuns) {
  struct Case {
    const char* name;
    int age;  // minutes; -1: no stamp file
    std::int64_t stored;
    bool runs;
  };
  // The age must reach three minutes, and a long last cycle asks for more: with 12 stored, 8
  // minutes are too few and 12 are enough. Stored values of 4 and 5 add nothing, so 3 minutes
  // suffice there.
  const Case cases[] = {
      {"no stamp yet", -1, 0, true},
      {"2 minutes after the last end", 2, 0, false},
      {"3 minutes after", 3, 0, true},
      {"long cycle: 8 of 12 minutes", 8, 12, false},
      {"long cycle: 12 of 12 minutes", 12, 12, true},
      {"stored 5: the 3-minute rule alone", 3, 5, true},
      {"stored 4: the 3-minute rule alone", 3, 4, true},
      {"stored 4, 2 minutes", 2, 4, false},
  };
  for (const Case& c : cases) {
    PassRecorder passes;
    sockets::SET_INFO_INT("NginxSLAMaxDuration", c.stored);
    if (c.age < 0) {
      fs::remove(Stamp());
    } else {
      Age(c.age);
    }
    const std::int64_t before = Mtime();
    CheckSLAs();
    EXPECT_EQ(passes.calls().size(), c.runs ? 4u : 0u) << c.name;
    if (c.runs) {
      EXPECT_EQ(futils::FileTimeMin(Stamp()), 0) << c.name;
    } else {
      EXPECT_EQ(Mtime(), before) << c.name << ": a refused start leaves the stamp";
    }
  }
}

TEST_F(SlaCycle, PassesRunInTheirOrderAfterTheRsyslogRuleAndASecondCallAtOnceIsRefused) {
  PassRecorder passes;
  bool rule_first = false;
  // Looked at from inside the first pass: if the rule file exists by then, BuildSyslog ran before
  // the passes.
  passes.during_first = [&] { rule_first = futils::FileExists(t(std::string(kRsyslogFile))); };
  CheckSLAs();
  EXPECT_EQ(passes.calls(),
            (std::vector<std::string>{"FrontendsBAD", "BackendsBAD", "FrontendsOK", "BackendsOK"}));
  EXPECT_TRUE(rule_first);
  EXPECT_TRUE(futils::FileExists(Stamp()));

  CheckSLAs();
  // The stamp just written is zero minutes old, so this call was refused; the single Took line
  // shows that a refused call reports no length.
  EXPECT_EQ(passes.calls().size(), 4u);
  EXPECT_EQ(Holding(syslog.Lines(), "Took ").size(), 1u);

  Age(3);
  CheckSLAs();
  EXPECT_EQ(passes.calls().size(), 8u);
}

TEST_F(SlaCycle, StoredDurationFollowsTheRoundedLengthOfTheCycle) {
  struct Case {
    double minutes;
    std::int64_t before;
    std::int64_t after;
    const char* took;
  };
  // The stored value is whole minutes with the fraction dropped, whatever was there before: 2.6
  // replaces 7 by 2, and 5.6 gives 5 from both 0 and 5. The log line keeps one decimal.
  const Case cases[] = {
      {0.3, 0, 0, "Took 0.3mn"},     {2.6, 7, 2, "Took 2.6mn"}, {6.4, 0, 6, "Took 6.4mn"},
      {5.4, 5, 5, "Took 5.4mn"},     {5.6, 5, 5, "Took 5.6mn"}, {5.6, 0, 5, "Took 5.6mn"},
      {12.5, 12, 12, "Took 12.5mn"},
  };
  for (const Case& c : cases) {
    PassRecorder passes;
    // The clock starts at the real time and then moves only by the step in during_first, so the
    // cycle lasts exactly the length of the case: 2.6 minutes are 156000 ms.
    futils::SetNowForTest(std::chrono::system_clock::now());
    passes.during_first = [&] {
      futils::AdvanceNowForTest(std::chrono::milliseconds(std::llround(c.minutes * 60000)));
    };
    sockets::SET_INFO_INT("NginxSLAMaxDuration", c.before);
    // Without a stamp the gate lets the case through, whatever duration was just stored.
    fs::remove(Stamp());
    // The catcher keeps the lines of earlier cases. 5.6 occurs twice in the table, so only the
    // lines after this point may be counted.
    const std::size_t seen = syslog.Lines().size();
    CheckSLAs();
    ASSERT_EQ(passes.calls().size(), 4u) << c.minutes;
    EXPECT_EQ(sockets::GET_INFO_INT("NginxSLAMaxDuration"), c.after) << c.minutes;
    const auto lines = syslog.Lines();
    EXPECT_EQ(Holding({lines.begin() + seen, lines.end()}, c.took).size(), 1u) << c.took;
    // The distance to the next cycle counts from the end of this one.
    EXPECT_EQ(futils::FileTimeMin(Stamp()), 0) << c.minutes;
    futils::ResetNowForTest();
  }
}

TEST_F(SlaCycle, CyclesStartedTogetherRunThePassesOnce) {
  PassRecorder passes;
  constexpr int kCycles = 8;
  std::atomic<int> returned{0};
  // The winner stays in its passes until every other start has given up.
  passes.during_first = [&] { WaitUntil([&] { return returned.load() == kCycles - 1; }); };
  // Each of the eight threads counts itself after CheckSLAs returns. The winner waits for seven of
  // them, so it holds the cycle open until the others were turned away; a second cycle let in
  // would raise the calls from 4 to 8.
  std::vector<std::thread> threads;
  for (int i = 0; i < kCycles; ++i) {
    threads.emplace_back([&] {
      CheckSLAs();
      ++returned;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passes.calls().size(), 4u);
}

TEST(SlaCycleDown, WithoutNginxOneLineAndNothingElse) {
  nginxtest::NginxRoot t;
  testsupport::SyslogCatcher syslog(t.path());
  PassRecorder passes;
  const std::string stamp = t(std::string(kLockFile));
  WriteFile(stamp, "1");
  // Ten minutes are more than the gate asks for, so it is the missing nginx alone that stops the
  // cycle.
  Capture("touch -d '-10 min' " + stamp);
  const std::int64_t before = futils::FileModifyTime(stamp);

  CheckSLAs();

  EXPECT_EQ(futils::FileModifyTime(stamp), before);
  EXPECT_TRUE(passes.calls().empty());
  const auto lines = syslog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("nginx-sla"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("]: Error Reverse-Proxy service did not running, Aborting task..."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("[nginxWatchdog"), std::string::npos) << lines[0];
}

// ---- the rsyslog rule --------------------------------------------------------------------

TEST(SlaSyslogRule, RuleRoutesTheTagToItsFileAndAnUnchangedRuleRestartsNothing) {
  testsupport::TempRoot root;
  fs::create_directories(root("/usr/share/zelmar-core/bin/run"));
  testsupport::AnswerServer rest(root(kRestSocket), 200);
  ASSERT_TRUE(rest.ok());
  const auto restarts = [&] {
    const auto seen = rest.Requests();
    return std::count(seen.begin(), seen.end(), "GET /syslog/restart HTTP/1.1");
  };

  // The first call writes the file and asks for one restart; the second finds the same text and
  // asks for none.
  BuildSyslog();
  BuildSyslog();

  const std::string text = ReadFile(root(std::string(kRsyslogFile)));
  EXPECT_EQ(text,
            "if  ($programname =='nginx-sla') then {\n"
            "\taction(type=\"omfile\" dirCreateMode=\"0700\" FileCreateMode=\"0700\" File=\"" +
                root("/var/log/nginx/sla.log") +
                "\" ioBufferSize=\"128k\" flushOnTXEnd=\"off\" asyncWriting=\"on\" "
                "queue.type=\"LinkedList\" queue.size=\"10000\" queue.discardMark=\"9000\" "
                "queue.highWaterMark=\"8000\" queue.lowWaterMark=\"2000\" )\n"
                "\t& stop\n"
                "}\n");
  // The restart runs in the background, so the test waits for the first request and only then
  // compares the exact count.
  ASSERT_TRUE(WaitUntil([&] { return restarts() >= 1; }));
  EXPECT_EQ(restarts(), 1);

  // rsyslogd itself accepts the rule.
  const std::string main = root("/etc/rsyslog-test.conf");
  WriteFile(main, "include(file=\"" + root(std::string(kRsyslogFile)) + "\")\n");
  // -N1 makes rsyslogd check the configuration and exit. The shell appends the exit code to the
  // output, because Capture hands back text.
  EXPECT_NE(Capture("/usr/sbin/rsyslogd -N1 -f " + main + " 2>&1; echo rc=$?").find("rc=0"),
            std::string::npos);

  // A changed file restarts again.
  WriteFile(root(std::string(kRsyslogFile)), "# edited\n");
  BuildSyslog();
  EXPECT_TRUE(WaitUntil([&] { return restarts() == 2; }));
}

// ---- the nginx process check ---------------------------------------------------------------

class NginxStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    PrepareNotifications(t.path());
    t.WriteConf("/etc/nginx/nginx.conf", "");
  }
  void TearDown() override {
    notifs::SetUptimeFileForTest("");
    // Pooled connections to the notification database are closed while the root with its file
    // still exists.
    dbpool::CloseAll();
    if (NginxService::GetPID() > 0) NginxService::Stop();
  }
  nginxtest::NginxRoot t;
};

TEST_F(NginxStatus, StartsAMissingMasterAndNotifies) {
  ASSERT_EQ(NginxService::GetPID(), 0);
  Status();
  const int pid = futils::GetPIDFromFile(t("/run/nginx.pid"));
  EXPECT_TRUE(futils::ProcessExists(pid));
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject,
            std::string(kSubjectPrefix) + "Reverse-Proxy not running! {action}={start}");
  EXPECT_EQ(notices[0].severity, notifs::kFailure);

  // Started by the daemon itself: left alone.
  Status();
  EXPECT_EQ(NginxService::GetPID(), pid);
  EXPECT_EQ(Notices(t.path()).size(), 1u);
}

// While nginx is down, the listen check's shell (its command line names
// the configuration) runs beside the watchdog: it is no master, and the
// pass starts nginx.
TEST_F(NginxStatus, ShellNamingTheConfigurationIsNoMaster) {
  const std::string conf = t("/etc/nginx/nginx.conf");
  const std::string shell = "sh -c " + futils::FindProgram("nginx") + " -c " + conf + " -g 'pid " +
                            t("/run/nginx.pid") + ";' -T |grep listen";
  // sleep under that command line: one process, ended by its pid.
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("60"), nullptr};
  pid_t other = -1;
  // posix_spawn takes the program and its argv separately, so argv[0] can hold the whole shell
  // text while /bin/sleep runs.
  ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // Until the new program is loaded the child may still show the command line of this test, so the
  // check waits for the final text.
  ASSERT_TRUE(WaitUntil([&] { return futils::ProcessCommandLine(other) == shell + " 60"; }));
  ASSERT_EQ(NginxService::GetPID(), 0);

  Status();
  const int pid = futils::GetPIDFromFile(t("/run/nginx.pid"));
  EXPECT_TRUE(futils::ProcessExists(pid));
  EXPECT_EQ(NginxService::GetPID(), pid);
  EXPECT_TRUE(futils::ProcessExists(other)) << "left alone";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject,
            std::string(kSubjectPrefix) + "Reverse-Proxy not running! {action}={start}");
}

TEST_F(NginxStatus, FailedStartIsNotifiedAndLogged) {
  // An unknown directive makes nginx refuse to start, so Status ends with no master; the one
  // notice then reports the failure, not the start.
  t.WriteConf("/etc/nginx/nginx.conf", "  bogus_directive on;\n");
  Status();
  EXPECT_EQ(NginxService::GetPID(), 0);
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject,
            std::string(kSubjectPrefix) + "{start} Reverse-Proxy service {failed}");
  EXPECT_EQ(notices[0].severity, notifs::kFailure);
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("Starting Reverse-Proxy service failed with error nginx failed: "),
            std::string::npos)
      << log;
}

// kill -9 of the master leaves its workers serving on its ports and its
// status socket on disk: a new master could bind neither.
TEST_F(NginxStatus, MasterKilledBySignalIsReplacedWithoutItsWorkers) {
  const std::string served = "curl -s --max-time 5 http://127.0.0.1:18302/";
  t.WriteConf("/etc/nginx/nginx.conf", "  server { listen 127.0.0.1:18302; listen unix:" +
                                           t("/run/nginx/status-servs/7.sock") +
                                           "; return 200 \"served\"; }\n");
  auto run = NginxService::RunNginx();
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(WaitUntil([] { return NginxService::GetPID() > 0; }));
  // Kept because the number names two things below: the master and, as its leader, the session its
  // workers stay in.
  const int old = NginxService::GetPID();
  ASSERT_TRUE(WaitUntil([&] { return Capture(served) == "served"; }));
  nginxtest::SessionSweep sweep(old);
  ::kill(old, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !futils::ProcessExists(old); }));
  const std::vector<int> orphans = futils::ProcessesOfSession(old);
  ASSERT_FALSE(orphans.empty());
  ASSERT_EQ(Capture(served), "served") << "the orphaned workers serve";
  // The pid file still names the dead master, but that alone does not make it count as running.
  ASSERT_EQ(NginxService::GetPID(), 0);

  Status();

  ASSERT_TRUE(WaitUntil([] { return NginxService::GetPID() > 0; }));
  EXPECT_NE(NginxService::GetPID(), old);
  // An empty session means the old workers ended too, so the answer fetched below comes from the
  // new master's workers.
  EXPECT_EQ(futils::ProcessesOfSession(old), std::vector<int>{});
  for (int orphan : orphans) EXPECT_FALSE(futils::ProcessExists(orphan)) << orphan;
  EXPECT_TRUE(WaitUntil([&] { return Capture(served) == "served"; }));
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject,
            std::string(kSubjectPrefix) + "Reverse-Proxy not running! {action}={start}");
}

TEST_F(NginxStatus, MasterStartedTheOldWayIsRestartedOnTheSyslogSocket) {
  const std::string nginx = futils::FindProgram("nginx");
  fs::create_directories(t("/var/run"));
  // Started by hand with its pid file under /var/run and without the syslog socket in the command
  // line, which makes it a master of the old kind for Status.
  const std::string out =
      Capture(nginx + " -c " + t("/etc/nginx/nginx.conf") + " -e " + nginxtools::StartupErrorLog() +
              " -g 'pid " + t("/var/run/nginx.pid") + ";' 2>&1");
  const int old = futils::GetPIDFromFile(t("/var/run/nginx.pid"));
  ASSERT_TRUE(futils::ProcessExists(old)) << out;
  ASSERT_EQ(NginxService::GetPID(), old);

  Status();

  EXPECT_FALSE(futils::ProcessExists(old));
  const int pid = NginxService::GetPID();
  ASSERT_TRUE(futils::ProcessExists(pid));
  EXPECT_NE(futils::ProcessCommandLine(pid).find(t("/run/nginx/syslog.sock")), std::string::npos);
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject,
            std::string(kSubjectPrefix) +
                "Restarting Reverse-Proxy service for logs structure migration");
  EXPECT_EQ(notices[0].severity, notifs::kWarning);
}

// ---- the listen-address check ---------------------------------------------------------------

TEST(ListenValues, TrimmedLinesThatStartWithTheWord) {
  // Three of the six lines with the word count. The comment starts with #, listening goes on
  // without a blank, and the bare word has no value after trimming. A lone semicolon does count,
  // as the text after the blanks is not examined.
  EXPECT_EQ(ListenValues("server {\n  listen 443 ssl http2;\n\tlisten\t[::]:80;\n"
                         "  # listen 81;\n  listening 82;\n  listen   ;\n  listen\n}\n"),
            (std::vector<std::string>{"443 ssl http2;", "[::]:80;", ";"}));
}

TEST(ListenBackoff, WaitsDoubleUpToAnHour) {
  // Ten minutes are doubled per step, 10 * 2 * 2 = 40 at step 2; step 3 would give 80 and is
  // capped at 60, as is every later one.
  const std::pair<int, int> steps[] = {{0, 10}, {1, 20}, {2, 40}, {3, 60}, {4, 60}, {9, 60}};
  for (const auto& [step, wait] : steps) {
    EXPECT_EQ(RepairBackoff(step), minutes(wait)) << step;
  }
}

class ListenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    PrepareNotifications(t.path());
    fs::create_directories(t("/etc/nginx/reverse.d"));
    // nginx loads just the names ending in .conf, while ConfiguredListens reads every file in the
    // directory. The tests build their mismatch on this difference.
    t.WriteConf("/etc/nginx/nginx.conf", "  include " + t("/etc/nginx/reverse.d") + "/*.conf;\n");
    // The second listen compares equal at the start: blanks right after the word are skipped, and
    // those before default_server stay in the value on both sides, since the dump repeats the
    // file's text.
    WriteFile(t("/etc/nginx/reverse.d/1.conf"),
              "server {\n  listen 127.0.0.1:18081;\n    listen    127.0.0.2:18082  default_server;"
              "\n  server_name one.test;\n  return 204;\n}\n");
    // Counts instead of rebuilding, so the mismatch persists after a repair until a test removes
    // it.
    RebuildAll.Set([this] {
      ++rebuilds;
      if (during_rebuild) during_rebuild();
    });
    // The back-off is static and would carry over from the test before.
    ResetListenCheckForTest();
  }
  void TearDown() override {
    RebuildAll.Reset();
    futils::ResetNowForTest();
    notifs::SetUptimeFileForTest("");
    dbpool::CloseAll();
  }
  void Stray(const std::string& text) const {
    WriteFile(t("/etc/nginx/reverse.d/2.conf.bak"), "server {\n  " + text + "\n}\n");
  }

  nginxtest::NginxRoot t;
  // Atomic, because a check on another thread may raise it while the test reads it.
  std::atomic<int> rebuilds{0};
  std::function<void()> during_rebuild;
};

TEST_F(ListenCheck, OnlyAListenNginxDoesNotLoadCausesTwoRebuildsAndOneNotification) {
  struct Case {
    const char* stray;  // nullptr: none
    int rebuilds;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"listen 127.0.0.1:8080;", 0},
      {"listen 8080;", 2},
  };
  for (const Case& c : cases) {
    ResetListenCheckForTest();
    rebuilds = 0;
    fs::remove(t("/etc/nginx/reverse.d/2.conf.bak"));
    if (c.stray != nullptr) Stray(c.stray);
    CheckOpenInterfaces();
    EXPECT_EQ(rebuilds.load(), c.rebuilds) << (c.stray ? c.stray : "none");
  }
  const auto notices = Notices(t.path());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].subject.starts_with(
      std::string(kSubjectPrefix) +
      "Missmatches found between interfaces in conf and live, restart"))
      << notices[0].subject;
  EXPECT_EQ(notices[0].severity, notifs::kFailure);
}

TEST_F(ListenCheck, ConfigurationNginxCannotLoadComparesNothing) {
  Stray("listen 8080;");
  t.WriteConf("/etc/nginx/nginx.conf", "  bogus_directive on;\n");
  // The dump fails, so the check returns before comparing, and the stray listen never counts as
  // missing.
  CheckOpenInterfaces();
  EXPECT_EQ(rebuilds.load(), 0);
  EXPECT_TRUE(Notices(t.path()).empty());
  EXPECT_NE(DaemonLog().find("nginx -T |grep listen error"), std::string::npos);
}

TEST_F(ListenCheck, CheckStartedDuringTheRepairOfAnotherSkips) {
  Stray("listen 8080;");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  // The first rebuild of the first run waits for the second run.
  during_rebuild = [&] {
    // Only the first call parks here; later ones return at once. The counter was raised before, so
    // it already shows 1 while this one waits.
    std::unique_lock l(mu);
    if (inside) return;
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread first([] { CheckOpenInterfaces(); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, testsupport::kWaitLimit, [&] { return inside; }));
  }
  // The first run holds the repair lock here, so this one's try_lock fails and it returns before
  // any rebuild.
  CheckOpenInterfaces();
  EXPECT_EQ(rebuilds.load(), 1) << "the second run made no call";
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(rebuilds.load(), 2);
  EXPECT_NE(DaemonLog().find("another check is repairing, skipped"), std::string::npos);
}

TEST_F(ListenCheck, RepairsOfAPersistentMismatchBackOff) {
  Stray("listen 8080;");
  futils::SetNowForTest(std::chrono::system_clock::now());
  // Rebuilds of each run, one run a minute.
  const auto run = [&] {
    // Counts the rebuilds of this call alone; the clock moves on after the check, so the first run
    // is at minute 0.
    const int before = rebuilds.load();
    CheckOpenInterfaces();
    futils::AdvanceNowForTest(minutes(1));
    return rebuilds.load() - before;
  };
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(run(), 2) << "the next run repairs again";
  // The runs at minutes 0 and 1 repaired. The one at minute 2 starts the wait and sets the next
  // repair to minute 12, so minutes 2 to 11 give ten runs without a rebuild.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run(), 0) << "minute " << i << " of the 10";
  EXPECT_EQ(run(), 2);
  // The repair at minute 12 cleared the time; the run at minute 13 starts the 20-minute wait,
  // which ends at minute 33.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(), 0) << "minute " << i << " of the 20";
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(run(), 0) << "then 40 minutes";
  // Two failed repairs and one waited step each time: notified on repairs only.
  EXPECT_EQ(Notices(t.path()).size(), 4u);
  const std::string log = DaemonLog();
  for (const char* step : {"next repair in 10m", "next repair in 20m", "next repair in 40m"}) {
    EXPECT_NE(log.find(std::string("listen mismatch persists after repair, ") + step),
              std::string::npos)
        << step;
  }

  // Removing the stray file resets the back-off: it comes back as new.
  fs::remove(t("/etc/nginx/reverse.d/2.conf.bak"));
  // With nothing missing the check forgets cause, count and step.
  EXPECT_EQ(run(), 0);
  Stray("listen 8080;");
  EXPECT_EQ(run(), 2);

  // So does another cause.
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(run(), 0);
  // The cause changes from port 8080 to 8090, so the running wait is replaced by a fresh count and
  // the repair runs at once.
  Stray("listen 8090;");
  EXPECT_EQ(run(), 2);
}

// ---- tables and stamps in the suite's PostgreSQL ----------------------------------------------

void StatisticsServerOn() {
  sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
}

void LinkSuiteServer(const testsupport::TempRoot& root) {
  fs::create_directories(root("/run"));
  fs::create_directories(root("/home"));
  for (const char* dir : {"/run/ZelmarStats", "/home/ZelmarStatsDB"}) {
    fs::create_directory_symlink(testsupport::SuiteRoot() + dir, root(dir));
  }
}

class Stamps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    ASSERT_TRUE(rplog::Setup(false));
    LinkSuiteServer(root_);
    StatisticsServerOn();
    PatchTables();
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  void TearDown() override {
    if (!db_) return;
    (void)db_->Exec("DELETE FROM nginx_sla WHERE serviceid=$1", site_);
    (void)db_->Exec("DELETE FROM nginx_latency WHERE serviceid=$1", site_);
  }
  std::vector<std::string> Rows() {
    // The last field is the seconds of zdate, so 00 at the end shows a stamp cut to the minute.
    auto r = db_->Query(
        "SELECT testype||':'||result||':'||content||':'||to_char(zdate,'SS') FROM nginx_sla "
        "WHERE serviceid=$1 ORDER BY id",
        site_);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    std::vector<std::string> out;
    for (std::size_t i = 0; r && i < r->size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }

  testsupport::TempRoot root_;
  apostgres::HandlePtr db_;
  // A site id of this process alone: the database is shared.
  const std::int64_t site_ = 900000 + ::getpid() % 100000;
};

TEST_F(Stamps, StampsAreWrittenOnTheMinuteAndRemovedBySiteOrType) {
  StampDB(kTestFrontend, site_, "down: it's <b>", kResultFailure);
  StampDB(kTestBackend, site_, "Success in 0.2 seconds", kResultSuccess);
  // A row of the neighbouring ID, to show that both removals keep to their site. TearDown clears
  // only site_, so the test deletes this row itself.
  StampDB(kTestBackend, site_ + 1, "other site", kResultSuccess);
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"1:1:down: it's <b>:00", "2:2:Success in 0.2 seconds:00"}));
  StampRemoveType(kTestBackend, site_);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1:1:down: it's <b>:00"}));
  StampRemove(site_);
  EXPECT_TRUE(Rows().empty());
  auto other = db_->Query("SELECT count(*) FROM nginx_sla WHERE serviceid=$1", site_ + 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Int64(0, 0), 1);
  (void)db_->Exec("DELETE FROM nginx_sla WHERE serviceid=$1", site_ + 1);
}

TEST_F(Stamps, LatencyScoreIsTheAverageOfTheLastDay) {
  testsupport::SyslogCatcher syslog(root_.path());
  Site site;
  site.ID = site_;
  site.LatencyScore = 7.5;
  EXPECT_EQ(GetLatencyScore(site).LatencyScore, 7.5) << "no sample: unchanged";
  EXPECT_EQ(Holding(syslog.Lines(), "]: Error").size(), 1u);

  StampLatency(100, site);
  StampLatency(250, site);
  // Inserted directly, as StampLatency writes only the current minute. The row is older than a day
  // and must not count: the average is (100 + 250) / 2 = 175, while all three rows would give
  // 3450.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nginx_latency (zdate,serviceid,latency) VALUES "
                "(NOW() - INTERVAL '25 hours',$1,10000)",
                site_));
  const Site scored = GetLatencyScore(site);
  EXPECT_EQ(scored.LatencyScore, 175);
  EXPECT_EQ(scored.ID, site_);
}

TEST(StampsWithoutServer, FailuresGoOnlyToTheWatchdogLog) {
  testsupport::TempRoot root;
  testsupport::SyslogCatcher syslog(root.path());
  // The root has no link to a server, so both writes below fail, leaving two lines in all under
  // the watchdog's tag.
  StatisticsServerOn();
  StampDB(kTestFrontend, 5, "x", kResultFailure);
  StampLatency(5, Site{});
  const auto lines = syslog.Lines();
  EXPECT_EQ(Holding(lines, "nginx-sla").size(), 2u);
  EXPECT_EQ(Holding(lines, "]: Error ").size(), 2u);
}

// ---- PatchTables on a PostgreSQL of its own ---------------------------------------------------

class PatchTablesOwnServer : public ::testing::Test {
 protected:
  // The test creates and drops whole tables, which would disturb other tests on the shared server,
  // so it starts its own.
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    StatisticsServerOn();
    ASSERT_TRUE(Services("start")) << "PostgreSQL of the test root did not start";
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  void TearDown() override {
    db_.reset();
    dbpool::CloseAll();
    Services("stop");
  }
  bool Services(const std::string& action) {
    const std::string script = std::string(RP_FIXTURES_DIR) + "/../../scripts/services.sh";
    // The result is 0 only when the script ran and exited with 0; its output is thrown away.
    return std::system(
               (script + " " + action + " " + root_.path() + " --unix-only >/dev/null").c_str()) ==
           0;
  }
  std::string Indexes() {
    // Primary-key indexes are left out, as PostgreSQL makes them by itself. With no match
    // string_agg yields NULL, which the tests compare as empty text.
    auto r = db_->Query(
        "select string_agg(indexname, ' ' order by indexname) from pg_indexes where tablename in "
        "('nginx_sla','nginx_latency','botnets') and indexname not like '%pkey'");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->Text(0, 0) : "";
  }
  std::size_t ErrorLines() {
    const std::string log = DaemonLog();
    std::size_t n = 0;
    for (std::size_t p = log.find("\"level\":\"error\""); p != std::string::npos;
         p = log.find("\"level\":\"error\"", p + 1)) {
      ++n;
    }
    return n;
  }

  testsupport::TempRoot root_;
  apostgres::HandlePtr db_;
};

TEST_F(PatchTablesOwnServer, EmptyDatabaseGetsTheTablesAndIndexesOnceOnly) {
  sockets::SET_INFO_INT("DisablePostGres", 1);
  PatchTables();
  EXPECT_EQ(Indexes(), "");
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));

  // A fresh start runs several patches at once (the start-up pass, the
  // start's own patch, the SLA cycle): they take turns and log no error.
  constexpr int kPatches = 6;
  // The latch holds the threads until all six have arrived, so the patches start together.
  std::latch ready(kPatches);
  std::vector<std::thread> patches;
  for (int i = 0; i < kPatches; ++i) {
    patches.emplace_back([&] {
      ready.arrive_and_wait();
      PatchTables();
    });
  }
  for (auto& p : patches) p.join();
  const std::string all =
      "botnets_idxserviceid botnets_idxsrcip botnets_idxua botnets_idxzdate botnets_idxzdatecat "
      "botnets_idxzdateipstr nginx_latency_idxservice nginx_latency_idxzdate "
      "nginx_sla_idxserviceid nginx_sla_idxtest nginx_sla_idxzdate";
  EXPECT_EQ(Indexes(), all);
  const std::size_t errors = ErrorLines();
  EXPECT_EQ(errors, 0u) << DaemonLog();
  PatchTables();
  EXPECT_EQ(Indexes(), all);
  EXPECT_EQ(ErrorLines(), errors);
  auto width = db_->Query(
      "SELECT character_maximum_length FROM information_schema.columns WHERE "
      "table_name='botnets' AND column_name='hostname'");
  ASSERT_TRUE(width);
  // A newly created botnets has a hostname of 250 characters; one added later to an old table gets
  // 255, as checked at the end.
  EXPECT_EQ(width->Int64(0, 0), 250);

  // A database with nginx_sla and an old botnets (no hostname, no indexes).
  ASSERT_TRUE(db_->Exec("DROP TABLE botnets"));
  ASSERT_TRUE(db_->Exec("DROP TABLE nginx_latency"));
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE botnets (id SERIAL PRIMARY KEY, zdate timestamp, srcip BIGINT, "
                "serviceid int, counter BIGINT, category VARCHAR(60), ua VARCHAR(250), trusted "
                "smallint NOT NULL DEFAULT 0)"));
  // The tables were changed without PatchTables, so the cached PostgresTables entry is dropped
  // before the next patch.
  sockets::DeleteTemp("PostgresTables");
  PatchTables();
  // nginx_latency was missing and comes back with its indexes; botnets existed and gets just the
  // column.
  EXPECT_EQ(Indexes(),
            "nginx_latency_idxservice nginx_latency_idxzdate nginx_sla_idxserviceid "
            "nginx_sla_idxtest nginx_sla_idxzdate")
      << "the indexes of a table that existed are not examined";
  width = db_->Query(
      "SELECT character_maximum_length FROM information_schema.columns WHERE "
      "table_name='botnets' AND column_name='hostname'");
  ASSERT_TRUE(width);
  EXPECT_EQ(width->Int64(0, 0), 255);
}

}  // namespace
}  // namespace nginxWatchdog
