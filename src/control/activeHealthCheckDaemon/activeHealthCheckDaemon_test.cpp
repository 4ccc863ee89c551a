/*
 * Runs Start, Stop, Status and the configuration functions against a temporary root directory and
 * compares the files, processes and outside calls they leave behind with fixed expectations. The
 * fixture puts shipped files, stub tools and a REST stub in place, and a shell script plays the
 * health-check program, so real processes are started and signalled. Tests find the daemon through
 * its pid file, and the recorded configuration builds tell whether an operation changed something
 * nginx must pick up. Processes are switched to uid 33, which needs a run as root. The last tests
 * start no daemon and check only the configuration text, the enable switch and the service record.
 */
#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace activeHealthCheckDaemon {
namespace {

using namespace std::chrono_literals;

// The appliance's REST service: records the path of every request on its
// unix socket and answers 200.
class RestStub {
 public:
  // The socket is bound and listening before the thread exists, so a client may connect as soon as
  // the constructor returns; early connections wait in the backlog of 8.
  explicit RestStub(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array; snprintf cuts a longer path and still ends it with a zero
    // byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    // A socket file left at the path would make bind fail with EADDRINUSE, hence the unlink just
    // before.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "REST stub cannot listen on " << path;
      // No thread is started on this path, which is why the destructor asks joinable() before it
      // joins.
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, join waits for it, and only then is the descriptor
  // closed. Closing first would leave the thread polling a number the process may already have
  // given to another file.
  ~RestStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, because the serving thread may append while the test looks
  // at the result.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Handles one connection at a time. The 50 ms poll timeout is what lets an idle loop notice
  // stop_; a blocking accept would hang the destructor's join.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it. End of input or an error leaves the loop with what has come so far. A body
      // is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /system/monit/reload HTTP/1.1" sp1 is 3 and sp2 is 24, so the path is the 20
      // characters from position 4. Without any space sp1 is npos, sp1 + 1 wraps to 0, and the
      // check below drops the request.
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        std::lock_guard lock(mu_);
        // Stored before the answer is written: a caller that has received its 200 finds its path
        // already in the list.
        paths_.push_back(req.substr(sp1 + 1, sp2 - sp1 - 1));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  // Written by the destructor's thread and read by the serving thread without the lock, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards paths_.
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Names relative to the source directory, and equally to nginx's resty library directory. The last
// one lies in a subdirectory, so installing must create that too.
const char* const kLua[] = {"backend_metrics.lua",
                            "balancer_sticky.lua",
                            "healthcheck_active.lua",
                            "balancer.lua",
                            "balancer_sticky_optimized.lua",
                            "healthcheck.lua",
                            "sticky.lua",
                            "balancer_adaptive.lua",
                            "sticky_response.lua",
                            "librestychash.so",
                            "chash.lua",
                            "balancer/utils.lua"};

// A whole appliance under a temporary root: the shipped files, stub init
// tools, a stub REST service, and the main configuration build recorded.
// The health-check program is a shell script run for real through setsid
// and nohup as www-data.
class HealthCheckTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one begins with the feature switched on, nothing installed and
  // no recorded builds.
  void SetUp() override {
    // www-data must reach the program inside the root.
    ::chmod(root_.path().c_str(), 0755);
    const std::string stubs = root_("/stubs");
    std::filesystem::create_directories(stubs);
    for (const char* name :
         {"update-rc.d", "systemd-sysv-install", "chkconfig", "systemctl", "monit"}) {
      Script(stubs + "/" + name, "echo \"${0##*/} $*\" >> " + root_("/tool-calls") + "\n");
    }
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs.c_str(), 1);
    for (const char* dir :
         {"/etc/init.d", "/etc/systemd/system", "/etc/monit/conf.d", "/etc/rsyslog.d",
          "/etc/nginx/conf.d", "/usr/share/zelmar-core/ressources/logs/web",
          "/usr/share/nginx/lualib/resty"}) {
      std::filesystem::create_directories(root_(dir));
    }
    // The newline is deliberate: the switch is compared after trimming, so "1\n" counts as on.
    Setting("NginxActiveHealthCheckDaemonEnabled", "1\n");
    Ship();
    // Replaces the real build with one that notes its argument, false for the live and true for
    // the staging configuration. The lock is there because operations may run on a thread other
    // than the test's.
    NginxService::BuildMainConfig.Set([this](bool staging) {
      std::lock_guard lock(mu_);
      builds_.push_back(staging);
      return false;  // keeps the nginx restart from starting nginx
    });
  }
  void TearDown() override {
    // No daemon outlives its test.
    const int pid = futils::GetPIDFromFile(root_("/var/run/nginx-healthcheck/healthcheck.pid"));
    // kill gives 0 and negative numbers a group meaning, and 1 is init, so only larger pids pass.
    // IsOurDaemon then keeps a foreign process named in the pid file alive. SIGKILL is used
    // because the script may have been told to ignore SIGTERM.
    if (pid > 1 && IsOurDaemon(pid)) ::kill(pid, SIGKILL);
    // The replacement captures this fixture's address, so it must be gone before the fixture is
    // destroyed.
    NginxService::BuildMainConfig.Reset();
    ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  }

