/*
 * Runs real child programs through the runners and compares output, error text and command log
 * with exact expectations. Tests built on ExecTest work under a private root that holds the log,
 * while the plain RunProcess and RandHex32 tests need none. Several scripts print process ids or
 * their own process state, which the test then checks against /proc. Stub programs reach the
 * lookup through REVERSE_PROXY_PROGRAM_DIRS, and the cache tests seed CacheMem directly. The
 * timeout tests wait out real limits of 5, 10 and 40 seconds, so the sleeps in their scripts must
 * stay longer than those limits.
 */
#include "core/futils/exec.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/CacheMem/CacheMem.h"
#include "support/support.h"

namespace futils {
namespace {

using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

// The mode is set by chmod after the write, so the umask does not affect it and a stub can be made
// deliberately non-executable with 0644.
void WriteProgram(const std::string& path, std::string_view body, mode_t mode = 0755) {
  WriteFile(path, body);
  ::chmod(path.c_str(), mode);
}

// The final newline yields no empty last entry: "hi\nerr\n" gives two lines and "" gives none. The
// line counts asserted below depend on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A process that is gone or only waits to be reaped.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two characters after the closing parenthesis, as in "123 (sh) Z 1".
  // Searching from the end copes with program names that contain parentheses or spaces. If the
  // process vanished before its stat file was read, no parenthesis is found and it counts as alive
  // until the next call.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// A killed process may still be tearing down when the call returns.
bool Ends(pid_t pid) {
  // Polls instead of checking once, because SIGKILL is delivered asynchronously. A zombie
  // satisfies it, so the test need not be the one that reaps the process.
  return testsupport::WaitUntil([pid] { return !Alive(pid); });
}

// Points REVERSE_PROXY_PROGRAM_DIRS at a private directory for one test.
class ProgramDir {
 public:
  // The variable also lists a directory that does not exist ahead of the private one, so a stub is
  // found only if the search goes on past it.
  explicit ProgramDir(const TempRoot& root) : dir_(root("/stubs")) {
    std::filesystem::create_directories(dir_);
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", ("/nonexistent:" + dir_).c_str(), 1);
  }
  // Unsets the variable instead of restoring an earlier value, so two of these objects must not
  // overlap in one process.
  ~ProgramDir() { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }
  std::string Add(const std::string& name, std::string_view body, mode_t mode = 0755) {
    WriteProgram(dir_ + "/" + name, body, mode);
    return dir_ + "/" + name;
  }

