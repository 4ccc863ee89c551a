/*
 * Runs the process helpers against real processes: the test itself, a forked zombie and spawned
 * programs, with pid 0x3ffffff as the one that does not exist. Child starts a program in its own
 * process group and returns once /proc shows the new command line, so searches and age queries see
 * the program itself. Tests that read or write files do so under a TempRoot. Expected parent pids
 * are the test's own pid, because it spawns each child directly.
 */
#include "core/futils/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/support.h"

extern char** environ;

namespace futils {
namespace {

using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

// A child process that is killed and reaped with the test.
class Child {
 public:
  // The argv pointers refer to the strings in args, which is held by value and outlives the spawn
  // call. A failed spawn leaves pid_ at 0, so tests assert pid() > 0 before they use it.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own group, so that Stop also ends what it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child's own pid the group id, which is what lets Stop signal the whole
    // group through -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    // Wait until the program runs under its own name, not the test's.
    if (pid_ > 0) {
      testsupport::WaitUntil([&] {
        // The arguments in cmdline are separated by NUL bytes, so only the start is compared;
        // rfind with position 0 does not search further in.
        return ReadFile("/proc/" + std::to_string(pid_) + "/cmdline").rfind(args[0], 0) == 0;
      });
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // With pid_ at 0 a later Stop, such as the destructor's, returns at once instead of signalling
    // a number that may belong to another process by then.
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Blanks around the number are accepted, but one between digits spoils the whole content: "12 34"
// gives 0, not 12. A missing file gives the same 0 as unusable content.
TEST(Process, PidFiles) {
  TempRoot root;
  struct Case {
    const char* name;
    const char* content;
    int want;
  } cases[] = {{"pid and newline", "1234\n", 1234},
               {"blanks", "  77 \t\n", 77},
               {"empty", "", 0},
               {"text", "abc", 0},
               {"two numbers", "12 34", 0}};
  for (const Case& c : cases) {
    WriteFile(root("/pid"), c.content);
    EXPECT_EQ(GetPIDFromFile(root("/pid")), c.want) << c.name;
  }
  EXPECT_EQ(GetPIDFromFile(root("/missing")), 0);
}

TEST(Process, ExistenceLeavesOutInitZombiesAndMissingPids) {
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(1));
  EXPECT_FALSE(ProcessExists(0x3ffffff));
  EXPECT_TRUE(ProcessExists(::getpid()));

  const pid_t zombie = ::fork();
  // _exit skips the exit handlers and stdio buffers that the fork copied from the test.
  if (zombie == 0) ::_exit(0);
  // Not reaped yet: a zombie until waitpid.
  testsupport::WaitUntil([&] { return isProcessZombie(zombie); });
  EXPECT_TRUE(isProcessZombie(zombie));
  EXPECT_FALSE(ProcessExists(zombie));
  ::waitpid(zombie, nullptr, 0);
}

TEST(Process, KillLogsOnlyRealKills) {
  TempRoot root;
  std::filesystem::create_directories(root("/var/log"));
  // Killing a pid that does not exist counts as success but must leave no log line.
  EXPECT_TRUE(KillProcess(0x3ffffff));
  EXPECT_EQ(ReadFile(root("/var/log/killproc.log")), "");

  Child child({"/bin/sleep", "300"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(KillProcess(child.pid()));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // FullMatch spans the whole file, so this also proves that exactly one line was written.
  EXPECT_TRUE(RE2::FullMatch(ReadFile(root("/var/log/killproc.log")),
                             R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] KILL SIGKILL )" +
                                 std::to_string(child.pid()) + R"( \[/bin/sleep 300\]\n)"));
}

TEST(Process, PatternSearchFindsTheLowestPidFirst) {
  Child a({"/bin/sleep", "301.25"});
  Child b({"/bin/sleep", "301.25"});
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  // Pid numbers wrap around, so the child started second may have the lower one.
  const std::vector<int> want = {std::min(a.pid(), b.pid()), std::max(a.pid(), b.pid())};
  EXPECT_EQ(PIDOFPatternALL(R"(sleep\s+301\.25)"), want);
  EXPECT_EQ(PIDOFPattern(R"(sleep\s+301\.25)"), want[0]);
  EXPECT_EQ(PIDOFPattern("no-such-process-pattern-x9"), 0);
  EXPECT_EQ(PIDOFPattern("("), 0);  // does not compile: matches nothing
  EXPECT_TRUE(PIDOFPatternALL("(").empty());
  EXPECT_EQ(GetPPID(a.pid()), ::getpid());
  EXPECT_EQ(PPIDof(a.pid()), ::getpid());
  EXPECT_EQ(GetPPID(0x3ffffff), 0);
}

// /proc/<pid>/stat holds the program name in parentheses ahead of the parent pid and the start
// time. Splitting at blanks, or ending the name at the first ")", would read the wrong fields for
// "a b) c".
TEST(Process, NamesWithBlanksAndParenthesesDoNotShiftStatFields) {
  TempRoot root;
  const std::string odd = root("/a b) c");
  std::filesystem::copy_file("/bin/sleep", odd);
  ::chmod(odd.c_str(), 0755);
  Child child({odd, "302"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(GetPPID(child.pid()), ::getpid());
  const auto [secs, dur] = ProcessAgeInSeconds(child.pid());
  EXPECT_GE(secs, 0);
  EXPECT_LE(secs, 5);
  EXPECT_EQ(dur.count(), secs);
  EXPECT_EQ(ProcessAgeInMinutes(child.pid()), 0);
  // A name with blanks is matched like any other.
  EXPECT_EQ(PIDOFPattern(R"(a b\) c 302)"), child.pid());
}

TEST(Process, CommandLineKeepsEmptyArgumentsAsDoubleBlanks) {
  // The ":" after sleep keeps bash running as the parent; with sleep as the last command bash
  // could replace itself and the command line would change.
  Child child({"/bin/bash", "-c", "sleep 303; :", "a", "", "b"});
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(ProcessCommandLine(child.pid()), "/bin/bash -c sleep 303; : a  b");
  EXPECT_EQ(ProcessCommandLine(0x3ffffff), "");
}

TEST(Process, OpenFileLimitsAndCounts) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(ProcessMaxOpenFiles(::getpid()), static_cast<std::int64_t>(lim.rlim_cur));
  EXPECT_EQ(ProcessMaxOpenFiles(0x3ffffff), 0);
  const std::int64_t before = ProccessCurOpenFiles(::getpid());
  // Standard input, output and error already make three.
  EXPECT_GT(before, 2);
  const int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(ProccessCurOpenFiles(::getpid()), before + 1);
  ::close(fd);
  EXPECT_EQ(ProccessCurOpenFiles(0x3ffffff), 0);
  EXPECT_EQ(ProcessAgeInSeconds(0x3ffffff).first, 0);
}

TEST(Process, LsofFindsRelativeAndDeletedFiles) {
  TempRoot root;
  EXPECT_EQ(Lsof({}).error().text(), "no paths provided");

  WriteFile(root("/db/stats.db"), "x");
  WriteFile(root("/db/gone.db"), "y");
  const int kept = ::open(root("/db/stats.db").c_str(), O_RDONLY);
  const int gone = ::open(root("/db/gone.db").c_str(), O_RDONLY);
  // The open descriptor keeps the removed file alive, and its /proc link then ends in "
  // (deleted)".
  std::filesystem::remove(root("/db/gone.db"));
  ASSERT_EQ(::chdir(root("/db").c_str()), 0);

  // The directory "sub" does not exist, so the path has to be cleaned as text, without asking the
  // file system. The doubled slash is cleaned too, and the empty path adds no result: three paths,
  // two files.
  auto found = Lsof({"./sub/../stats.db", root("//db/gone.db"), ""});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  const OpenFile& a = (*found)[0];
  const OpenFile& b = (*found)[1];
  EXPECT_EQ(a.PID, ::getpid());
  EXPECT_EQ(a.FD, std::to_string(kept));
  EXPECT_EQ(a.Target, root("/db/stats.db"));
  EXPECT_EQ(b.FD, std::to_string(gone));
  EXPECT_EQ(b.Target, root("/db/gone.db") + " (deleted)");
  EXPECT_FALSE(a.User.empty());
  EXPECT_FALSE(a.Command.empty());

  nlohmann::ordered_json j = a;
  // ordered_json keeps insertion order, so this fixes the order and spelling of the keys as well
  // as the values.
  EXPECT_EQ(j.dump(),
            fmt::format(R"({{"pid":{},"user":"{}","command":"{}","FD":"{}","target":"{}"}})", a.PID,
                        a.User, a.Command, a.FD, a.Target));
  // A path that nobody has open is a success with no entries, unlike an empty path list, which is
  // an error.
  EXPECT_TRUE(Lsof({"/no/such/file"})->empty());
  ::close(kept);
  ::close(gone);
}

}  // namespace
}  // namespace futils