  // Mode 0755 lets www-data execute the file, not just the root user who wrote it.
  void Script(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // Changes only the file on disk. A test that needs a value already read to be seen anew must
  // also call sockets::ResetTempCache.
  void Setting(const std::string& key, const std::string& value) {
    testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/" + key), value);
  }
  std::string Src(const std::string& name) { return root_(std::string(kSourceDir) + "/" + name); }

  // The files the appliance ships.
  void Ship() {
    // The script answers -short-version and exits; otherwise it records its pid, prints its
    // arguments and ids, and loops. It looks for /ignore-term once, at its beginning, so that file
    // must exist before Start. The loop sleeps in short steps so that a sleep child left behind by
    // a killed shell is gone within 0.2 seconds.
    Script(Src("healthcheck"),
           "if [ \"$1\" = -short-version ]; then echo 'healthcheck 2.4.1'; exit 0; fi\n"
           "[ -f " +
               root_("/ignore-term") +
               " ] && trap '' TERM\n"
               "echo $$ > " +
               root_("/var/log/nginx-active-health-check/stub.pid") +
               "\n"
               "echo \"args: $*\"\n"
               "echo \"ids: $(id -u) $(id -g) $(id -G)\"\n"
               "while :; do sleep 0.2; done\n");
    // Each module's content carries its own name, so a file installed under the wrong name fails
    // the comparison.
    for (const char* name : kLua) testsupport::WriteFile(Src(name), std::string("-- ") + name);
    testsupport::WriteFile(Src("healthcheck-api.conf"), "location /hc {}\n");
  }

  // Hands over the recorded builds and empties the list, so the next call reports only what
  // happened since. Tests also call it just to discard the builds of a preparing Start.
  std::vector<bool> TakeBuilds() {
    std::lock_guard lock(mu_);
    return std::exchange(builds_, {});
  }
  int DaemonPid() { return futils::GetPIDFromFile(root_(std::string(kPidFile))); }
  // The raw text, for checking the exact bytes that DaemonPid's parsing would hide.
  std::string PidText() { return testsupport::ReadFile(root_(std::string(kPidFile))); }
  std::string Progress() {
    return testsupport::ReadFile(
        root_("/usr/share/zelmar-core/ressources/logs/web/nginx.restart.progress"));
  }
  std::string SettingNow(const std::string& key) {
    return testsupport::ReadFile(root_("/etc/zelmar-core/settings/Daemons/" + key));
  }

  // Must be declared before rest_, whose initialiser uses it. Members are destroyed in reverse, so
  // the stub stops serving before the directory goes away.
  testsupport::TempRoot root_;
  RestStub rest_{root_("/usr/share/zelmar-core/bin/run/zelmarrest.sock")};
  std::mutex mu_;
  std::vector<bool> builds_;
};

// A process of `uid` that is not the health-check program.
pid_t Sleeper(uid_t uid) {
  // The child leaves only through exec or _exit, so it never returns into the test framework's
  // code. The caller owns the process and must both kill it and wait for it, or a zombie stays
  // behind.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group comes first: once setuid has given up root, the process may no longer change its
    // group.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(1);
  }
  // Running the program, under its uid: no longer a copy of the test.
  testsupport::WaitUntil([pid] { return futils::ProcessCommandLine(pid) == "sleep 30"; });
  return pid;
}

// Each "@" stands for the temporary root, which differs from run to run; WithRoot fills it in.
const char kDefaultConfig[] =
    "nginx:\n"
    "    config_file: @/etc/nginx/nginx.conf\n"
    "    watch_interval: 500ms\n"
    "    api_endpoint: http://127.0.0.1:9099\n"
    "workers:\n"
    "    count: 4\n"
    "    queue_size: 1000\n"
    "    concurrency_limit: 100\n"
    "state:\n"
    "    file: @/var/run/nginx-healthcheck/state.json\n"
    "    interval: 5s\n"
    "    shared_memory_api: http://127.0.0.1:9099/internal/health-state\n"
    "metrics:\n"
    "    enabled: true\n"
    "    port: 9090\n"
    "    path: /metrics\n"
    "    history:\n"
    "        enabled: true\n"
    "        max_age: 30d\n"
    "        max_entries: 100000\n"
    "        storage_file: @/var/lib/nginx-active-health-check/metrics-history.json\n"
    "        save_interval: 5m\n"
    "logging:\n"
    "    level: info\n"
    "    service_log: @/var/log/nginx-active-health-check/service.log\n"
    "    health_log: @/var/log/nginx-active-health-check/healthcheck.log\n"
    "    rotation:\n"
    "        max_size: 100MB\n"
    "        max_age: 7d\n"
    "        max_backups: 10\n"
    "        compress: true\n"
    "profiling:\n"
    "    enabled: false\n"
    "    port: 6060\n"
    "\n"
    "network:\n"
    "  # Optional: Bind to specific network interface\n"
    "  # outgoing_interface: eth0\n";

// With root "/tmp/r", "@/etc/nginx/nginx.conf" becomes "/tmp/r/etc/nginx/nginx.conf". Each round
// searches from the front again, so the root itself must not contain "@".
std::string WithRoot(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
  return text;
}

TEST_F(HealthCheckTest, FirstStartInstallsAndRunsTheProgramAsWwwData) {
  Start();

  // Configuration: every setting unset gives the defaults.
  const std::string config = root_(std::string(kConfigFile));
  EXPECT_EQ(testsupport::ReadFile(config), WithRoot(kDefaultConfig, root_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The pid file names the program itself: setsid and nohup replaced
  // themselves with it.
  const int pid = DaemonPid();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(PidText(), std::to_string(pid)) << "decimal, no newline";
  // The script wrote its own $$, so equality proves that the pid file holds the program's pid and
  // not that of a wrapper which started it.
  EXPECT_EQ(futils::FileGetContents(root_("/var/log/nginx-active-health-check/stub.pid")),
            std::to_string(pid));
  EXPECT_TRUE(IsOurDaemon(pid));
  const std::string log =
      testsupport::ReadFile(root_("/var/log/nginx-active-health-check/startup.log"));
  EXPECT_NE(log.find("args: -config=" + config + "\n"), std::string::npos) << log;
  // The three numbers are user, group and the full group list; a supplementary group kept from
  // root would show up in the third.
  EXPECT_NE(log.find("ids: 33 33 33\n"), std::string::npos) << "www-data, no other group: " << log;
  // setsid: a session of its own; nohup: SIGHUP ignored.
  EXPECT_EQ(::getsid(pid), pid);
  const std::string status =
      testsupport::Capture("grep ^SigIgn: /proc/" + std::to_string(pid) + "/status");
  // SigIgn is a hexadecimal mask after a tab, in which signal n is bit n - 1. SIGHUP is 1, so its
  // mask is 1UL << 0, the lowest bit.
  const unsigned long ignored = std::stoul(status.substr(status.find('\t') + 1), nullptr, 16);
  EXPECT_TRUE(ignored & (1UL << (SIGHUP - 1))) << status;

  // Installed files, registration, rule, settings, outside calls.
  EXPECT_TRUE(futils::FileExists(root_(std::string(kProgram))));
  for (const char* name : kLua) {
    EXPECT_EQ(testsupport::ReadFile(root_("/usr/share/nginx/lualib/resty/") + name),
              std::string("-- ") + name);
  }
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/conf.d/healthcheck-api.conf")),
            "location /hc {}\n");
  // The pid file path carries the temporary root, while the start command is the fixed path of the
  // installed binary.
  EXPECT_EQ(testsupport::ReadFile(root_(std::string(kMonitFile))),
            "check process APP_ACTIVE_HEALTH_CHECK with pidfile " +
                root_("/var/run/nginx-healthcheck/healthcheck.pid") +
                "\n\tstart program = \"/usr/local/sbin/reverse-proxy "
                "-start-active-health-check\"\n");
  const std::string init = testsupport::ReadFile(root_(std::string(kInitPath)));
  EXPECT_NE(init.find(" reload)\n    /usr/local/sbin/reverse-proxy -restart-active-health-check\n"),
            std::string::npos)
      << init;
  EXPECT_EQ(SettingNow("ACTIVE_HEALTH_CHECK_DAEMON_VER"), "healthcheck 2.4.1");
  EXPECT_EQ(SettingNow("ACTIVE_HEALTH_CHECK_WEB_LOCATION"), "1");
  const auto paths = rest_.Paths();
  // Searched for rather than compared as a list, so the order of the requests and any others stay
  // open here.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/system/monit/reload"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/webconsole/reconfigure"), paths.end());
  // Everything was new: live build, then the nginx restart's staging build.
  EXPECT_EQ(TakeBuilds(), (std::vector<bool>{false, true}));
  EXPECT_NE(Progress().find("{starting} {success}"), std::string::npos) << Progress();

  // The console's status text finds the daemon through the pid file.
  const std::string ini = Status(false);
  // rfind with position 0 can match only at the very start, so this is a "begins with" check.
  EXPECT_EQ(ini.rfind("[APP_ACTIVE_HEALTH_CHECK]\n", 0), 0u) << ini;
  // The blanks around "=" may vary, but the newlines on both sides pin the whole line: a value of
  // 10 does not pass for 1, nor a longer number for the pid.
  EXPECT_TRUE(RE2::PartialMatch(ini, "\\ninstalled +=\\s*1\\n")) << ini;
  EXPECT_TRUE(RE2::PartialMatch(ini, "\\nrunning +=\\s*1\\n")) << ini;
  EXPECT_TRUE(RE2::PartialMatch(ini, "\\nmaster_pid +=\\s*" + std::to_string(pid) + "\\n")) << ini;

  // Stop with the feature on: the daemon ends, nothing is uninstalled.
  Stop();
  EXPECT_FALSE(futils::ProcessExists(pid));
  EXPECT_FALSE(futils::FileExists(root_(std::string(kPidFile))));
  EXPECT_TRUE(futils::FileExists(root_(std::string(kProgram))));
  // An uninstall would have recorded builds, as StopWithFeatureOffUninstalls shows.
  EXPECT_TRUE(TakeBuilds().empty());
}

TEST_F(HealthCheckTest, SecondStartKeepsTheRunningDaemonAndRebuildsOnlyOnChange) {
  Start();
  const int pid = DaemonPid();
  ASSERT_GT(pid, 1);
  TakeBuilds();

  // Unchanged install: no rebuild, same daemon, configuration rewritten.
  Setting("NginxActiveHealthCheckWorkersCount", "8");
  // Without this, the next Start could still be given the worker count remembered from the first
  // one instead of the 8 on disk.
  sockets::ResetTempCache();
  Start();
  // The same pid shows that the daemon was neither stopped nor started anew, although its
  // configuration file was rewritten.
  EXPECT_EQ(DaemonPid(), pid);
  EXPECT_TRUE(TakeBuilds().empty());
  EXPECT_NE(testsupport::ReadFile(root_(std::string(kConfigFile))).find("    count: 8\n"),
            std::string::npos);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"Lua module changed", [&] { testsupport::WriteFile(Src("chash.lua"), "-- v2"); }},
      {"include missing",
       [&] { std::filesystem::remove(root_("/etc/nginx/conf.d/healthcheck-api.conf")); }},
  };
  // The cases build on each other: each Start repairs the installation, so the next case differs
  // from it in just one file.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    Start();
    EXPECT_EQ(TakeBuilds(), (std::vector<bool>{false, true}));
    EXPECT_EQ(DaemonPid(), pid);
  }
  EXPECT_EQ(testsupport::ReadFile(root_("/usr/share/nginx/lualib/resty/chash.lua")), "-- v2");
}

