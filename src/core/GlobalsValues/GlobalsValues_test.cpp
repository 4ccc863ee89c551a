/*
 * Runs RunDaemonReload against a shell script that stands in for systemctl. The fixture points the
 * program lookup at a directory in a temporary root, each case writes its own script there, and
 * the output and error text are then compared exactly.
 */
#include "core/GlobalsValues/GlobalsValues.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/support.h"

namespace GlobalsValues {
namespace {

// Never the host's systemd: a stub systemctl comes first for every case.
class DaemonReloadTest : public ::testing::Test {
 protected:
  DaemonReloadTest() { ::setenv("REVERSE_PROXY_PROGRAM_DIRS", root_("/stubs").c_str(), 1); }
  ~DaemonReloadTest() override { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }
  // Mode 0644 leaves out the execute bit, which makes the start itself fail.
  void Stub(std::string_view body, mode_t mode = 0755) {
    testsupport::WriteFile(root_("/stubs/systemctl"), body);
    ::chmod(root_("/stubs/systemctl").c_str(), mode);
  }
  testsupport::TempRoot root_;
};

TEST_F(DaemonReloadTest, PassesOnlyDaemonReloadAndTheOutput) {
  // "$*" joins the arguments, so an extra one would show up. The second echo goes to stderr to
  // prove that both streams end in one output.
  Stub("#!/bin/sh\necho \"args=$*\"; echo warn >&2\n");
  const futils::ExecResult r = RunDaemonReload();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "args=daemon-reload\nwarn\n");
}

TEST_F(DaemonReloadTest, FailureCarriesTheExitStatus) {
  Stub("#!/bin/sh\necho 'Failed to connect to bus'\nexit 1\n");
  const futils::ExecResult r = RunDaemonReload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "systemctl failed: exit status 1");
  EXPECT_EQ(r.output, "Failed to connect to bus\n");
}

TEST_F(DaemonReloadTest, StartFailureGivesNoOutput) {
  Stub("not a program", 0644);
  const futils::ExecResult r = RunDaemonReload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error->text(), "fork/exec " + root_("/stubs/systemctl") + ": permission denied");
}

TEST_F(DaemonReloadTest, HangingReloadEndsAfterTenSeconds) {
  // The sleep outlasts the 10 second limit, so this case really takes about that long.
  Stub("#!/bin/sh\necho reloading\nsleep 60\n");
  const futils::ExecResult r = RunDaemonReload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "timed out after 10");
  EXPECT_EQ(r.output, "reloading\n");
}

}  // namespace
}  // namespace GlobalsValues
