// Housekeeping against a real nginx master started under a temporary root,
// in the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/housekeeping.h"
#include "control/nginxtools/modules.h"
#include "core/futils/exec.h"
#include "core/futils/process.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A master of <root>/etc/nginx/nginx.conf with one worker and the status
// listener on 127.0.0.1:1842. setcap, useradd and groupadd are stubs that
// record their arguments, and "nginx" is a wrapper that records its
// command line before it runs the real one: nothing reaches the host.
class NginxHousekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/stubs", "/etc/nginx", "/run", "/var/log/nginx", "/var/lib/nginx",
                            "/home/zelmar/SQLITE"}) {
      fs::create_directories(root_(dir));
    }
    // One line is appended per run, which SetcapRuns() counts.
    Stub("setcap", "echo \"setcap $*\" >> " + root_("/setcap.log"));
    Stub("useradd", "exit 0");
    Stub("groupadd", "exit 0");
    // Through exec the real nginx replaces the shell, so its output and exit status reach the
    // caller unchanged.
    Stub("nginx", "echo \"$*\" >> " + root_("/nginx-args.log") + "\nexec /usr/sbin/nginx \"$@\"");
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root_("/stubs").c_str(), 1);

    const std::string lib = root_("/var/lib/nginx");
    // The log level must be notice or lower, since the tests count messages about signals,
    // reconfiguring and worker starts that nginx writes at that level. The temporary paths are set
    // because the built-in ones lie outside the root.
    WriteFile(conf_, LoadModuleLines() + "error_log " + ErrorLog() +
                         " notice;\nworker_processes 1;\nevents { worker_connections 64; }\n"
                         "http {\n  access_log off;\n"
                         "  client_body_temp_path " +
                         lib +
                         "/body;\n"
                         "  proxy_temp_path " +
                         lib +
                         "/proxy;\n"
                         "  fastcgi_temp_path " +
                         lib +
                         "/fastcgi;\n"
                         "  uwsgi_temp_path " +
                         lib +
                         "/uwsgi;\n"
                         "  scgi_temp_path " +
                         lib +
                         "/scgi;\n"
                         "  server { listen 127.0.0.1:1842; return 200 \"ok\\n\"; }\n}\n");
    // Started by its full path and not through the wrapper, so nginx-args.log holds only the
    // commands of the code under test. The -c argument is what GetPID later looks for in the
    // command line.
    const futils::RunOutcome start = futils::RunProcess(
        {.argv = {"/usr/sbin/nginx", "-c", conf_, "-g", "pid " + PidFile() + ";"},
         .timeout = 30s,
         .fixed_env = false});
    ASSERT_TRUE(start.ok()) << start.output;
    // nginx goes to the background, so the command can return before the pid file is written and
    // the worker runs.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return futils::ProcessExists(Master()); }))
        << ReadFile(ErrorLog());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Workers().size() == 1; }));
  }

  void TearDown() override {
    // Read before the signal, because nginx deletes its pid file when it stops.
    const int master = Master();
    if (futils::ProcessExists(master)) {
      ::kill(master, SIGTERM);
      // The next test needs port 1842 free, and the root should not be removed under a running
      // master.
      testsupport::WaitUntil([&] { return !futils::ProcessExists(master); });
    }
    ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  }

  void Stub(const std::string& name, const std::string& body) {
    const std::string p = root_("/stubs/" + name);
    WriteFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  std::string PidFile() const { return root_("/run/nginx.pid"); }
  std::string ErrorLog() const { return root_("/var/log/nginx/error.log"); }
  int Master() const { return futils::GetPIDFromFile(PidFile()); }
  // Other nginx processes may be visible, so only children of this master count. During a reload
  // the old and the new worker can both be listed.
  std::vector<int> Workers() const {
    std::vector<int> out;
    for (int pid : futils::PIDOFPatternALL(R"(nginx:\s+worker process)")) {
      if (futils::GetPPID(pid) == Master()) out.push_back(pid);
    }
    return out;
  }
  // One worker, one worker started per reconfiguration, and the log quiet
  // for a moment.
  bool Settled() const {
    // A start logs one worker, and each reconfiguration one more: after a single reload, two start
    // messages must stand against one ": reconfiguring". The check alone could pass just before
    // further messages arrive, hence the second look at the log after 300 ms.
    return testsupport::WaitUntil([&] {
      const std::string before = ReadFile(ErrorLog());
      if (Workers().size() != 1 ||
          Count(before, "start worker process ") != 1 + Count(before, ": reconfiguring\n")) {
        return false;
      }
      std::this_thread::sleep_for(300ms);
      return ReadFile(ErrorLog()) == before;
    });
  }
  int SetcapRuns() const { return Count(ReadFile(root_("/setcap.log")), "setcap "); }

  testsupport::TempRoot root_;
  // Declared after root_, because members are initialised in that order and the path needs the
  // root.
  const std::string conf_ = root_("/etc/nginx/nginx.conf");
};