TEST_F(HealthCheckTest, StopKillsADaemonThatIgnoresSigterm) {
  // Must come before Start, because the script decides once, at its beginning, whether to ignore
  // SIGTERM.
  testsupport::WriteFile(root_("/ignore-term"), "");
  Start();
  const int pid = DaemonPid();
  ASSERT_GT(pid, 1);
  const auto before = std::chrono::steady_clock::now();
  Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // Waits instead of checking once, since a process may remain visible for a moment after SIGKILL.
  EXPECT_TRUE(testsupport::WaitUntil([pid] { return !futils::ProcessExists(pid); }));
  EXPECT_FALSE(futils::FileExists(root_(std::string(kPidFile))));
  // SIGKILL comes about 5 seconds after SIGTERM, not at once; how much
  // later depends on the machine's load, so only a hang is ruled out.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, testsupport::kWaitLimit);
}

TEST_F(HealthCheckTest, PidFileOfAnotherProcessIsRemovedWithoutSignal) {
  struct Case {
    const char* name;
    uid_t uid;
  };
  // The uid 33 process has the right user and differs only in its program, so matching the user
  // alone would not be enough to pass this test.
  for (const Case& c : {Case{"root process", 0}, Case{"www-data process, other program", 33}}) {
    SCOPED_TRACE(c.name);
    const pid_t other = Sleeper(c.uid);
    std::filesystem::create_directories(root_("/var/run/nginx-healthcheck"));
    testsupport::WriteFile(root_(std::string(kPidFile)), std::to_string(other));
    EXPECT_FALSE(IsOurDaemon(other));

    Stop();
    EXPECT_FALSE(futils::FileExists(root_(std::string(kPidFile))));
    EXPECT_TRUE(futils::ProcessExists(other)) << "signalled";

    // Start does not take it for the daemon either.
    testsupport::WriteFile(root_(std::string(kPidFile)), std::to_string(other));
    Start();
    EXPECT_NE(DaemonPid(), other);
    EXPECT_TRUE(IsOurDaemon(DaemonPid()));
    EXPECT_TRUE(futils::ProcessExists(other));
    // Ends the daemon that Start launched, so the next round begins with none running.
    Stop();

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

TEST_F(HealthCheckTest, StalePidFilesAreReplaced) {
  // Killed and also waited for, so its pid names no process, not even a zombie.
  const pid_t dead = Sleeper(0);
  ::kill(dead, SIGKILL);
  ::waitpid(dead, nullptr, 0);
  // A number that is no valid pid, a negative one, text without a number, and a pid whose process
  // has ended. Passed to kill, 0 would mean the caller's own process group and -5 the group 5.
  for (const std::string& stale :
       {std::string("0"), std::string("-5"), std::string("abc"), std::to_string(dead)}) {
    SCOPED_TRACE(stale);
    std::filesystem::create_directories(root_("/var/run/nginx-healthcheck"));
    testsupport::WriteFile(root_(std::string(kPidFile)), stale);
    Start();
    const int pid = DaemonPid();
    EXPECT_TRUE(IsOurDaemon(pid));
    Stop();
    EXPECT_FALSE(futils::ProcessExists(pid));
  }
}

TEST_F(HealthCheckTest, StopWithFeatureOffUninstalls) {
  Start();
  const int pid = DaemonPid();
  TakeBuilds();
  // Ship does not provide this second include file, so it is made here to show that uninstalling
  // removes it too.
  testsupport::WriteFile(root_("/etc/nginx/conf.d/healthcheck-status.conf"), "");
  // The settings cache is left alone: the switch is read from disk, so the change counts at once.
  Setting("NginxActiveHealthCheckDaemonEnabled", "0");

  Stop();
  EXPECT_FALSE(futils::ProcessExists(pid));
  for (const std::string& path :
       {std::string(kProgram), std::string(kMonitFile), std::string(kInitPath),
        std::string("/etc/nginx/conf.d/healthcheck-api.conf"),
        std::string("/etc/nginx/conf.d/healthcheck-status.conf")}) {
    EXPECT_FALSE(futils::FileExists(root_(path))) << path;
  }
  // Lua modules and configuration stay.
  EXPECT_TRUE(futils::FileExists(root_("/usr/share/nginx/lualib/resty/chash.lua")));
  EXPECT_TRUE(futils::FileExists(root_(std::string(kConfigFile))));
  EXPECT_EQ(SettingNow("ACTIVE_HEALTH_CHECK_WEB_LOCATION"), "0");
  const auto paths = rest_.Paths();
  ASSERT_GE(paths.size(), 2u);
  // Start has already sent requests of its own, so only the last two are compared, here with their
  // order. The size check above keeps end() - 2 inside the list.
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()),
            (std::vector<std::string>{"/webconsole/reconfigure", "/system/monit/reload"}));
  EXPECT_EQ(TakeBuilds(), (std::vector<bool>{false, true}));

  // Start while off does nothing but report the failure.
  Start();
  EXPECT_FALSE(futils::FileExists(root_(std::string(kProgram))));
  EXPECT_NE(Progress().find("{starting} {failed}"), std::string::npos) << Progress();
}