 private:
  std::string dir_;
};

// GoogleTest builds a new fixture for each test, so the log starts empty and a test can assert on
// its whole content.
class ExecTest : public ::testing::Test {
 protected:
  ExecTest() { std::filesystem::create_directories(root_("/var/log")); }
  std::string Log() const { return ReadFile(root_("/var/log/executor.log")); }
  TempRoot root_;
};

TEST(ExecEnv, HoldsTheFixedEntriesWithAFreshSecret) {
  const std::vector<std::string> env = ExecEnv();
  ASSERT_EQ(env.size(), 23u);
  // The secret differs from call to call, so its form is matched here and a second call is
  // compared at the end.
  EXPECT_TRUE(RE2::FullMatch(env[0], "BOT_SECRET=[0-9a-f]{64}")) << env[0];
  EXPECT_EQ(env[1], "NO_PROXY=127.0.0.1,localhost,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12");
  EXPECT_EQ(env[2], "DEBIAN_FRONTEND=noninteractive");
  EXPECT_EQ(env[3], "http_proxy=");
  EXPECT_EQ(env[4], "all_proxy=");
  EXPECT_EQ(env[5], "LANG=en_US.UTF-8");
  EXPECT_EQ(env[6], "USER=root");
  EXPECT_EQ(env[7], "LOGNAME=root");
  EXPECT_EQ(env[8], "HOME=/home/zelmar");
  EXPECT_EQ(env[9], "LANGUAGE=");
  EXPECT_EQ(env[10], "LC_CTYPE=C");
  EXPECT_EQ(env[21], "LC_IDENTIFICATION=C");
  EXPECT_EQ(env[22], "LC_ALL=C");
  EXPECT_NE(ExecEnv()[0], env[0]);
}

TEST_F(ExecTest, ChildrenSeeOnlyTheFixedEnvironment) {
  ::setenv("RP_LEAK_CHECK", "1", 1);
  // bash's own environment as it received it, and a program run without shell.
  const ExecResult shell = ExecuteShell("tr '\\0' '\\n' < /proc/$$/environ");
  const ExecResult direct = ExecCommand("/usr/bin/env");
  ::unsetenv("RP_LEAK_CHECK");
  ASSERT_TRUE(shell.ok()) << shell.error->text();
  ASSERT_TRUE(direct.ok()) << direct.error->text();
  for (const ExecResult* r : {&shell, &direct}) {
    const std::vector<std::string> got = Lines(r->output);
    std::vector<std::string> want = ExecEnv();
    // A leaked RP_LEAK_CHECK would show up as a 24th line.
    ASSERT_EQ(got.size(), 23u) << r->output;
    EXPECT_TRUE(RE2::FullMatch(got[0], "BOT_SECRET=[0-9a-f]{64}"));
    // The random secret is copied over before comparing; the other 22 entries must match in value
    // and in order.
    want[0] = got[0];
    EXPECT_EQ(got, want);
  }
  // The two runs must not share a secret: the environment is built anew for each child.
  EXPECT_NE(Lines(shell.output)[0], Lines(direct.output)[0]);
}

TEST_F(ExecTest, SuccessfulShellRunIsLoggedWithItsDuration) {
  const ExecResult r = ExecuteShell("echo hi; echo err >&2");
  ASSERT_TRUE(r.ok());
  // Both streams share one output, so the error text appears in the order it was written, after
  // "hi".
  EXPECT_EQ(r.output, "hi\nerr\n");
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  // The file name in the line is this test's, because the default argument
  // SourceLocation::current() is evaluated where ExecuteShell is called.
  EXPECT_TRUE(RE2::FullMatch(
      lines[0], R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d exec_test\.cpp\[futils\.[^\]]+:\d+\]:  )"
                R"(\[echo hi; echo err >&2\] \(\d+\.\d{3} seconds\))"))
      << lines[0];
}

TEST_F(ExecTest, FailingShellRunReturnsOutputAndStatusWithoutLogLine) {
  const ExecResult r = ExecuteShell("echo out; exit 2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "[echo out; exit 2] failed: exit status 2");
  EXPECT_EQ(r.output, "out\n");
  // $$ is bash's own pid, so the shell dies by a signal and the error names the signal instead of
  // an exit status.
  const ExecResult killed = ExecuteShell("kill -TERM $$");
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error->text(), "[kill -TERM $$] failed: signal: terminated");
  // Commands that ran and ended badly leave no log line; a failed start and a timeout do, as the
  // next two tests show.
  EXPECT_EQ(Log(), "");
}

TEST_F(ExecTest, BashThatCannotStartIsLoggedAndReported) {
  ProgramDir programs(root_);
  // Without execute permission the start fails with "permission denied". The error names the
  // stub's path, so the lookup picked it despite its mode.
  programs.Add("bash", "not a program", 0644);
  const ExecResult r = ExecuteShell("echo hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(
      RE2::FullMatch(r.error->text(),
                     R"(exec\.cpp\[futils\.ExecuteShell:\d+\] from exec_test\.cpp\[.*\]:  )"
                     R"(failed to start \[echo hi\]: fork/exec .*/stubs/bash: permission denied)"))
      << r.error->text();
  EXPECT_TRUE(RE2::PartialMatch(Log(), R"(\]:  failed to start command:\[echo hi\] fork/exec )"))
      << Log();
}

TEST_F(ExecTest, ShellTimesOutAfterFortySecondsAndKillsItsGroup) {
  // The final sleep keeps bash itself running past the 40 seconds, so the limit applies and not
  // the drain for leftover background children. The echoed $! is the pid of the first sleep.
  const ExecResult r = ExecuteShell("echo before; sleep 100 & echo $!; sleep 60");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(),
            "[echo before; sleep 100 & echo $!; sleep 60] timed out after 40 seconds");
  const std::vector<std::string> lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0], "before");
  // That sleep would have had about 60 seconds left, so its end comes from the kill of the group.
  EXPECT_TRUE(Ends(std::stoi(lines[1])));
  EXPECT_TRUE(RE2::PartialMatch(
      Log(), R"(\]:  timeout to start command:\[echo before; sleep 100 & echo \$!; sleep 60\] )"
             R"(signal: killed\n$)"))
      << Log();
}

