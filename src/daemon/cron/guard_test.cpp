/*
 * Runs tasks that throw, a task that returns and one held back on the pool, then reads the panic
 * file and the log under a temporary root. The clock is fixed for each test, so the time in the
 * panic text can be compared literally.
 */
#include "daemon/cron/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "support/support.h"

namespace cron {
namespace {

using namespace std::chrono_literals;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    futils::SetNowForTest(std::chrono::system_clock::time_point(1700000000s));
  }
  void TearDown() override { futils::ResetNowForTest(); }
  std::string Log() {
    // Flushed first, so that the read also sees lines logged just before.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  std::string PanicFile(const std::string& name) {
    return testsupport::ReadFile(root_("/etc/zelmar-core/reverse-proxy." + name + ".panic"));
  }

  // Built before SetUp runs, so the log opened there already lies under this root.
  testsupport::TempRoot root_;
};

TEST_F(GuardTest, FailureLeavesPanicFileAndLogLine) {
  EXPECT_FALSE(SafeRun("VerdictIP.CheckBuffer", [] { throw std::runtime_error("boom"); }));
  const std::string path = root_("/etc/zelmar-core/reverse-proxy.VerdictIP.CheckBuffer.panic");
  EXPECT_EQ(PanicFilePath("VerdictIP.CheckBuffer"), path);
  const std::string text = PanicFile("VerdictIP.CheckBuffer");
  // rfind from position 0 tests for a prefix: the text is compared up to the first frame mark, as
  // the frames themselves vary.
  EXPECT_EQ(
      text.rfind("Panic in VerdictIP.CheckBuffer at 1700000000\nError: boom\n\nStack trace:\n#0 ",
                 0),
      0u)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(Log().find("PANIC in VerdictIP.CheckBuffer: boom (written to " + path + ")"),
            std::string::npos);
}

TEST_F(GuardTest, EachFailureReplacesTheFile) {
  EXPECT_FALSE(SafeRun("csqlite.RefreshAllReadOnly", [] { throw std::runtime_error("first"); }));
  // An int is no std::exception and has no message, so the file must name its type instead.
  EXPECT_FALSE(SafeRun("csqlite.RefreshAllReadOnly", [] { throw 7; }));
  const std::string text = PanicFile("csqlite.RefreshAllReadOnly");
  EXPECT_NE(text.find("Error: unknown exception of type int\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("first"), std::string::npos);
}

TEST_F(GuardTest, NormalRunLeavesNothing) {
  bool ran = false;
  EXPECT_TRUE(SafeRun("ModSecurityParser.PeriodicScan", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(std::filesystem::exists(
      root_("/etc/zelmar-core/reverse-proxy.ModSecurityParser.PeriodicScan.panic")));
  EXPECT_EQ(Log().find("PANIC"), std::string::npos);
}

TEST_F(GuardTest, SafeGoReturnsAtOnceAndRecoversOnItsThread) {
  // Holds the task until safeGo has returned; if safeGo ran it on this thread, the test would
  // never get past the call.
  std::atomic<bool> release{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  safeGo("nginxWatchdog.CheckOpenInterfaces", [&] {
    other_thread = std::this_thread::get_id() != caller;
    while (!release) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("listen mismatch");
  });
  release = true;  // safeGo came back while the task waited
  const std::string path =
      root_("/etc/zelmar-core/reverse-proxy.nginxWatchdog.CheckOpenInterfaces.panic");
  // SafeRun logs this line after writing the panic file, so the file can be read once the line
  // appears. The wait also keeps the captured locals alive while the task uses them.
  testsupport::WaitUntil([&] {
    return Log().find("PANIC in nginxWatchdog.CheckOpenInterfaces") != std::string::npos;
  });
  EXPECT_TRUE(other_thread);
  EXPECT_NE(PanicFile("nginxWatchdog.CheckOpenInterfaces").find("Error: listen mismatch"),
            std::string::npos);
  EXPECT_NE(Log().find("PANIC in nginxWatchdog.CheckOpenInterfaces: listen mismatch (written to " +
                       path + ")"),
            std::string::npos);
}

}  // namespace
}  // namespace cron
