/*
 * Checks the files that BuildProgress and BuildLog leave in kProgressDir, with a temporary root
 * standing in for the real file system. The tests call them with a text and one or more file
 * names, then read the results back through Web and compare the exact bytes and, in places, the
 * mode. Refused names and symlinks still give a return value of true, so those cases are judged by
 * what is on disk or on stderr.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace notifs {
namespace {

namespace fs = std::filesystem;

class ProgressTest : public ::testing::Test {
 protected:
  std::string Web(const std::string& name) const {
    return root_(std::string(kProgressDir)) + "/" + name;
  }
  testsupport::TempRoot root_;
};

TEST_F(ProgressTest, NginxRestartGolden) {
  EXPECT_TRUE(BuildProgress(100, "{starting} {success}", "nginx.restart.progress"));
  // In this serialized map each s:N counts bytes: 10 + 1 + 9 = 20 for the text. The percentage is
  // stored as a string, not as an integer.
  EXPECT_EQ(testsupport::ReadFile(Web("nginx.restart.progress")),
            "a:2:{s:5:\"POURC\";s:3:\"100\";s:4:\"TEXT\";s:20:\"{starting} {success}\";}");

  struct stat st {};
  ASSERT_EQ(::stat(Web("nginx.restart.progress").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only root can give a file to another user, so the owner is checked just for root on a host
  // that has www-data.
  if (const passwd* www = ::getpwnam("www-data"); www != nullptr && ::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, www->pw_uid);
  }
}

TEST_F(ProgressTest, EveryListedNameGetsTheSameMap) {
  // The é takes two bytes in UTF-8, so this text of 18 characters has length 19.
  const std::string want =
      "a:2:{s:5:\"POURC\";s:3:\"110\";s:4:\"TEXT\";s:19:\"{stopping} {échec}\";}";
  EXPECT_TRUE(BuildProgress(110, "{stopping} {échec}", "a.progress,b.progress"));
  EXPECT_EQ(testsupport::ReadFile(Web("a.progress")), want);
  EXPECT_EQ(testsupport::ReadFile(Web("b.progress")), want);
  // A shorter text replaces the whole earlier content.
  EXPECT_TRUE(BuildProgress(5, "x", "a.progress"));
  EXPECT_EQ(testsupport::ReadFile(Web("a.progress")),
            "a:2:{s:5:\"POURC\";s:1:\"5\";s:4:\"TEXT\";s:1:\"x\";}");
}

TEST_F(ProgressTest, NamesThatLeaveTheDirectoryAreRefused) {
  fs::create_directories(root_("/usr/share/zelmar-core/ressources/logs"));
  testsupport::WriteFile(root_("/outside"), "keep");
  EXPECT_TRUE(BuildProgress(50, "m", "ok1,,.,..,../../../../../../outside,sub/x,ok2,"));
  EXPECT_TRUE(BuildLog("text", "../../../../../../outside"));
  EXPECT_TRUE(BuildLog("text", ".."));
  EXPECT_EQ(testsupport::ReadFile(root_("/outside")), "keep");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_(std::string(kProgressDir)))) {
    names.insert(e.path().filename().string());
  }
  // Comparing the whole listing also catches stray files: empty items, dots and names with a slash
  // leave nothing, while the good names around them are still written.
  EXPECT_EQ(names, (std::set<std::string>{"ok1", "ok2"}));
}

TEST_F(ProgressTest, LinksAtTheNameAreNotFollowed) {
  fs::create_directories(root_(std::string(kProgressDir)));
  testsupport::WriteFile(root_("/target"), "keep");
  fs::create_symlink(root_("/target"), Web("nginx.restart.progress"));
  fs::create_symlink(root_("/target"), Web("build.log"));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(BuildProgress(10, "m", "nginx.restart.progress"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(BuildLog("text", "build.log"));
  EXPECT_EQ(testsupport::ReadFile(root_("/target")), "keep");
  // The call returned true, so the refused open shows only in this message.
  EXPECT_NE(err.find("open " + Web("nginx.restart.progress")), std::string::npos) << err;
}

TEST_F(ProgressTest, LogFileHoldsTheTextUnchanged) {
  EXPECT_TRUE(BuildLog("  line 1\nline 2\n", "nginx.restart.log"));
  EXPECT_EQ(testsupport::ReadFile(Web("nginx.restart.log")), "  line 1\nline 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(Web("nginx.restart.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace notifs