TEST_F(HealthCheckTest, OperationsWaitForTheLockFile) {
  std::filesystem::create_directories(root_("/var/run/nginx-healthcheck"));
  // Another process's Start holds the lock file.
  const int fd = ::open(root_(std::string(kLockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process. A second open of the same path therefore
  // conflicts even within this process, which lets the test play the other one.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  // Stop blocks until the lock is free, so it needs a thread of its own while the test goes on to
  // look and then release.
  std::thread stopper([&] {
    Stop();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  // Not even the first progress line may be there: the lock has to be taken before the operation
  // reports anything.
  EXPECT_EQ(Progress().find("{stopping}"), std::string::npos) << "Stop ran under another's lock";
  ::close(fd);
  // Closing the descriptor has dropped the lock, so Stop can proceed; after the join its progress
  // text is complete.
  stopper.join();
  EXPECT_NE(Progress().find("{stopping}"), std::string::npos);
}

TEST(HealthCheckConfig, SettingsReachTheConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<std::string> want;  // lines the text holds
  };
  // The refused names each break a different rule. "lo" is ignored for its length of two, although
  // ValidInterfaceName's pattern allows it; "eth0123456789abc" has 16 characters, one more than
  // the 15 allowed; the one with a newline would add a top-level section to the YAML. Level 1
  // gives debug, 3 error, and 7 an empty string in quotes.
  const std::vector<Case> cases = {
      {"short interface ignored",
       {{"NginxActiveHealthCheckOutgoingInterface", "lo"}},
       {"  # outgoing_interface: eth0\n"}},
      {"interface written",
       {{"NginxActiveHealthCheckOutgoingInterface", "eth1"}},
       {"  outgoing_interface: eth1\n"}},
      {"alias label written",
       {{"NginxActiveHealthCheckOutgoingInterface", "eth0:1"}},
       {"  outgoing_interface: eth0:1\n"}},
      {"YAML in the name refused",
       {{"NginxActiveHealthCheckOutgoingInterface", "eth0\nprofiling: {enabled: true}"}},
       {"  # outgoing_interface: eth0\n"}},
      {"name too long refused",
       {{"NginxActiveHealthCheckOutgoingInterface", "eth0123456789abc"}},
       {"  # outgoing_interface: eth0\n"}},
      {"levels and sizes",
       {{"NginxActiveHealthCheckLogLevel", "3"},
        {"NginxActiveHealthCheckLogMaxSize", "20"},
        {"NginxActiveHealthCheckLogMaxAge", "2"},
        {"NginxActiveHealthCheckMetricsMaxAge", "9"},
        {"NginxActiveHealthCheckQueueSize", "50"}},
       {"    level: error\n", "        max_size: 20MB\n", "        max_age: 2d\n",
        "        max_age: 9d\n", "    queue_size: 50\n"}},
      {"debug level", {{"NginxActiveHealthCheckLogLevel", "1"}}, {"    level: debug\n"}},
      {"unknown level is empty", {{"NginxActiveHealthCheckLogLevel", "7"}}, {"    level: \"\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    // The cache outlives a case, so values read in the previous one would otherwise leak into this
    // one despite its new root.
    sockets::ResetTempCache();
    for (auto [key, value] : c.settings) {
      testsupport::WriteFile(root(std::string("/etc/zelmar-core/settings/Daemons/") + key), value);
    }
    const std::string text = ConfigText();
    for (const std::string& line : c.want) {
      // The wanted strings end in a newline, so a value with extra characters after it does not
      // match.
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n--\n" << text;
    }
    // Checked in every case. The regular text has a newline right after "profiling:", so only the
    // injected form with a brace can match.
    EXPECT_EQ(text.find("profiling: {"), std::string::npos);
  }
}

TEST(HealthCheckConfig, EnabledOnlyByExactlyOneOnDisk) {
  struct Case {
    const char* content;
    bool want;
  };
  // Surrounding blanks are trimmed, but nothing is converted: "01" and "true" stay off, as does an
  // empty file.
  for (const Case& c : {Case{"1\n", true}, Case{" 1 ", true}, Case{"true", false},
                        Case{"01", false}, Case{"", false}}) {
    testsupport::TempRoot root;
    sockets::ResetTempCache();
    // Makes cache and file disagree in the last three cases, which would come out as on if the
    // cache were asked.
    sockets::SET_INFO_STR("NginxActiveHealthCheckDaemonEnabled", "1");  // the cache says on
    testsupport::WriteFile(
        root("/etc/zelmar-core/settings/Daemons/NginxActiveHealthCheckDaemonEnabled"), c.content);
    EXPECT_EQ(IsDaemonEnabled(), c.want) << "[" << c.content << "]";
  }
}

TEST(HealthCheckConfig, ServiceRecord) {
  const zelmarunix::ServiceDefinition d = ServiceConfig();
  EXPECT_EQ(d.StartCmd, "/usr/local/sbin/reverse-proxy -start-active-health-check");
  EXPECT_EQ(d.DaemonCmd, d.StartCmd);
  EXPECT_EQ(d.StopCmd, "/usr/local/sbin/reverse-proxy -stop-active-health-check");
  EXPECT_EQ(d.RestartCmd, "/usr/local/sbin/reverse-proxy -restart-active-health-check");
  EXPECT_EQ(d.ReloadCmd, d.RestartCmd);
  // No temporary root exists in this test, so the path appears without a prefix.
  EXPECT_EQ(d.PidPath, "/var/run/nginx-healthcheck/healthcheck.pid");
  EXPECT_EQ(d.AppName, "APP_ACTIVE_HEALTH_CHECK");
  EXPECT_TRUE(d.NoMonit);
  EXPECT_TRUE(d.ProcessPattern.empty());
  EXPECT_EQ(d.EnableKey, "NginxActiveHealthCheckDaemonEnabled");
  EXPECT_EQ(StartResultName(1), "AlreadyRunning");
  EXPECT_EQ(StopResultName(0), "StoppedOk");
  // 9 lies outside the enum and must still give a name, since the function takes a plain int.
  EXPECT_EQ(StopResultName(9), "Unknown");
}

}  // namespace
}  // namespace activeHealthCheckDaemon
