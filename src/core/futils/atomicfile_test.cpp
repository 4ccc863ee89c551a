#include "core/futils/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/support.h"

namespace {

TEST(ReplaceFile, ReplacesWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
  testsupport::TempRoot root;
  const std::string path = root("/state.json");
  testsupport::WriteFile(path, "old content that is longer");
  ::chmod(path.c_str(), 0600);

  ASSERT_TRUE(futils::ReplaceFile(path, "new", 0644));
  EXPECT_EQ(testsupport::ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ReplaceFile, MissingDirectoryFailsAndWritesNothing) {
  testsupport::TempRoot root;
  const auto r = futils::ReplaceFile(root("/nowhere/state.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("create"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root("/nowhere")));
}

}  // namespace