TEST(RunProcess, LimitKillsTheWholeGroupWhileTheProgramRuns) {
  // The limit leaves a busy machine time to start the group; the program
  // runs three times as long.
  const RunOutcome r = RunProcess({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"},
                                   .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(r.timed_out);
  ASSERT_TRUE(r.wait_error.has_value());
  EXPECT_EQ(r.wait_error->text(), "signal: killed");
  // std::stoi throws on an empty string, so this must be asserted first; it stops by itself at the
  // newline after the pid.
  ASSERT_FALSE(r.output.empty()) << "the shell had not started its child";
  EXPECT_TRUE(Ends(std::stoi(r.output)));
}

TEST(RunProcess, BackgroundChildHoldingTheOutputIsLeftRunning) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once while the sleep still holds the output open. The default drain of one
  // second then ends the read.
  const RunOutcome r = RunProcess({.argv = {"/bin/sh", "-c", "echo start; sleep 30 & echo $!"},
                                   .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out);
  const std::vector<std::string> lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 2u);
  const pid_t child = std::stoi(lines[1]);
  // The call did not wait for the child: it still runs.
  EXPECT_TRUE(Alive(child));
  // Returning below 20 seconds shows that neither the limit nor the 30 second sleep was waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::kill(child, SIGKILL);
}

// A child that must end with its caller is started by other means; what it
// gets and what the caller sees are the same as for any other.
TEST(RunProcess, ChildEndingWithItsCallerRunsAsAnyOther) {
  // awk reads its own masks, as exec left them.
  const std::string script =
      "echo out; echo err >&2; cut -d' ' -f5 /proc/$$/stat; "
      "exec awk '/^Sig(Blk|Ign)/ { print $2 } END { exit 3 }' /proc/self/status";
  for (const bool end_with_caller : {false, true}) {
    for (const bool capture_stderr : {true, false}) {
      // Reset for each combination, so a pid left from an earlier run cannot satisfy the check
      // below.
      pid_t started = 0;
      const RunOutcome r = RunProcess({.argv = {"/bin/sh", "-c", script},
                                       .capture_stderr = capture_stderr,
                                       .end_with_caller = end_with_caller,
                                       .started = [&](pid_t pid) { started = pid; }});
      const std::string mode = end_with_caller ? "ending with caller" : "spawned";
      ASSERT_GT(started, 0) << mode;
      std::vector<std::string> lines = Lines(r.output);
      // The lines are "out", "err" when captured, the process group (field 5 of stat), and the two
      // signal masks.
      ASSERT_EQ(lines.size(), capture_stderr ? 5u : 4u) << mode << "\n" << r.output;
      EXPECT_EQ(lines[0], "out") << mode;
      if (capture_stderr) {
        EXPECT_EQ(lines[1], "err") << mode;
      }
      // Keeps the last three lines, so the group is at index 0 and the masks at 1 and 2 whether or
      // not "err" was captured.
      lines.erase(lines.begin(), lines.end() - 3);
      EXPECT_EQ(lines[0], std::to_string(started)) << mode;  // a process group of its own
      // Nothing blocked or ignored among the ordinary signals.
      for (const std::string& mask : {lines[1], lines[2]}) {
        // Signal n is bit n-1, so 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE (13) would
        // show as 0x1000.
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffULL, 0u) << mode << " " << mask;
      }
      ASSERT_TRUE(r.wait_error.has_value()) << mode;
      // The shell replaced itself with awk by exec, so awk's exit status is the one reported.
      EXPECT_EQ(r.wait_error->text(), "exit status 3") << mode;
    }
    bool called = false;
    const RunOutcome missing = RunProcess({.argv = {"/nonexistent/program"},
                                           .end_with_caller = end_with_caller,
                                           .started = [&](pid_t) { called = true; }});
    ASSERT_TRUE(missing.start_error.has_value());
    EXPECT_EQ(missing.start_error->text(),
              "fork/exec /nonexistent/program: no such file or directory");
    EXPECT_FALSE(called);
  }
}

