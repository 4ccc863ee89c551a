/*
 * Runs the mount functions against stub programs that write down how they were called, so no real
 * share is needed. The fixture creates the stubs in a temporary root and directs the program
 * lookup there; the cases then compare the recorded calls, the log and the error texts. Two cases
 * need more than stubs: one keeps a helper process running to block a second mount, the other puts
 * a real tmpfs on the directory in a private mount namespace.
 */
#include "core/amount/amount.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/futils/process.h"
#include "core/log/log.h"
#include "support/support.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it.
extern char** environ;

namespace amount {
namespace {

// Stub mount programs in a program directory of the root: each records its
// arguments and the PASSWD it got into <root>/calls.
class AmountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = root_("/bin");
    ::mkdir(bin.c_str(), 0755);
    const std::string record = root_("/calls");
    auto stub = [&](const std::string& name, const std::string& body) {
      testsupport::WriteFile(bin + "/" + name, "#!/bin/sh\n" + body);
      ::chmod((bin + "/" + name).c_str(), 0755);
    };
    // Writes the record first, then fails with status 32 if the user is "refuse", so a failing
    // call is recorded too.
    stub("mount", "echo \"mount $*|PASSWD=$PASSWD\" >> " + record +
                      "\ncase \"$*\" in *username=refuse*) echo 'mount error(13): "
                      "Permission denied'; exit 32;; esac\n");
    // In normal cases this file only has to exist, since SmbShare merely looks it up. With "hold"
    // it loops in the shell itself, which keeps the arguments visible in the process's command
    // line.
    stub("mount.cifs", "if [ \"$1\" = hold ]; then while :; do sleep 0.1; done; fi\n");
    stub("umount", "echo \"umount $*\" >> " + record + "\n");
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", bin.c_str(), 1);
    mnt_ = root_("/mnt");
    ::mkdir(mnt_.c_str(), 0755);
  }
  void TearDown() override {
    // Runs before root_ is destroyed, so the temporary directory is no longer a mount point when
    // it is removed.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  }
  // Empty as long as neither mount nor umount has run, which several cases rely on.
  std::string Calls() const { return testsupport::ReadFile(root_("/calls")); }

  // A real tmpfs on mnt_ in a mount namespace of this process only.
  bool MountTmpfs() {
    // The order matters: first a namespace of its own, then private propagation, and only then the
    // tmpfs. With shared propagation the mount would show up in the host's namespace as well.
    // Without the needed privileges a step fails and the caller skips.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return false;
    }
    mounted_ = true;
    return true;
  }

