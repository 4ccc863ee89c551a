/*
 * Exercises the status builder and its helpers against a temporary directory tree that stands in
 * for the appliance's root. Real child processes play the managed services, stub programs log how
 * they were called, and a small SQLite table collects the notices the watchdog writes. A typical
 * test fills a StatusIniSpec from Svc(), changes a few members, runs Build() and then compares the
 * returned text, the files left behind, the stub log or the notices. The fixture's directories and
 * table must exist before a build, and the cache file must be gone before it, or the answer may be
 * an old text.
 */
#include "control/zelmarunix/status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/zelmarunix/ZelmarunixStats/ZelmarunixStats.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace zelmarunix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A process of our own, in a group of its own so that its children die
// with it. `shell` runs under /bin/sh -c.
class Child {
 public:
  // The child makes itself leader of a new process group before it execs, so its pid is also the
  // group id the destructor signals. Pass false for wait_for_exec when the shell exits at once:
  // its command line may be gone before the wait could ever see it.
  explicit Child(const std::string& shell, bool wait_for_exec = true) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (wait_for_exec) {
      // "exec x" is waited for until x itself runs: the shell's own line
      // matches the pattern too, but the shell is gone a moment later.
      const bool execs = shell.rfind("exec ", 0) == 0;
      // Drops the five characters of "exec ". For "exec sleep 3600.42421" the wait ends once the
      // command line starts with "sleep 3600.42421"; "sh -c exec sleep ..." contains that text but
      // does not start with it, so the shell itself does not end the wait.
      const std::string line = execs ? shell.substr(5) : shell;
      testsupport::WaitUntil([&] {
        const std::string now = futils::ProcessCommandLine(pid_);
        return execs ? now.rfind(line, 0) == 0 : now.find(shell) != std::string::npos;
      });
    }
  }
  // The negative pid sends the signal to the whole group, which also ends background children the
  // shell started; waitpid then reaps the shell so that no zombie stays behind. Results are
  // ignored because some tests have already reaped their child.
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
};

// A unique command line: "sleep 3600.<n>" matched by "sleep 3600\.<n>".
std::string SleepLine(int n) { return "exec sleep 3600." + std::to_string(::getpid() * 10 + n); }
// The dot is escaped because the pattern is a regular expression. The number is pid * 10 + n, so
// pid 4242 and n 3 give 42423. Keep n between 0 and 9: n 13 would give 42433, which is also the
// number of pid 4243 with n 3.
std::string SleepPattern(int n) { return "sleep 3600\\." + std::to_string(::getpid() * 10 + n); }

// A notice row as read back from the events table. Tests compare `line` with fixed numbers such as
// 81, 98 and 145, so those numbers are part of the expected behaviour and not free to drift with
// the source.
struct Notice {
  std::int64_t severity = -1;
  std::string subject, content;
  std::int64_t line = 0;
};

class StatusTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh root_, since gtest builds a new fixture object per test; that
  // is why the plain CREATE TABLE does not meet an existing table. The environment variable names
  // the directory where Stub() puts its programs.
  void SetUp() override {
    fs::create_directories(root_("/home/zelmar/watchdog/cache"));
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    fs::create_directories(root_("/etc/zelmar-core/settings/Daemons"));
    fs::create_directories(root_("/stubs"));
    Sql("CREATE TABLE squid_admin_mysql (ID INTEGER PRIMARY KEY AUTOINCREMENT, zDate TEXT,"
        " content TEXT, subject TEXT, function TEXT, filename TEXT, line INTEGER,"
        " severity INTEGER, removeafter TEXT)");
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root_("/stubs").c_str(), 1);
  }
  // The environment variable and the uptime file override belong to the process and not to the
  // fixture object, so they are undone here after each test, including those that never set the
  // latter.
  void TearDown() override {
    ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
    notifs::SetUptimeFileForTest("");
  }

  // sqlite3_open creates the database file when it is missing, which the first call from SetUp
  // relies on. A failing ASSERT_EQ returns from this helper only: the failure is recorded, but the
  // calling test goes on.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root_("/home/zelmar/SQLITE/system_events.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  // Returns the rows in the order they were inserted, because ID counts up. If the query cannot be
  // prepared, `st` stays null and the result is an empty list, the same as when no notice was
  // written.
  std::vector<Notice> Notices() {
    std::vector<Notice> out;
    sqlite3* db = nullptr;
    sqlite3_open(root_("/home/zelmar/SQLITE/system_events.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT severity,subject,content,line FROM squid_admin_mysql ORDER BY ID",
                       -1, &st, nullptr);
    // SQLite returns a null pointer for a NULL column, and a std::string must not be built from
    // one, so NULL reads as an empty text.
    auto text = [&](int c) {
      const auto* p = sqlite3_column_text(st, c);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), sqlite3_column_int64(st, 3)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void Setting(const std::string& key, const std::string& value) {
    WriteFile(root_("/etc/zelmar-core/settings/Daemons/" + key), value);
  }
  // A stub program that appends its name and arguments to /stubs.log.
  std::string Stub(const std::string& name) {
    const std::string p = root_("/stubs/" + name);
    // The script carries the full path under the temporary root, as a started program knows
    // nothing of that prefix. Calls are appended, so the log shows them in order: running
    // "installer go" adds the line "installer go". Tests that run several cases delete the log in
    // between.
    WriteFile(p, "#!/bin/sh\necho \"" + name + " $*\" >> " + root_("/stubs.log") + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string StubLog() { return ReadFile(root_("/stubs.log")); }

  // The smallest useful spec: marked as installed, outside watchdog mode, with no pattern and no
  // known pid. EnableTest has no settings file until a test calls Setting(), so the service counts
  // as disabled by default.
  StatusIniSpec Svc() {
    StatusIniSpec s;
    s.AppName = "APP_TEST";
    s.EnableKey = "EnableTest";
    s.PidPath = "/run/test.pid";
    s.ServiceCmd = "/etc/init.d/test start";
    s.Installed = 1;
    return s;
  }
  // A build that cannot be answered from the cache: a loaded host (the
  // whole suite running) answers any cached text.
  std::string Build(const StatusIniSpec& s) {
    // This also gets past the three-minute cache of watchdog mode, so two builds in a row both do
    // the full work. Removing a file that does not exist is not an error.
    fs::remove(root_("/home/zelmar/watchdog/cache/" + s.AppName + ".ini"));
    return BuildIni(s);
  }
  // Starts at the newline that ends the section line and takes each following line up to its first
  // blank, where the padding or " = " begins. "[A]\nab = 1\nc  = 2\n" gives "ab" and "c". It suits
  // single-line values only, as a value with a newline would add false names.
  static std::vector<std::string> KeyNames(const std::string& ini) {
    std::vector<std::string> names;
    std::size_t start = ini.find('\n');
    while (start != std::string::npos && ++start < ini.size()) {
      const std::size_t end = ini.find('\n', start);
      const std::string line = ini.substr(start, end - start);
      names.push_back(line.substr(0, line.find(' ')));
      start = end;
    }
    return names;
  }

  testsupport::TempRoot root_;
};

TEST(StatusFormat, PadsKeysAndQuotesValuesThatWouldReadOtherwise) {
  EXPECT_EQ(FormatIni("A", {{"ab", "1"}, {"c", "x;y"}}), "[A]\nab = 1\nc  = `x;y`\n");
  // The "backquote" value holds both a backquote and a semicolon and so pins the precedence:
  // triple quotes win, since a text in backquotes could not contain one itself.
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "/usr/sbin/x -nginx-start", "/usr/sbin/x -nginx-start"},
      {"empty", "", ""},
      {"hash", "a # b", "`a # b`"},
      {"semicolon", "a;b", "`a;b`"},
      {"newline", "a\nb", "\"\"\"a\nb\"\"\""},
      {"backquote", "a`b;", "\"\"\"a`b;\"\"\""},
      {"leading blank", " a", "\" a\""},
      {"trailing blank", "a ", "\"a \""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatIni("S", {{"key", c.value}}), "[S]\nkey = " + c.written + "\n") << c.name;
  }
}

TEST(StatusFigures, DurationsReadAsTheConsoleShowsThem) {
  // A month counts as 30 days but is used only above that: 30 days stay "30 days", while 61 days
  // are twice 30 plus one. Units that are zero are left out, and in these cases seconds appear
  // only when the duration is below a minute.
  struct Case {
    std::chrono::seconds d;
    const char* text;
  } cases[] = {
      {0s, "0 seconds"},
      {1s, "1 second"},
      {59s, "59 seconds"},
      {61min, "1 hour, 1 minute"},
      {std::chrono::hours(24 * 30), "30 days"},
      {std::chrono::hours(24 * 31 + 2) + 5s, "1 month, 1 day, 2 hours"},
      {std::chrono::hours(24 * 61), "2 months, 1 day"},
      {std::chrono::hours(48) + 2min + 7s, "2 days, 2 minutes"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

TEST(StatusFigures, OpenFilesWarnOnlyWithinTwoHundredOfTheLimit) {
  // 1024 - 830 leaves 194 descriptors, fewer than 200, while 1024 - 824 leaves exactly 200 and
  // does not warn. A limit of 210 is not above 210, so neither 209 nor 5000 descriptors warn
  // there.
  EXPECT_TRUE(OpenFilesNearLimit(830, 1024));
  EXPECT_FALSE(OpenFilesNearLimit(824, 1024));
  EXPECT_FALSE(OpenFilesNearLimit(209, 210));
  EXPECT_FALSE(OpenFilesNearLimit(5000, 210));
  EXPECT_FALSE(OpenFilesNearLimit(10, 15));
}

TEST(StatusFigures, ProcessTreeCountsEveryDescendantOnce) {
  const auto started = std::chrono::steady_clock::now();
  // Both `wait` commands matter: without them the shell and the subshell could end or turn into
  // their last command, and the tree would not hold the expected four processes.
  Child tree("sleep 3601 & (sleep 3602 & wait) & wait");
  // The shell forks as it goes: wait for the whole tree.
  testsupport::WaitUntil([&] { return StatusMemoryUsage(tree.pid()).second == 4; });
  // Only direct children are listed here, the first sleep and the subshell. The second sleep is a
  // grandchild and shows up only in the count of StatusMemoryUsage, which also includes the
  // starting process itself.
  const auto children = getChildPIDs(tree.pid());
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 2u);
  const auto [memory, count] = StatusMemoryUsage(tree.pid());
  EXPECT_EQ(count, 4);  // sh, sleep, the subshell and its sleep
  EXPECT_GT(memory, 0);
  const auto own = getMemoryUsageByPID(tree.pid());
  ASSERT_TRUE(own);
  EXPECT_LT(*own, memory);
  EXPECT_FALSE(getMemoryUsageByPID(0));

  const auto [age, as_duration] = getProcessAgeInSeconds(tree.pid());
  EXPECT_GE(age, 0);
  // No older than the test's own wait for it (whole seconds, rounded up).
  EXPECT_LE(age, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started)
                         .count() +
                     1);
  EXPECT_EQ(getProcessAgeInSeconds(-1).first, 0);
  // A process started long ago: init.
  EXPECT_GT(getProcessAgeInSeconds(1).first, getProcessAgeInSeconds(tree.pid()).first);
}

TEST_F(StatusTest, SettingReadStraightFromItsFile) {
  // White space around the digits is accepted, but the rest must be a whole number: "1.5" gives 0
  // and is not cut down to 1. A missing file gives 0 as well, so a caller cannot tell "not set"
  // from "set to 0".
  struct Case {
    const char* content;
    std::int64_t value;
  } cases[] = {{"1", 1}, {" 7\n", 7}, {"!nil", 0}, {"", 0}, {"yes", 0}, {"1.5", 0}};
  for (const Case& c : cases) {
    Setting("EnableTest", c.content);
    EXPECT_EQ(getInfoInt("EnableTest"), c.value) << c.content;
  }
  EXPECT_EQ(getInfoInt("Missing"), 0);
  EXPECT_EQ(getInfoInt("../Daemons/EnableTest"), 0);
}

TEST_F(StatusTest, KeysEndWhereTheProcessCheckStops) {
  Child master(SleepLine(1));
  // The key lists build on each other: `head` is written in all three builds, "running" follows
  // once processes are checked, and the figures follow only for a live master. The longest name,
  // application_installed, is in `head`, so the padding is the same in all three texts.
  const std::vector<std::string> head = {
      "service_name", "master_version",        "service_cmd",
      "pid_path",     "watchdog_features",     "family",
      "installed",    "application_installed", "service_disabled"};
  std::vector<std::string> without = head;
  without.push_back("running");
  std::vector<std::string> all = without;
  for (const char* k : {"master_pid", "master_time", "processes_number", "master_memory", "uptime",
                        "maxfd", "curfd"}) {
    all.push_back(k);
  }

  // The pattern matches a live process on purpose: "running" is then missing because of the flag
  // and not because nothing was found.
  StatusIniSpec skip = Svc();
  skip.SkipProcessCheck = true;
  skip.ProcessPattern = SleepPattern(1);
  EXPECT_EQ(KeyNames(Build(skip)), head);

  StatusIniSpec none = Svc();
  none.ProcessPattern = SleepPattern(9);
  const std::string stopped = Build(none);
  EXPECT_EQ(KeyNames(stopped), without);
  EXPECT_NE(stopped.find("\nrunning               = 0\n"), std::string::npos) << stopped;

  StatusIniSpec live = Svc();
  live.ProcessPattern = SleepPattern(1);
  const std::string running = Build(live);
  EXPECT_EQ(KeyNames(running), all);
  // The comparison stops at the first "running" in the text, so it depends on no earlier key or
  // value containing that word.
  EXPECT_EQ(running.substr(0, running.find("running")),
            "[APP_TEST]\n"
            "service_name          = APP_TEST\n"
            "master_version        = 0.0.0\n"
            "service_cmd           = /etc/init.d/test start\n"
            "pid_path              = /run/test.pid\n"
            "watchdog_features     = 1\n"
            "family                = network\n"
            "installed             = 1\n"
            "application_installed = 1\n"
            "service_disabled      = 0\n");
  EXPECT_NE(running.find("master_pid            = " + std::to_string(master.pid()) + "\n"),
            std::string::npos)
      << running;
  EXPECT_NE(running.find("processes_number      = 1\n"), std::string::npos) << running;
  EXPECT_EQ(ReadFile(root_("/home/zelmar/watchdog/cache/APP_TEST.ini")), running);
}

TEST_F(StatusTest, KnownPidAboveFiveSkipsThePidSearch) {
  Child known(SleepLine(1));
  Child in_file(SleepLine(2));
  WriteFile(root_("/run/test.pid"), std::to_string(in_file.pid()));
  // The pid file names a different live process, so the printed master shows which way was taken.
  // A known pid of 5 is not above 5 and falls back to the file.
  struct Case {
    std::int64_t known_pid;
    int master;
  } cases[] = {{known.pid(), known.pid()}, {5, in_file.pid()}};
  for (const Case& c : cases) {
    StatusIniSpec s = Svc();
    s.KnownPid = c.known_pid;
    const std::string ini = Build(s);
    EXPECT_NE(ini.find("master_pid            = " + std::to_string(c.master) + "\n"),
              std::string::npos)
        << ini;
  }
}

TEST_F(StatusTest, StaleKnownPidIsNotReportedRunning) {
  // The child has to be reaped before its pid is used, because a zombie still has an entry in
  // "/proc" and could pass for a process.
  Child gone("exit 0", false);
  ::waitpid(gone.pid(), nullptr, 0);
  StatusIniSpec s = Svc();
  s.KnownPid = gone.pid();
  EXPECT_EQ(KeyNames(Build(s)).back(), "running");
}

TEST_F(StatusTest, EnableValueFromForceAlwaysAndSetting) {
  // The value printed as service_disabled is the enable value, so 1 stands for an enabled service.
  // Only a ForceEnabled of exactly 1 overrides the setting; 2 is ignored and the setting's 0 is
  // shown.
  struct Case {
    const char* name;
    const char* setting;  // nullptr: no file
    std::int64_t force;
    bool always;
    const char* shown;
  } cases[] = {
      {"forced over 0", "0", 1, false, "1"},       {"always over missing", nullptr, 0, true, "1"},
      {"setting 1", "1", 0, false, "1"},           {"nil reads 0", "!nil", 0, false, "0"},
      {"missing reads 0", nullptr, 0, false, "0"}, {"force 2 is no force", "0", 2, false, "0"},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case, or the cases without a setting would read that one's
    // value.
    fs::remove(root_("/etc/zelmar-core/settings/Daemons/EnableTest"));
    if (c.setting != nullptr) Setting("EnableTest", c.setting);
    StatusIniSpec s = Svc();
    s.SkipProcessCheck = true;
    s.ForceEnabled = c.force;
    s.AlwaysEnabled = c.always;
    EXPECT_NE(Build(s).find(std::string("service_disabled      = ") + c.shown + "\n"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(StatusTest, PatternFindsTheMasterAndRepairsAStalePidFile) {
  Child gone("exit 0", false);
  ::waitpid(gone.pid(), nullptr, 0);
  Child live(SleepLine(3));
  // The file names a process that is gone, so the search goes on to the pattern. The pid found
  // there replaces the content, without the newline that was in it before.
  WriteFile(root_("/run/test.pid"), std::to_string(gone.pid()) + "\n");
  StatusIniSpec s = Svc();
  s.Debug = true;
  s.ProcessPattern = SleepPattern(3);
  const auto [pid, report] = IniGetPid(s);
  EXPECT_EQ(pid, live.pid());
  EXPECT_EQ(report, (std::vector<std::string>{
                        "Pidpath: /run/test.pid",
                        "Pidpath results: " + std::to_string(gone.pid()),
                        "Checkstatus of binary with: [" + SleepPattern(3) + "]",
                        "binary results: " + std::to_string(live.pid()),
                    }));
  EXPECT_EQ(ReadFile(root_("/run/test.pid")), std::to_string(live.pid()));

  WriteFile(root_("/run/test.pid"), "garbage");
  s.Debug = false;
  s.ProcessPattern = "";
  // Without Debug the report starts with the result line, not the path. Text that is no number
  // counts as pid 0 and adds an error line, and since no process is found, the file is left as it
  // was.
  const auto [none, why] = IniGetPid(s);
  EXPECT_EQ(none, 0);
  ASSERT_EQ(why.size(), 4u);
  EXPECT_EQ(why[0], "Pidpath results: 0");
  EXPECT_EQ(why[1].rfind("Pidpath Error: ", 0), 0u) << why[1];
  EXPECT_EQ(why[3], "binary results: 0");
  EXPECT_EQ(ReadFile(root_("/run/test.pid")), "garbage");
}

TEST_F(StatusTest, FreshCacheAnsweredOnlyInWatchdogMode) {
  // An overloaded host answers any cached text, also outside watchdog mode, and the rebuild
  // expected in the second half would not take place.
  if (auto load = getLoadAvg(); load && IsOverLoaded()) GTEST_SKIP() << "host overloaded";
  const std::string cache = root_("/home/zelmar/watchdog/cache/APP_TEST.ini");
  WriteFile(cache, "[APP_TEST]\ncached = 1\n");
  StatusIniSpec s = Svc();
  s.SkipProcessCheck = true;
  s.Watchdog = true;
  // The cached answer comes back without the newline that ends the file, whereas a fresh build
  // returns exactly the text it stores.
  EXPECT_EQ(BuildIni(s), "[APP_TEST]\ncached = 1");

  s.Watchdog = false;
  const std::string built = BuildIni(s);
  EXPECT_EQ(built.rfind("[APP_TEST]\nservice_name", 0), 0u) << built;
  EXPECT_EQ(ReadFile(cache), built);
}

TEST_F(StatusTest, MemoryHistoryRestartsAfterTwoHundredSamplesAndGoesWithTheService) {
  Child master(SleepLine(4));
  const std::string history = root_("/usr/share/zelmar-core/ressources/pmemory/APP_TEST");
  fs::create_directories(fs::path(history).parent_path());
  fs::create_directories(root_("/home/zelmar/rrd"));
  // One sample plus 200 more makes 201, over the limit, so the next build starts again with a
  // single value. The build after that appends to it, which leaves two values and one separator.
  std::string full = "1";
  for (int i = 1; i < 201; ++i) full += ";1";
  WriteFile(history, full);
  Setting("EnableTest", "1");
  StatusIniSpec s = Svc();
  s.KnownPid = master.pid();
  Build(s);
  const std::string one = ReadFile(history);
  EXPECT_EQ(one.find(';'), std::string::npos) << one;
  EXPECT_GT(std::stoll(one), 0);
  Build(s);
  const std::string two = ReadFile(history);
  EXPECT_EQ(std::count(two.begin(), two.end(), ';'), 1) << two;
  EXPECT_TRUE(fs::exists(ZelmarunixStats::GraphPath("APP_TEST")));

  Setting("EnableTest", "0");
  Build(s);
  EXPECT_FALSE(fs::exists(history));
  EXPECT_FALSE(fs::exists(ZelmarunixStats::GraphPath("APP_TEST")));
}

TEST_F(StatusTest, WatchdogInstallsOrUninstallsByTheSetting) {
  Stub("installer");
  Stub("remover");
  struct Case {
    const char* name;
    const char* setting;
    bool script;
    bool allowed;
    std::string log;
    std::vector<std::string> subjects;
  } cases[] = {
      {"enabled, no script",
       "1",
       false,
       false,
       "installer go\n",
       {"{APP_TEST}: Not installed, {action}=[{install}]"}},
      {"enabled, script", "1", true, false, "", {}},
      {"disabled, allowed",
       "0",
       true,
       true,
       "remover go\n",
       {"{APP_TEST}: Installed but not enabled {action}=[{uninstall}]"}},
      {"disabled, not allowed", "0", true, false, "", {}},
  };
  for (const Case& c : cases) {
    fs::remove(root_("/stubs.log"));
    Sql("DELETE FROM squid_admin_mysql");
    fs::remove(root_("/etc/init.d/test"));
    if (c.script) WriteFile(root_("/etc/init.d/test"), "#!/bin/sh\n");
    Setting("EnableTest", c.setting);
    StatusIniSpec s = Svc();
    s.Watchdog = true;
    // The install check still takes place with this flag, while the start of a stopped service
    // does not, so the log and the notices hold nothing but the install or uninstall step.
    s.SkipProcessCheck = true;
    s.InitPath = "/etc/init.d/test";
    // Commands run exactly as given and need the temporary root in their path, whereas InitPath is
    // written without it because the package adds the prefix itself.
    s.InstallCmd = root_("/stubs/installer") + " go";
    s.UninstallCmd = root_("/stubs/remover") + " go";
    s.UninstallAllowed = c.allowed;
    fs::remove(root_("/home/zelmar/watchdog/cache/APP_TEST.ini"));
    Build(s);
    EXPECT_EQ(StubLog(), c.log) << c.name;
    std::vector<std::string> subjects;
    for (const Notice& n : Notices()) subjects.push_back(n.subject);
    EXPECT_EQ(subjects, c.subjects) << c.name;
  }
  // A successful install is still reported as a failure-level notice.
  Sql("DELETE FROM squid_admin_mysql");
  // Here the install command exits with 3. The notice has severity 0 and an error subject in place
  // of the usual one, whose text moves into the content, followed by the command.
  fs::remove(root_("/etc/init.d/test"));
  Setting("EnableTest", "1");
  StatusIniSpec s = Svc();
  s.Watchdog = true;
  s.InitPath = "/etc/init.d/test";
  s.InstallCmd = "exit 3";
  CheckInstalled(s);
  const auto failed = Notices();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].severity, 0);
  EXPECT_EQ(failed[0].subject, "Error during installation APP_TEST");
  EXPECT_EQ(failed[0].line, 98);
  EXPECT_NE(failed[0].content.find("\n{APP_TEST}: Not installed, {action}=[{install}]\nexit 3"),
            std::string::npos)
      << failed[0].content;
}

TEST_F(StatusTest, WatchdogStartsAStoppedServiceAndSaysSo) {
  fs::create_directories(root_("/dev"));
  testsupport::SyslogCatcher syslog(root_.path());
  WriteFile(root_("/uptime"), "600.0 1.0\n");
  notifs::SetUptimeFileForTest(root_("/uptime"));
  Stub("starter");
  Setting("EnableTest", "1");
  WriteFile(root_("/run/test.stop"), "1700000000");
  StatusIniSpec s = Svc();
  s.Watchdog = true;
  // No process matches this pattern and the stub only logs its call, so the service still counts
  // as stopped after the start and the text ends at "running".
  s.ProcessPattern = SleepPattern(8);
  s.ServiceCmd = root_("/stubs/starter") + " now";
  s.InitPath = "/etc/init.d/test";
  s.StopTimeFile = "/run/test.stop";
  s.SyslogTag = "testsvc";
  const std::string ini = Build(s);
  EXPECT_EQ(KeyNames(ini).back(), "running");
  EXPECT_EQ(StubLog(), "starter now\n");

  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject, "{APP_TEST}: Not running, {action}=[{start_service}]");
  EXPECT_EQ(notices[0].line, 81);
  // The notice carries the report of the pid search first, then the command that was run and the
  // time read from StopTimeFile.
  EXPECT_NE(notices[0].content.find("binary results: 0\nRunning Process: [" + s.ServiceCmd +
                                    "]\nLast stopped time: "),
            std::string::npos)
      << notices[0].content;

  std::string lines;
  for (const std::string& l : syslog.Lines()) lines += l;
  EXPECT_NE(lines.find("monit["), std::string::npos) << lines;
  EXPECT_NE(lines.find("'APP_TEST' Watchdog: Not running! EnableTest=1 [FAILED]"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("testsvc[" + std::to_string(::getpid()) +
                       "]: Watchdog: Service APP_TEST is not running : Start the service [" +
                       s.ServiceCmd + "]"),
            std::string::npos)
      << lines;

  // With a systemd unit and systemctl, the unit is started instead.
  fs::remove(root_("/stubs.log"));
  fs::remove(root_("/home/zelmar/watchdog/cache/APP_TEST.ini"));
  Stub("systemctl");
  // The unit file and the systemctl stub are both added only now, so the first build had to use
  // ServiceCmd. The log then holds the systemctl call alone, which shows that the starter was not
  // run as well.
  WriteFile(root_("/etc/systemd/system/test.service"), "[Unit]\n");
  Build(s);
  EXPECT_EQ(StubLog(), "systemctl start test.service\n");
}

TEST_F(StatusTest, FailedProbeRestartsThroughAPrivateSelfDeletingScript) {
  fs::create_directories(root_("/home/zelmar/tmp"));
  Child master(SleepLine(5));
  Setting("EnableTest", "1");
  StatusIniSpec s = Svc();
  s.Watchdog = true;
  // The master is alive, so the failed probe is the only reason for a restart and exactly one
  // notice is expected.
  s.KnownPid = master.pid();
  // Nothing listens on port 9 in the private network.
  s.HTTPCheckAddr = "127.0.0.1:9";
  s.PreRestartCmd = "echo pre >> " + root_("/stubs.log");
  // "$0" is the path of the running script, so this command reports the script's own mode: 700,
  // for the owner alone. Its line comes after "pre", which proves the order of the two commands,
  // and the empty directory afterwards shows that the script removed itself.
  s.ServiceCmd = "stat -c 'mode %a' \"$0\" >> " + root_("/stubs.log");
  Build(s);
  EXPECT_EQ(StubLog(), "pre\nmode 700\n");
  EXPECT_TRUE(fs::is_empty(root_("/home/zelmar/tmp")));
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].line, 145);
  EXPECT_EQ(notices[0].subject.rfind("{APP_TEST}: 127.0.0.1:9 ", 0), 0u) << notices[0].subject;
  EXPECT_NE(notices[0].subject.find(", {action}=[{restart_service}]"), std::string::npos);
}

TEST_F(StatusTest, ProbeAnsweredWithAnyStatusPasses) {
  // A one-shot server answering 500 on loopback.
  Child server(
      "printf 'HTTP/1.1 500 Oops\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\nno'"
      " | socat -T2 TCP-LISTEN:18991,bind=127.0.0.1,reuseaddr STDIO > /dev/null");
  // Looks at the list of listening sockets instead of connecting, because the server answers a
  // single connection and a trial one would use it up.
  testsupport::WaitUntil([] {
    return testsupport::Capture("ss -ltn | grep -c 18991").find('1') != std::string::npos;
  });
  StatusIniSpec s = Svc();
  s.Watchdog = true;
  s.HTTPCheckAddr = "127.0.0.1:18991";
  s.PreRestartCmd = "true";
  EXPECT_TRUE(CheckHTTP(s));
  EXPECT_FALSE(CheckHTTP(s));  // the server is gone
  // Outside watchdog mode no request is made, so the check passes although the server no longer
  // answers.
  s.Watchdog = false;
  EXPECT_TRUE(CheckHTTP(s));
}

TEST_F(StatusTest, SyslogReportsWhetherItWasReached) {
  // Nothing listens under the temporary root yet, so the message cannot be delivered and the call
  // reports false.
  EXPECT_FALSE(tosyslogGen("nobody listens", "nginx"));
  fs::create_directories(root_("/dev"));
  testsupport::SyslogCatcher syslog(root_.path());
  EXPECT_TRUE(tosyslogGen("hello", "nginx"));
  const auto lines = syslog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The priority is facility * 8 + severity: facility 0 and severity 5 (notice) give 5.
  EXPECT_EQ(lines[0].rfind("<5>", 0), 0u) << lines[0];  // kern.notice
  EXPECT_NE(lines[0].find(" nginx[" + std::to_string(::getpid()) + "]: hello"), std::string::npos);
}

}  // namespace
}  // namespace zelmarunix
