/*
 * Drives WriteJournal and WriteSeries through the ordinary file writers on a small real tree and
 * compares snapshots of it. A test opens a journal before it writes, because only changes made
 * while the journal is open on the same thread are recorded, and then rolls it back, closes it or
 * hands it to a series. Snapshots include store directories, so equality with an earlier one also
 * proves that no store was left; a comparison made while a series still holds its store has to
 * filter those names out.
 */
#include "core/futils/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "support/support.h"

namespace futils {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir`: files by content, links by target, directories
// as "<dir>".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory follows them, and reading one would record its
    // target's content instead of the link.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = testsupport::ReadFile(it->path().string());
    }
  }
  return out;
}

// The permission bits of the entry itself, without following a link; 0 when lstat fails, as the
// struct starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree + "/reverse.d");
    testsupport::WriteFile(tree + "/nginx.conf", "main\n");
    testsupport::WriteFile(tree + "/reverse.d/0-1.conf", "site one\n");
    testsupport::WriteFile(tree + "/reverse.d/0-2.conf", "site two\n");
    testsupport::WriteFile(tree + "/secret.conf", "in place\n");
    ::chmod((tree + "/secret.conf").c_str(), 0600);
    fs::create_symlink("reverse.d/0-1.conf", tree + "/current.conf");
  }

  testsupport::TempRoot root;
  // Must stay below root: members are initialised in declaration order, and this one calls root.
  const std::string tree = root("/etc/nginx");
};

// Each way a build changes the tree, and the rollback of all of them at once.
TEST_F(JournalTest, RollbackPutsEveryChangedFileBack) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"replaced", [](const std::string& t) { (void)ReplaceFile(t + "/nginx.conf", "new"); }},
      {"replaced twice",
       [](const std::string& t) {
         (void)ReplaceFile(t + "/reverse.d/0-1.conf", "first");
         (void)ReplaceFile(t + "/reverse.d/0-1.conf", "second");
       }},
      {"rewritten in place",
       [](const std::string& t) { (void)FilePutContents(t + "/secret.conf", "rewritten"); }},
      {"copied over",
       [](const std::string& t) { (void)CopyFile(t + "/nginx.conf", t + "/reverse.d/0-2.conf"); }},
      {"removed", [](const std::string& t) { DeleteFile(t + "/reverse.d/0-2.conf"); }},
      {"new", [](const std::string& t) { (void)ReplaceFile(t + "/reverse.d/0-3.conf", "three"); }},
      {"new in place", [](const std::string& t) { (void)FilePutContents(t + "/new.map", "x"); }},
      {"link replaced",
       [](const std::string& t) { (void)ReplaceFile(t + "/current.conf", "a file now"); }},
  };
  const auto before = Snapshot(tree);
  WriteJournal journal(tree);
  for (const auto& c : changes) c.change(tree);
  EXPECT_NE(Snapshot(tree), before);
  // Eight rows touch seven paths: 0-1.conf is replaced twice and 0-2.conf is copied over and then
  // removed, yet a journal keeps a path only at its first change.
  EXPECT_EQ(journal.Changed().size(), 7u);
  EXPECT_FALSE(journal.Failure());

  ASSERT_TRUE(journal.Rollback());
  EXPECT_EQ(Snapshot(tree), before);
  // Snapshots don't hold modes, so this is checked apart. A file kept as bytes is written anew on
  // rollback and gets its mode from the kept stat.
  EXPECT_EQ(Mode(tree + "/secret.conf"), 0600u);
  EXPECT_TRUE(journal.Changed().empty());
}

TEST_F(JournalTest, ClosingKeepsTheNewFilesAndLeavesNoStore) {
  {
    WriteJournal journal(tree);
    ASSERT_TRUE(ReplaceFile(tree + "/nginx.conf", "new"));
    DeleteFile(tree + "/reverse.d/0-2.conf");
  }
  auto after = Snapshot(tree);
  EXPECT_EQ(after["nginx.conf"], "new");
  EXPECT_FALSE(after.contains("reverse.d/0-2.conf"));
  for (const auto& [name, content] : after) {
    EXPECT_FALSE(name.starts_with(".journal-")) << name;
  }
}

// Stores of builds that did not end go; a store of another running process
// (a command-line build beside the daemon) stays.
TEST_F(JournalTest, StoresOfBuildsThatDidNotEndAreSwept) {
  // The child exits at once and is reaped, which leaves a pid that no process has. Without waitpid
  // it would remain a zombie, which kill(pid, 0) still finds, and its store would count as owned
  // by a live process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const struct {
    pid_t pid;
    bool stays;
  } stores[] = {{gone, false}, {::getpid(), false}, {::getppid(), true}};
  // The store with our own pid goes although this process is alive, because no open journal has
  // registered it; the parent's stays because that process still runs.
  for (const auto& s : stores) {
    const std::string dir = tree + "/.journal-" + std::to_string(s.pid) + ".AbCdEf";
    fs::create_directories(dir);
    testsupport::WriteFile(dir + "/0", "old");
  }
  WriteJournal journal(tree);
  // Opening a journal touches no files. The sweep happens when the first link needs a store, so
  // this write is what triggers it.
  ASSERT_TRUE(ReplaceFile(tree + "/nginx.conf", "new"));
  for (const auto& s : stores) {
    EXPECT_EQ(fs::exists(tree + "/.journal-" + std::to_string(s.pid) + ".AbCdEf"), s.stays)
        << s.pid;
  }
}

// Only what fails below the tree fails the build; outside it the callers
// decide.
TEST_F(JournalTest, FailedWritesBelowTheTreeAreRemembered) {
  WriteJournal journal(tree);
  EXPECT_FALSE(ReplaceFile(root("/elsewhere/missing/x.conf"), "x"));
  // A sibling whose name starts like the tree's.
  EXPECT_FALSE(ReplaceFile(root("/etc/nginx-temp/missing/x.conf"), "x"));
  // A path is matched against the tree plus a slash: /etc/nginx-temp/... does not begin with
  // /etc/nginx/, so the journal passes over that failure.
  EXPECT_FALSE(journal.Failure());

  const auto failed = ReplaceFile(tree + "/missing/x.conf", "x");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(journal.Failure());
  EXPECT_EQ(journal.Failure()->text(), failed.error().text());
  EXPECT_FALSE(FilePutContents(tree + "/missing/y.conf", "y"));
  EXPECT_EQ(journal.Failure()->text(), failed.error().text()) << "the first failure stays";

  // A failure of the build's own, outside the tree, counts the same.
  WriteJournal other(root("/etc/nginx-temp/builder"));
  other.Fail(Fail("copy /home/page.html: no space left on device"));
  EXPECT_EQ(other.Failure()->text(), "copy /home/page.html: no space left on device");
}

// A whole-tree journal around a one-site journal: both can put back.
TEST_F(JournalTest, NestedJournalsBothRecord) {
  const auto before = Snapshot(tree);
  WriteJournal outer(tree);
  {
    WriteJournal inner(tree + "/reverse.d");
    ASSERT_TRUE(ReplaceFile(tree + "/reverse.d/0-1.conf", "inner"));
    ASSERT_TRUE(ReplaceFile(tree + "/nginx.conf", "outer only"));
    // The write to nginx.conf is outside the inner tree, so only the outer journal kept it.
    EXPECT_EQ(inner.Changed(), std::vector<std::string>{tree + "/reverse.d/0-1.conf"});
    ASSERT_TRUE(inner.Rollback());
    EXPECT_EQ(testsupport::ReadFile(tree + "/reverse.d/0-1.conf"), "site one\n");
  }
  // Still two, though the inner rollback already restored 0-1.conf: Changed lists the kept paths
  // and does not compare contents.
  EXPECT_EQ(outer.Changed().size(), 2u);
  ASSERT_TRUE(outer.Rollback());
  EXPECT_EQ(Snapshot(tree), before);
}

// Three builds that change files every way a build can (also one after
// another, in place over a replaced file); the tree then shows every subset
// of them, in an order that turns builds on and off repeatedly.
TEST_F(JournalTest, SeriesShowsEverySubsetOfItsBuilds) {
  const std::vector<std::function<void(const std::string&)>> builds = {
      [](const std::string& t) {
        (void)ReplaceFile(t + "/nginx.conf", "zero");
        (void)FilePutContents(t + "/secret.conf", "zero in place");
        (void)ReplaceFile(t + "/reverse.d/0-3.conf", "three");
      },
      [](const std::string& t) {
        (void)ReplaceFile(t + "/nginx.conf", "one");
        DeleteFile(t + "/reverse.d/0-2.conf");
        (void)ReplaceFile(t + "/current.conf", "a file now");
      },
      [](const std::string& t) {
        (void)FilePutContents(t + "/nginx.conf", "two in place");
        (void)FilePutContents(t + "/secret.conf", "two");
        (void)ReplaceFile(t + "/reverse.d/0-3.conf", "three again");
      },
  };
  // The paths each build above touches, listed by hand. The expected trees are derived from this,
  // so the two tables must change together.
  const std::vector<std::set<std::string>> changed = {
      {"nginx.conf", "secret.conf", "reverse.d/0-3.conf"},
      {"nginx.conf", "reverse.d/0-2.conf", "current.conf"},
      {"nginx.conf", "secret.conf", "reverse.d/0-3.conf"},
  };
  // The tree without stores: the series keeps one at the top of the tree for as long as it lives,
  // and the entries inside it share the prefix too.
  auto files = [&] {
    auto all = Snapshot(tree);
    std::erase_if(all, [](const auto& e) { return e.first.starts_with(".journal-"); });
    return all;
  };
  std::vector<std::map<std::string, std::string>> after{files()};  // [k]: after build k-1
  WriteSeries series(tree);
  for (const auto& build : builds) {
    WriteJournal journal(tree);
    build(tree);
    // Add reads the files as they are now as this build's result, so it has to come before the
    // next build writes.
    ASSERT_TRUE(series.Add(journal));
    after.push_back(files());
  }
  EXPECT_EQ(series.Changed(1),
            (std::vector<std::string>{tree + "/nginx.conf", tree + "/reverse.d/0-2.conf",
                                      tree + "/current.conf"}));
  EXPECT_EQ(series.Writers(tree + "/secret.conf"), (std::vector<std::size_t>{0, 2}));

  // Each file as the last shown build that changed it left it.
  auto expected = [&](unsigned mask) {
    std::map<std::string, std::string> want;
    // Names come from all snapshots, since no single one has them all: 0-3.conf is missing at the
    // start and 0-2.conf after build 1.
    std::set<std::string> names;
    for (const auto& snap : after) {
      for (const auto& [name, content] : snap) names.insert(name);
    }
    for (const auto& name : names) {
      // Index into the snapshots, 0 being the tree before the series. For mask 5 (builds 0 and 2)
      // nginx.conf ends at 3, "two in place", while 0-2.conf, changed only by the hidden build 1,
      // stays at 0, "site two".
      std::size_t from = 0;
      for (std::size_t k = 0; k < builds.size(); ++k) {
        if ((mask >> k & 1) && changed[k].contains(name)) from = k + 1;
      }
      // A name missing from the chosen snapshot is left out, so the file must not exist in the
      // tree either.
      if (auto it = after[from].find(name); it != after[from].end()) want[name] = it->second;
    }
    return want;
  };
  // Bit k stands for build k. All eight subsets occur, and the list ends on 7 so that the last
  // check can compare with the tree after the final build.
  for (const unsigned mask : {0u, 5u, 2u, 7u, 1u, 6u, 3u, 4u, 0u, 7u}) {
    ASSERT_TRUE(series.Show({(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0}));
    EXPECT_EQ(files(), expected(mask)) << "builds shown: " << mask;
    // Bits 0 and 2 are the builds that write secret.conf; with both hidden the original is in
    // place and must have its own mode again.
    if ((mask & 5) == 0) {
      EXPECT_EQ(Mode(tree + "/secret.conf"), 0600u) << mask;
    }
  }
  EXPECT_EQ(files(), after.back());
}

// A journal handed to a series records nothing more, and the series leaves
// the files as last shown and no store behind.
TEST_F(JournalTest, SeriesTakesTheJournalsChangesAndLeavesTheShownFiles) {
  const auto before = Snapshot(tree);
  {
    WriteSeries series(tree);
    WriteJournal journal(tree);
    ASSERT_TRUE(ReplaceFile(tree + "/nginx.conf", "new"));
    ASSERT_TRUE(series.Add(journal));
    // Add has detached the journal, so this write goes unrecorded and the rollback below, with
    // nothing kept, leaves both files alone.
    ASSERT_TRUE(ReplaceFile(tree + "/reverse.d/0-1.conf", "after the build"));
    EXPECT_TRUE(journal.Changed().empty());
    ASSERT_TRUE(journal.Rollback());
    EXPECT_EQ(testsupport::ReadFile(tree + "/nginx.conf"), "new");
    EXPECT_EQ(series.Changed(0), std::vector<std::string>{tree + "/nginx.conf"});
    // Put back by hand, because neither the journal nor the series holds the old content of this
    // file.
    ASSERT_TRUE(ReplaceFile(tree + "/reverse.d/0-1.conf", "site one\n"));
    ASSERT_TRUE(series.Show({false}));
  }
  // Compared outside the block because the series removes its store only in its destructor.
  EXPECT_EQ(Snapshot(tree), before);
}

TEST_F(JournalTest, WritesOfOtherThreadsAreNotTheBuilds) {
  WriteJournal journal(tree);
  // The list of open journals is thread-local and therefore empty on the new thread, so the write
  // reports to none; the join makes sure it is over before the check.
  std::thread([&] { (void)ReplaceFile(tree + "/nginx.conf", "other thread"); }).join();
  EXPECT_TRUE(journal.Changed().empty());
}

}  // namespace
}  // namespace futils