  testsupport::TempRoot root_;
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(AmountTest, BuildsSourceAndOptionsAndPassesPasswordOnlyInEnvironment) {
  // "line" holds the expected arguments. MNT marks the place of the mount directory, whose path is
  // known only at run time.
  const struct {
    const char* name;
    std::string server, share, user, domain, line;
  } cases[] = {
      {"DomainFromUser", "nas01", "/logs", "backup@CORP", "",
       "-t cifs //nas01/logs MNT -o "
       "username=backup,domain=CORP,vers=2.0"},
      {"ShortDomainLeftOut", "nas01", "logs", "backup@ABC", "LONGDOMAIN",
       "-t cifs //nas01/logs MNT -o username=backup,vers=2.0"},
      {"DomainArgument", "nas01", "logs", "backup", "WORKGROUP",
       "-t cifs //nas01/logs MNT -o username=backup,domain=WORKGROUP,vers=2.0"},
      {"SlashesStrippedFirstElementKept", "\\\\nas01\\", "/logs/proxy/today", "u", "",
       "-t cifs //nas01/logs MNT -o username=u,vers=2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(root_("/calls").c_str());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rplog::Setup(true));
    // The password holds a comma on purpose: in the environment it needs no special care, whereas
    // in the option string it would start a new option.
    auto r = SmbShare(c.server, c.share, mnt_, c.user, "s3cr3t,pw", c.domain);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().text();
    std::string want = c.line;
    want.replace(want.find("MNT"), 3, mnt_);
    EXPECT_EQ(Calls(), "mount " + want + "|PASSWD=s3cr3t,pw\n");
    EXPECT_NE(log.find("] [" + root_("/bin/mount") + " " + want + "]"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  }
}

TEST_F(AmountTest, RefusesBadArguments) {
  const struct {
    const char* name;
    std::string share, mount, user, domain, error;
  } cases[] = {
      {"ShortMountPath", "logs", "/m", "u", "", "Mount Path, no such defined path"},
      {"ShortShare", "/l", "MNT", "u", "", "Share Path, no defined such path"},
      {"CommaInUser", "logs", "MNT", "u,uid=0", "", "user or domain holds a \",\""},
      {"CommaInDomain", "logs", "MNT", "u@CORP,uid=0", "", "user or domain holds a \",\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "MNT" selects the fixture's directory; "/m" is passed on unchanged because its two
    // characters are what the case is about.
    const std::string mount = c.mount == "MNT" ? mnt_ : c.mount;
    auto r = SmbShare("nas", c.share, mount, c.user, "pw", c.domain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(Calls(), "") << "nothing may run";
}

TEST_F(AmountTest, MountFailureCarriesOutputWithoutPassword) {
  // The user name "refuse" triggers the failure branch of the mount stub.
  auto r = SmbShare("nas", "logs", mnt_, "refuse", "s3cr3t", "");
  ASSERT_FALSE(r);
  // The stub's own message, with its final newline, must stand in the brackets behind the exit
  // status.
  EXPECT_NE(r.error().text().find(" Error mounting //nas/logs exit status 32 [mount error(13): "
                                  "Permission denied\n]"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos);
}

TEST_F(AmountTest, RunningMountForSamePathBlocksSecondMount) {
  const std::string helper = root_("/bin/mount.cifs");
  // Imitates a helper at work: the program's path comes first and the mount path later, the order
  // that SmbShare's pattern expects.
  const char* argv[] = {helper.c_str(), "hold", "//nas/logs", mnt_.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      ::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Goes on only when the command line shows the mount path, since that is what the second mount
  // has to detect.
  testsupport::WaitUntil(
      [&] { return futils::ProcessCommandLine(pid).find(mnt_) != std::string::npos; });
  // The result is checked only after the helper has been killed and reaped, so a failed assertion
  // leaves no looping process behind.
  auto r = SmbShare("nas", "logs", mnt_, "u", "pw", "");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r);
  // Dots of the paths are quoted: the pattern matches only these paths.
  EXPECT_NE(
      r.error().text().find("already mount process (" + RE2::QuoteMeta(root_("/bin/mount.cifs")) +
                            ".*?" + RE2::QuoteMeta(mnt_) + ")"),
      std::string::npos)
      << r.error().text();
  EXPECT_NE(r.error().text().find(") exists PID " + std::to_string(pid)), std::string::npos);
  EXPECT_EQ(Calls(), "");
}

TEST_F(AmountTest, MountedPathIsLeftAloneAndUnmountedLazily) {
  EXPECT_FALSE(isMounted(mnt_));
  ASSERT_TRUE(Unmount(mnt_));
  EXPECT_EQ(Calls(), "") << "umount runs only for a mount point";
  // The checks above need no privileges and have already run; only the part with a real mount is
  // skipped.
  if (!MountTmpfs()) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(isMounted(mnt_));
  EXPECT_FALSE(isMounted(mnt_ + "/")) << "no normalisation";
  ASSERT_TRUE(SmbShare("nas", "logs", mnt_, "u", "pw", ""));
  EXPECT_EQ(Calls(), "") << "an existing mount is kept";
  // The stub only records the call, so the tmpfs stays in place until TearDown detaches it.
  ASSERT_TRUE(Unmount(mnt_));
  EXPECT_EQ(Calls(), "umount -l " + mnt_ + "\n");
}

}  // namespace
}  // namespace amount
