// The listen-address check over a tree built by the real pipeline, with the
// whole rebuild filled as the daemon fills it: a built site never causes a
// mismatch, a stray file nginx does not load causes two real rebuilds, after
// which nginx serves again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/process.h"
#include "daemon/ReconfigureAll/ReconfigureAll.h"
#include "integration/sitebuild.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

class ListenCheckRebuild : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    SiteBuildTest::SetUp();
    if (HasFatalFailure()) return;
    nginxWatchdog::RebuildAll.Set([this] {
      ++rebuilds_;
      ReconfigureAll::Run();
    });
    nginxWatchdog::ResetListenCheckForTest();
  }
  void TearDown() override {
    nginxWatchdog::RebuildAll.Reset();
    if (NginxService::GetPID() > 0) EXPECT_TRUE(NginxService::Stop());
    SiteBuildTest::TearDown();
  }
  std::string ProgressPath() const {
    return t(std::string(notifs::kProgressDir) + "/" + ReconfigureAll::kProgressFile);
  }
  std::string Progress() const { return testsupport::ReadFile(ProgressPath()); }
  std::atomic<int> rebuilds_{0};
};

TEST_F(ListenCheckRebuild, StrayListenRebuildsTwiceAndBuiltSitesNever) {
  AddSite(1, "one.test", 18090);
  ReconfigureAll::Run();
  ASSERT_NE(Progress().find("{starting} {success}"), std::string::npos) << Progress();
  ASSERT_TRUE(futils::ProcessExists(NginxService::GetPID()));

  nginxWatchdog::CheckOpenInterfaces();
  EXPECT_EQ(rebuilds_.load(), 0) << "the built site's listen is live";

  const std::string stray = t("/etc/nginx/reverse.d/1.conf.old");
  testsupport::WriteFile(stray, "server {\n  listen 8080;\n}\n");
  fs::remove(ProgressPath());
  nginxWatchdog::CheckOpenInterfaces();
  EXPECT_EQ(rebuilds_.load(), 2);
  EXPECT_NE(Progress().find("{starting} {success}"), std::string::npos) << Progress();
  EXPECT_TRUE(futils::ProcessExists(NginxService::GetPID()));
  EXPECT_NE(TestLive().find("test is successful"), std::string::npos) << TestLive();

  fs::remove(stray);
  nginxWatchdog::CheckOpenInterfaces();
  EXPECT_EQ(rebuilds_.load(), 2);
}

}  // namespace