// A caller that dies, as a killed daemon does, takes the child along.
TEST(RunProcess, ChildEndingWithItsCallerDiesWithIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The forked process plays the daemon. It has its own memory, so the pid of the child it starts
  // has to come back through the pipe.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    ::close(report[0]);
    RunProcess({.argv = {"/bin/sleep", "600"}, .end_with_caller = true, .started = [&](pid_t pid) {
                  (void)!::write(report[1], &pid, sizeof pid);
                }});
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = 0;
  // Blocks until the child has started. If the start failed, the caller would exit and, with the
  // write end closed here too, the read would return 0 instead of hanging.
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  // Without this check, a child that had already ended on its own would pass the test below.
  EXPECT_TRUE(Alive(child));
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  EXPECT_TRUE(Ends(child));
  ::kill(child, SIGKILL);  // should it have survived
}

TEST_F(ExecTest, RrdtoolLinesRunUnderShWithFiveSeconds) {
  // The trailing space matters: lines are routed by "/rrdtool " with the space. The sleep of 8
  // seconds exceeds the 5 second limit.
  const ExecResult r = ExecuteShell("echo partial; sleep 8; echo /usr/bin/rrdtool ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "context deadline exceeded");
  // On this path a timeout discards the partial output, unlike the 40 second limit of bash, and
  // writes no log line.
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(Log(), "");

  const ExecResult failed = ExecuteShell("echo /usr/bin/rrdtool x; exit 3");
  ASSERT_FALSE(failed.ok());
  // The error comes back without the "[command] failed:" wrapping of the bash path; the command
  // and its output go to the log line instead.
  EXPECT_EQ(failed.error->text(), "exit status 3");
  EXPECT_TRUE(RE2::PartialMatch(
      Log(),
      R"(exec\.cpp\[futils\.ExecuteShell:\d+\]:  ERROR \[echo /usr/bin/rrdtool x; exit 3\])"
      R"(->ExecCommandViaShell \[exit status 3\] \(/usr/bin/rrdtool x\n\) \(\d+\.\d{3} seconds\))"))
      << Log();
}

TEST_F(ExecTest, RrdtoolUpdateGoesToTheCacheDaemonOnlyWhenItsSocketExists) {
  const std::string sock = root_("/run/rrdcached.sock");
  const std::string line = "echo /usr/bin/rrdtool update a.rrd N:1";
  // No socket file exists yet, so the line runs unchanged.
  EXPECT_EQ(ExecuteShell(line).output, "/usr/bin/rrdtool update a.rrd N:1\n");

  std::filesystem::create_directories(root_("/run"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  // bind alone creates the socket file. Nothing listens on it, which is enough because the rewrite
  // depends on the file's existence and echo never connects.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"rewritten", line, "/usr/bin/rrdtool update --daemon unix:" + sock + " a.rrd N:1\n"},
      {"openvpn-clients kept", line + " openvpn-clients",
       "/usr/bin/rrdtool update a.rrd N:1 openvpn-clients\n"},
      {"no update", "echo /usr/bin/rrdtool graph x", "/usr/bin/rrdtool graph x\n"},
  };
  // The echo prints the command line as the shell received it, which makes the rewriting visible.
  // A line naming openvpn-clients stays as it is even though it is an update.
  for (const Case& c : cases) {
    const ExecResult r = ExecuteShell(c.line);
    EXPECT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.output, c.want) << c.name;
  }
  ::close(fd);
  EXPECT_TRUE(RE2::PartialMatch(Log(), R"(->ExecCommandViaShell  \(\d+\.\d{3} seconds\)\n)"));
}

TEST_F(ExecTest, UseraddLinesRunWithoutShell) {
  const ExecResult r = ExecuteShell("/bin/echo /useradd 'a b' > x");
  ASSERT_TRUE(r.ok());
  // The words were split at white space and rejoined by echo with single spaces, so the quotes and
  // the redirection come out as plain text.
  EXPECT_EQ(r.output, "/useradd 'a b' > x\n");
  EXPECT_FALSE(std::filesystem::exists("x"));
  const ExecResult failed = ExecuteShell("/nonexistent/useradd -g x");
  ASSERT_FALSE(failed.ok());
  const std::vector<std::string> lines = Lines(Log());
  // Both runs are logged, the failed one included. The lines come from ExecuteShell, since
  // ExecCommand writes none itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::PartialMatch(
      lines[0], R"(\]:  \[/bin/echo /useradd 'a b' > x\]->ExecCommand \(\d+\.\d{3} seconds\)$)"));
  EXPECT_TRUE(RE2::PartialMatch(lines[1], R"(\[/nonexistent/useradd -g x\]->ExecCommand \()"));
}

