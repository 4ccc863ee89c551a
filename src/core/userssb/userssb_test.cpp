/*
 * Checks user and group creation in two ways. Most tests put stub programs first in the search
 * path and compare the recorded command lines, so no account is touched. The last one runs the
 * system's own groupadd and useradd, after starting itself again in a private mount namespace
 * where a copy of /etc covers the real one.
 */
#include "core/userssb/userssb.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/futils/exec.h"
#include "support/support.h"

namespace userssb {
namespace {

using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WriteFile;

// Stub groupadd/useradd placed first through REVERSE_PROXY_PROGRAM_DIRS;
// each run appends its arguments to <root>/runs.
class StubbedTest : public ::testing::Test {
 protected:
  StubbedTest() { ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root_("/stubs").c_str(), 1); }
  ~StubbedTest() override { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }
  // The stub logs its name and arguments before the tail runs, so a stub that fails or hangs still
  // leaves its line. With an empty tail it exits 0 without doing anything. "$*" joins the
  // arguments with blanks, so the log does not show where one ends.
  void Stub(const std::string& name, std::string_view tail) {
    const std::string path = root_("/stubs/" + name);
    WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> " + root_("/runs") + "\n" +
                        std::string(tail));
    ::chmod(path.c_str(), 0755);
  }
  std::string Runs() const { return ReadFile(root_("/runs")); }
  TempRoot root_;
};

TEST_F(StubbedTest, ExistingUserNeedsNoProgram) {
  Stub("groupadd", "");
  Stub("useradd", "");
  // "root" exists, so the call returns before it looks at the group, and the unknown group name
  // does no harm.
  EXPECT_TRUE(CreateUser("root", "rp-no-such-group", false));
  EXPECT_EQ(Runs(), "");
}

TEST_F(StubbedTest, UseraddGetsShellGroupAndUserOnly) {
  Stub("useradd", "");
  ASSERT_TRUE(RunUserAdd("/sbin/nologin", "nginx", "nginx").has_value());
  EXPECT_EQ(Runs(), "useradd -s /sbin/nologin -g nginx nginx\n");
}

TEST_F(StubbedTest, FailingUseraddReportsItsOwnMessage) {
  Stub("groupadd", "");
  Stub("useradd", "echo \"useradd: user 'rp-x' already exists\" >&2\nexit 9\n");
  auto r = RunUserAdd("/bin/bash", "root", "rp-x");
  ASSERT_FALSE(r.has_value());
  // The stub wrote to stderr, so that stream is part of the captured output, its final newline
  // included.
  EXPECT_EQ(r.error().text(), "exit status 9 [useradd: user 'rp-x' already exists\n]");
  // The group exists: only useradd runs, and the user is not created.
  EXPECT_FALSE(CreateUser("rp-x", "root", true));
  EXPECT_EQ(Runs(), "useradd -s /bin/bash -g root rp-x\nuseradd -s /bin/bash -g root rp-x\n");
}

TEST_F(StubbedTest, GroupaddThatHangsTimesOut) {
  // Far longer than the five-second limit, so the run ends by timeout and the test takes about
  // that long.
  Stub("groupadd", "sleep 60\n");
  auto r = CreateGroup("rp-slow-group");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Unable to create group with rp-slow-group with error process timeout");
}

TEST_F(StubbedTest, GroupaddWithoutEffectIsAnError) {
  Stub("groupadd", "");
  auto r = CreateGroup("rp-phantom");
  ASSERT_FALSE(r.has_value());
  // Matches from the closing bracket on, because the text inside the brackets is not part of what
  // is tested.
  EXPECT_NE(r.error().text().find("] Unable to create group rp-phantom without any error"),
            std::string::npos)
      << r.error().text();
}

TEST_F(StubbedTest, NamesThatCouldBeOptionsAreRefused) {
  Stub("groupadd", "");
  Stub("useradd", "");
  // The names break the pattern in different ways: a leading dash, an upper-case letter, a blank,
  // a semicolon, no characters at all, a leading digit.
  for (const char* bad : {"-oops", "--help", "Nginx", "a b", "a;b", "", "1abc"}) {
    EXPECT_FALSE(CreateGroup(bad).has_value()) << bad;
    EXPECT_FALSE(RunGroupAdd(bad).has_value()) << bad;
    EXPECT_FALSE(RunUserAdd("/bin/bash", "root", bad).has_value()) << bad;
    EXPECT_FALSE(CreateUser(bad, "root", false)) << bad;
  }
  // No stub has logged a line, so the names were refused before a program was started.
  EXPECT_EQ(Runs(), "");
  EXPECT_EQ(RunGroupAdd("-oops").error().text(), "invalid group name [-oops]");
}

// Real groupadd and useradd, only inside a private mount namespace where a
// copy of /etc stands in for the host's. (useradd renames its new files
// over /etc/passwd, so the whole directory is bound, not single files.)
TEST(RealUsers, CreatesGroupAndUserInPrivateEtc) {
  // The variable tells the two passes apart: without it the test starts itself again, with it the
  // test does the real work. This also keeps the child from starting another child.
  if (std::getenv("RP_USERSSB_PRIVATE_ETC") == nullptr) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating NUL, which is why one byte of the buffer was held back.
    self[n] = '\0';
    ::setenv("RP_USERSSB_PRIVATE_ETC", "1", 1);
    // The child must inherit the variable set above, so the fixed environment is turned off.
    // Private propagation keeps its mounts out of the host's view.
    const futils::RunOutcome run =
        futils::RunProcess({.argv = {"/usr/bin/unshare", "-m", "--propagation", "private", self,
                                     "--gtest_filter=RealUsers.CreatesGroupAndUserInPrivateEtc"},
                            .timeout = std::chrono::seconds(120),
                            .fixed_env = false});
    ::unsetenv("RP_USERSSB_PRIVATE_ETC");
    EXPECT_TRUE(run.ok()) << run.output;
    // A filter that matches no test also exits with 0, so the output must show that one test
    // passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    // The host's own databases are untouched.
    EXPECT_FALSE(UserExists("rpnginx"));
    EXPECT_FALSE(GroupExists("rpnginx"));
    return;
  }
  TempRoot root;
  const std::string etc = root("/etc");
  std::filesystem::create_directories(etc);
  // "/etc/." copies the content, hidden files included, and -a keeps owners and modes. It has to
  // happen before the mount hides the original.
  ASSERT_EQ(std::system(("cp -a /etc/. " + etc + "/").c_str()), 0);
  // Needs no unmount: the mount goes away with the namespace when the child ends.
  ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr), 0);

  ASSERT_FALSE(UserExists("rpnginx"));
  EXPECT_TRUE(CreateUser("rpnginx", "rpnginx", false));
  EXPECT_TRUE(GroupExists("rpnginx"));
  EXPECT_TRUE(UserExists("rpnginx"));
  const std::string passwd = ReadFile("/etc/passwd");
  EXPECT_NE(passwd.find("rpnginx:x:"), std::string::npos);
  EXPECT_NE(passwd.find(":/sbin/nologin\n"), std::string::npos);
  // A second call finds the user and runs nothing.
  EXPECT_TRUE(CreateUser("rpnginx", "rpnginx", false));
  EXPECT_TRUE(CreateGroup("rpgroup2").has_value());
  EXPECT_TRUE(GroupExists("rpgroup2"));
}

}  // namespace
}  // namespace userssb