TEST_F(NginxHousekeeping, ReloadsOnceAfterDeletingAndNotWhenNothingChanged) {
  {
    // The inner block releases the writing handle before CleanWebAndProxies opens its own
    // read-only one.
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db.has_value()) << db.error().text();
    ASSERT_TRUE((*db)
                    ->Exec("CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "zorder INTEGER, enabled INTEGER)")
                    .has_value());
    ASSERT_TRUE(
        (*db)
            ->Exec("INSERT INTO nginx_services (ID, zorder, enabled) VALUES (5, 2, 1), (7, 0, 1)")
            .has_value());
  }
  const std::string reverse = root_("/etc/nginx/reverse.d/");
  fs::create_directories(reverse);
  // Site 5 has order 2 and keeps two names, site 7 has order 0 and keeps one. No site 9 exists,
  // and "default.conf" fits no site, so these last two must go.
  for (const char* name : {"2-5.conf", "0-5.conf", "0-7.conf", "0-9.conf", "default.conf"}) {
    WriteFile(reverse + name, "# site\n");
  }
  // A reload starts a new worker process, so a changed pid later proves that it took place.
  const int worker = Workers().at(0);

  ASSERT_TRUE(CleanWebAndProxies(true));
  EXPECT_TRUE(fs::exists(reverse + "2-5.conf"));
  EXPECT_TRUE(fs::exists(reverse + "0-5.conf"));
  EXPECT_TRUE(fs::exists(reverse + "0-7.conf"));
  EXPECT_FALSE(fs::exists(reverse + "0-9.conf"));
  EXPECT_FALSE(fs::exists(reverse + "default.conf"));

  EXPECT_EQ(SetcapRuns(), 1);
  // The reload command returns once the signal is sent, so the change has to be awaited. Asking
  // for exactly one worker also waits until the old one has left.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto now = Workers();
    return now.size() == 1 && now[0] != worker;
  })) << "the worker was not replaced: no reload";
  // Both signal commands reached this master through its own pid file.
  const std::string args = ReadFile(root_("/nginx-args.log"));
  // The equality fixes the order, reload before reopen, and shows that no further nginx command
  // was run.
  EXPECT_EQ(args, "-c " + conf_ + " -g pid " + PidFile() + "; -s reload\n" + "-c " + conf_ +
                      " -g pid " + PidFile() + "; -s reopen\n");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Count(ReadFile(ErrorLog()), "(SIGUSR1) received from") == 1;
  })) << "the reopen did not reach the master\n"
      << ReadFile(ErrorLog());
  // Only a lower bound, because Reload also sends SIGHUP to the workers, and how many of those
  // signals get logged depends on timing.
  EXPECT_GE(Count(ReadFile(ErrorLog()), "(SIGHUP) received from"), 1);
  EXPECT_EQ(Count(ReadFile(ErrorLog()), "[error]"), 0) << ReadFile(ErrorLog());
  EXPECT_EQ(ReadFile(root_("/setcap.log")),
            "setcap cap_net_bind_service=+ep " + root_("/stubs/nginx") + "\n");

  // One reload: the master reads the tree once.
  ASSERT_TRUE(Settled());
  // Had Reload sent the master a SIGHUP of its own after the successful command, a second line
  // would stand here.
  EXPECT_EQ(Count(ReadFile(ErrorLog()), ": reconfiguring\n"), 1) << ReadFile(ErrorLog());
  const int reloaded_worker = Workers().at(0);
  // Taken after the log has settled, so that late messages of the first run are not blamed on the
  // second.
  const int hups = Count(ReadFile(ErrorLog()), "(SIGHUP) received from");
  // With nothing left to delete the call still succeeds, but the counts and the worker's pid must
  // stay as they were.
  ASSERT_TRUE(CleanWebAndProxies(true));
  EXPECT_EQ(SetcapRuns(), 1);
  EXPECT_EQ(Count(ReadFile(root_("/nginx-args.log")), "-s reload"), 1);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Workers(), std::vector<int>{reloaded_worker});
  EXPECT_EQ(Count(ReadFile(ErrorLog()), "(SIGHUP) received from"), hups);
  EXPECT_EQ(Count(ReadFile(ErrorLog()), "(SIGUSR1) received from"), 1);
}

// Covers two of the lookups in GetPID, the pid file and the command line, and then the result when
// all of them fail.
TEST_F(NginxHousekeeping, FindsTheMasterWithoutItsPidFileAndNothingAfterItStopped) {
  const int master = Master();
  EXPECT_EQ(GetPID(), master);
  // Without the pid file, by its command line.
  fs::rename(PidFile(), root_("/run/nginx.pid.moved"));
  // The file is moved and not deleted, because Master() and with it the cleanup after the test
  // read it again.
  EXPECT_EQ(GetPID(), master);
  fs::rename(root_("/run/nginx.pid.moved"), PidFile());

  ::kill(master, SIGTERM);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !futils::ProcessExists(master); }));
  // The 0 also needs the test's own network namespace: an nginx listening elsewhere on the host
  // could be found through netstat.
  EXPECT_EQ(GetPID(), 0);
  EXPECT_FALSE(Reload());
  // Reload gives up before it reaches the setcap step when there is no master.
  EXPECT_EQ(SetcapRuns(), 0);
}

}  // namespace
}  // namespace nginxtools