TEST_F(ExecTest, DirectRunnerErrors) {
  EXPECT_EQ(ExecCommand("").error->text(), "empty command");
  EXPECT_EQ(ExecCommand(" \t ").error->text(), "empty command");
  const ExecResult missing = ExecCommand("/nonexistent/prog a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->text(), "fork/exec /nonexistent/prog: no such file or directory");
  // Quotes are not understood, so the script after -c has to be a single word.
  const ExecResult status = ExecCommand("/bin/sh -c exit");
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(ExecCommand("/bin/false").error->text(), "exit status 1");
  EXPECT_EQ(Log(), "");
}

TEST_F(ExecTest, ProgramDirsWinForNamesAndFixedPaths) {
  ProgramDir programs(root_);
  const std::string stub = programs.Add("update-rc.d", "#!/bin/sh\necho stub \"$@\"\n");
  EXPECT_EQ(ResolveProgram("/usr/sbin/update-rc.d"), stub);
  // A path with no stub is returned as given, although no such program need exist.
  EXPECT_EQ(ResolveProgram("/usr/sbin/not-stubbed"), "/usr/sbin/not-stubbed");
  EXPECT_EQ(FindProgram("update-rc.d"), stub);
  EXPECT_EQ(ExecCommand("/usr/sbin/update-rc.d nginx defaults").output, "stub nginx defaults\n");
  // A bare name is looked up as well, so it reaches the same stub as the full path.
  EXPECT_EQ(ExecCommand("update-rc.d x").output, "stub x\n");
}

TEST_F(ExecTest, FindProgramRemembersOnlyExistingPaths) {
  EXPECT_EQ(FindProgram("sh"), "/usr/bin/sh");
  // The successful lookup stored the path in the cache.
  EXPECT_EQ(CacheMem::GetBinCache("sh"), "/usr/bin/sh");

  const std::string fake = root_("/fake-tool");
  WriteProgram(fake, "#!/bin/sh\n");
  // The name is in none of the searched directories, so the next lookup can succeed only through
  // this entry.
  CacheMem::SetBin("rp-fake-tool", fake);
  EXPECT_EQ(FindProgram("rp-fake-tool"), fake);
  std::filesystem::remove(fake);
  // The remembered file is gone: the directories are searched again.
  EXPECT_EQ(FindProgram("rp-fake-tool"), "");

  EXPECT_EQ(FindProgram("rp-no-such-program"), "");
  // A failed lookup is not remembered, so a program installed later can be found at once.
  EXPECT_EQ(CacheMem::GetBinCache("rp-no-such-program"), "");
  EXPECT_EQ(FindProgram(""), "");
}

TEST_F(ExecTest, ExecuteMeRunsTheOwnExecutable) {
  // Nothing exists yet at the executable's place under the private root.
  EXPECT_EQ(ExecuteMe("-nginx-reconfigure").error->text(), "unable to find my program");
  const std::string me = root_("/usr/local/sbin/reverse-proxy");
  // ExecuteMe passes one argument, so $2 is unset and ${2:-0} exits with 0. The "noise" on
  // standard error must not appear in the output.
  WriteProgram(me, "#!/bin/sh\necho \"arg=$1 leak=$RP_OWN_ENV\"; echo noise >&2; exit ${2:-0}\n");
  ::setenv("RP_OWN_ENV", "kept", 1);
  const ExecResult r = ExecuteMe("-nginx-reconfigure");
  ::unsetenv("RP_OWN_ENV");
  ASSERT_TRUE(r.ok());
  // "leak=kept" shows that the child received the daemon's own environment instead of the fixed
  // one.
  EXPECT_EQ(r.output, "arg=-nginx-reconfigure leak=kept\n");

  WriteProgram(me, "#!/bin/sh\necho partial; exit 4\n");
  const ExecResult failed = ExecuteMe("-x");
  EXPECT_EQ(failed.error->text(), "exit status 4");
  // Output written before the failure is returned along with the error.
  EXPECT_EQ(failed.output, "partial\n");
  EXPECT_EQ(Log(), "");
}

TEST(RandHex32, GivesSixtyFourLowerCaseHexDigits) {
  auto a = RandHex32();
  auto b = RandHex32();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(RE2::FullMatch(*a, "[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace futils
