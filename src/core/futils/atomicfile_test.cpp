#include "core/futils/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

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

// A link planted at the name in a directory another user writes is replaced
// by the new file, owned as asked; what it pointed at stays as it was.
TEST(ReplaceFileOwned, ReplacesAPlantedLinkAndSetsTheOwner) {
  testsupport::TempRoot root;
  const std::string victim = root("/victim");
  testsupport::WriteFile(victim, "keep");
  const std::string path = root("/result.log");
  std::filesystem::create_symlink(victim, path);

  ASSERT_TRUE(futils::ReplaceFileOwned(path, "lines", 0640, "www-data", "www-data"));
  EXPECT_EQ(testsupport::ReadFile(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 33u);
  EXPECT_EQ(st.st_gid, 33u);
  EXPECT_EQ(testsupport::ReadFile(path), "lines");

  EXPECT_FALSE(futils::ReplaceFileOwned(path, "x", 0640, "no-such-user-here", "www-data"));
  EXPECT_EQ(testsupport::ReadFile(path), "lines");
}

// Inside a scope the thread's replacements are whole at once and their sync
// waits for one per file system; other threads and nested scopes change
// nothing of that, and a directory gone before the sync does not fail it.
TEST(DeferredSync, TakesTheSyncsOfItsThreadUntilFlush) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/gone"));
  EXPECT_FALSE(futils::DeferredSync::Active());
  {
    futils::DeferredSync sync;
    EXPECT_TRUE(futils::DeferredSync::Active());
    EXPECT_FALSE(futils::ReplaceFile(root("/nowhere/a"), "x"));
    EXPECT_EQ(sync.Pending(), 0u);

    ASSERT_TRUE(futils::ReplaceFile(root("/gone/a"), "first"));
    ASSERT_TRUE(futils::ReplaceFile(root("/b"), "second", 0600));
    EXPECT_EQ(testsupport::ReadFile(root("/gone/a")), "first");
    EXPECT_EQ(testsupport::ReadFile(root("/b")), "second");
    EXPECT_EQ(sync.Pending(), 1u);
    {
      futils::DeferredSync inner;
      ASSERT_TRUE(futils::ReplaceFile(root("/c"), "third"));
      EXPECT_EQ(inner.Pending(), 0u);
    }
    EXPECT_TRUE(futils::DeferredSync::Active());
    std::thread([&] {
      EXPECT_FALSE(futils::DeferredSync::Active());
      EXPECT_TRUE(futils::ReplaceFile(root("/d"), "other thread"));
    }).join();
    EXPECT_EQ(sync.Pending(), 1u);

    std::filesystem::remove_all(root("/gone"));
    EXPECT_TRUE(sync.Flush());
    EXPECT_EQ(sync.Pending(), 0u);
    ASSERT_TRUE(futils::ReplaceFile(root("/b"), "again"));
    EXPECT_EQ(sync.Pending(), 1u);
  }
  EXPECT_FALSE(futils::DeferredSync::Active());
  EXPECT_EQ(testsupport::ReadFile(root("/b")), "again");
  EXPECT_EQ(testsupport::ReadFile(root("/d")), "other thread");
}

TEST(ReplaceFileIfChanged, WritesOnlyWhatDiffersInContentOrMode) {
  testsupport::TempRoot root;
  const std::string path = root("/cache.json");
  const auto inode = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  ASSERT_TRUE(futils::ReplaceFileIfChanged(path, "{}", 0644));
  const auto first = inode();
  ASSERT_TRUE(futils::ReplaceFileIfChanged(path, "{}", 0644));
  EXPECT_EQ(inode(), first);  // untouched

  const struct {
    std::string text;
    mode_t mode;
  } changes[] = {{"{\"a\":1}", 0644}, {"{\"a\":2}", 0644}, {"{\"a\":2}", 0600}};
  for (const auto& c : changes) {
    const auto before = inode();
    ASSERT_TRUE(futils::ReplaceFileIfChanged(path, c.text, c.mode));
    EXPECT_NE(inode(), before) << c.text;
    EXPECT_EQ(testsupport::ReadFile(path), c.text);
  }
}

// Only a regular file at the name itself is read: a link, a directory or a
// pipe (whose open would wait for a writer) count as no file.
TEST(ReadRegularFile, ReadsOnlyARegularFileAtTheNameItself) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root("/secret"), "root only");
  testsupport::WriteFile(root("/plain"), "plain");
  std::filesystem::create_symlink(root("/secret"), root("/link"));
  std::filesystem::create_directory(root("/dir"));
  ASSERT_EQ(::mkfifo(root("/fifo").c_str(), 0644), 0);

  auto plain = futils::ReadRegularFile(root("/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::optional<std::string>("plain"));
  for (const char* name : {"/link", "/dir", "/fifo", "/none", "/plain/below"}) {
    auto none = futils::ReadRegularFile(root(name));
    ASSERT_TRUE(none) << name << " " << none.error().text();
    EXPECT_FALSE(*none) << name;
  }
}

}  // namespace
