/*
 * Checks which nginx files the cleaning functions delete and which they keep, and how the staging
 * lock and the live tree's turn make builds wait. The file tests build a small tree below a
 * TempRoot, call the function and look at what is left, with root(path) giving the place of an
 * nginx path inside that tree. For CleanWebAndProxies the site table matters too, since the
 * enabled sites decide which files stay. The lock tests set threads and flock commands against
 * each other and release one side only after giving the other time to run into the lock.
 */
#include "control/nginxtools/housekeeping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/staging.h"
#include "core/futils/root.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

struct Site {
  int id;
  std::optional<int> order;  // zorder; nullopt stores NULL
  int enabled;
};

// The columns of nginx_services that housekeeping reads, as the site
// schema names them.
void CreateSites(const std::vector<Site>& sites) {
  // SQLite does not create missing directories, so this one is made before the connection opens.
  fs::create_directories(futils::Root("/home/zelmar/SQLITE"));
  auto db = SqliteConns::NginxConnectRW();
  // A failed ASSERT returns from the function it stands in, which is why this helper returns void.
  // It ends the helper alone: the calling test runs on with the failure recorded.
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_TRUE((*db)
                  ->Exec("CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "servicename text, hosts text, zorder INTEGER, enabled INTEGER)")
                  .has_value());
  for (const Site& s : sites) {
    // The ids are given rather than left to AUTOINCREMENT, because the file names in the tests
    // carry them.
    auto r = (*db)->Exec(
        "INSERT INTO nginx_services (ID, servicename, zorder, enabled) "
        "VALUES (?, ?, ?, ?)",
        s.id, "site" + std::to_string(s.id), s.order, s.enabled);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
}

// Creates the parent directories as needed, so a test can name a deep path directly. The content
// names the path but no test compares it.
void Touch(const testsupport::TempRoot& root, const std::string& path) {
  fs::create_directories(fs::path(root(path)).parent_path());
  WriteFile(root(path), "# " + path + "\n");
}

// Looks at the entry itself without following it, so a symlink whose target is gone still counts
// as existing.
bool Exists(const testsupport::TempRoot& root, const std::string& path) {
  return fs::exists(fs::symlink_status(root(path)));
}

// Sites 5 (order 2) and 7 (order 0) enabled, 9 (order 1) disabled.
const std::vector<Site> kSites = {{5, 2, 1}, {7, 0, 1}, {9, 1, 0}};

struct FileCase {
  const char* path;
  bool stays;
};

const FileCase kFileCases[] = {
    {"/etc/nginx/reverse.d/2-5.conf", true},
    {"/etc/nginx/reverse.d/0-5.conf", true},
    {"/etc/nginx/reverse.d/0-7.conf", true},
    {"/etc/nginx/reverse.d/5", true},  // the bare id is a site name too
    {"/etc/nginx/reverse.d/0-9.conf", false},
    {"/etc/nginx/reverse.d/1-9.conf", false},
    {"/etc/nginx/reverse.d/default.conf", false},
    {"/etc/nginx/reverse.d/sub/0-5.conf", false},  // relative path "sub/0-5.conf"
    {"/etc/nginx/stream.d/0-7.conf", true},
    {"/etc/nginx/stream.d/0-9.conf", false},
    {"/etc/nginx/upstream.d/2-5.conf", true},
    {"/etc/nginx/upstream.d/backend.conf", false},
    {"/etc/nginx/backends.d/7", true},
    {"/etc/nginx/backends.d/9", false},
    {"/etc/nginx/sites-enabled/00-default.conf", false},
    {"/etc/nginx/root-directives/ServerDebug.9.conf", false},
    {"/etc/nginx/root-directives/ServerDebug.5.conf", true},
    {"/etc/nginx/root-directives/9.conf", true},
    {"/etc/nginx/root-directives/global.conf", true},
    {"/etc/nginx/conf.d/0-9.conf", true},  // not a cleaned directory
};

TEST(CleanWebAndProxies, KeepsFilesOfEnabledSitesOnly) {
  testsupport::TempRoot root;
  CreateSites(kSites);
  // All cases share one tree and one call, so a wrong deletion caused by a neighbouring file would
  // show up too.
  for (const FileCase& c : kFileCases) Touch(root, c.path);

  EXPECT_TRUE(CleanWebAndProxies(false));
  for (const FileCase& c : kFileCases) {
    EXPECT_EQ(Exists(root, c.path), c.stays) << c.path;
  }
  // Directories stay, also when emptied.
  EXPECT_TRUE(fs::is_directory(root("/etc/nginx/reverse.d/sub")));
  EXPECT_TRUE(fs::is_directory(root("/etc/nginx/sites-enabled")));
}

// Whatever goes wrong while reading the enabled sites, nothing is deleted:
// an incomplete list would take live sites down.
TEST(CleanWebAndProxies, DeletesNothingWhenTheSitesCannotBeRead) {
  struct Case {
    const char* name;
    bool create_table;
    std::vector<Site> sites;
  };
  // In the second case site 5 could be read without trouble; the NULL order of site 7 alone must
  // stop the whole run.
  const Case cases[] = {
      {"no site table", false, {}},
      {"order of an enabled site is NULL", true, {{5, 2, 1}, {7, std::nullopt, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    // Made here as well, so that in the first case the directory is there and only the table is
    // lacking.
    fs::create_directories(root("/home/zelmar/SQLITE"));
    if (c.create_table) CreateSites(c.sites);
    // Neither file belongs to an enabled site, so a run that went ahead with a partial or empty
    // list would delete both.
    Touch(root, "/etc/nginx/reverse.d/default.conf");
    Touch(root, "/etc/nginx/root-directives/ServerDebug.9.conf");

    EXPECT_FALSE(CleanWebAndProxies(true));
    EXPECT_TRUE(Exists(root, "/etc/nginx/reverse.d/default.conf"));
    EXPECT_TRUE(Exists(root, "/etc/nginx/root-directives/ServerDebug.9.conf"));
    SqliteConns::RefreshNginxAll();
  }
}

TEST(CleanWebAndProxies, WithoutEnabledSitesEmptiesTheIncludeDirectories) {
  testsupport::TempRoot root;
  // Reading no enabled sites is a success with an empty list, unlike the failed reads above: the
  // call returns true and the files go.
  CreateSites({{9, 1, 0}});
  Touch(root, "/etc/nginx/reverse.d/1-9.conf");
  Touch(root, "/etc/nginx/root-directives/ServerDebug.9.conf");
  // Missing include directories are skipped.
  EXPECT_TRUE(CleanWebAndProxies(false));
  EXPECT_FALSE(Exists(root, "/etc/nginx/reverse.d/1-9.conf"));
  EXPECT_FALSE(Exists(root, "/etc/nginx/root-directives/ServerDebug.9.conf"));
}

TEST(ListDirFiles, RelativePathsOfFilesAndLinksBelow) {
  testsupport::TempRoot root;
  Touch(root, "/d/a.conf");
  Touch(root, "/d/sub/deeper/b.conf");
  // Directories are not listed themselves, so this one must leave no trace in the result.
  fs::create_directories(root("/d/empty"));
  // The link points at a directory that holds deeper/b.conf. Following it would add
  // "link/deeper/b.conf"; instead the link counts as one entry, "link".
  fs::create_symlink(root("/d/sub"), root("/d/link"));  // not followed
  const DirFiles listed = listDirFiles(root("/d"));
  EXPECT_FALSE(listed.error.has_value());
  EXPECT_EQ(listed.files, (std::set<std::string>{"a.conf", "link", "sub/deeper/b.conf"}));

  const DirFiles missing = listDirFiles(root("/nowhere"));
  ASSERT_TRUE(missing.error.has_value());
  // The text holds the full path below the test root, not the short one.
  EXPECT_EQ(missing.error->text(), "lstat " + root("/nowhere") + ": no such file or directory");
}

TEST(RemoveWebsite, DeletesEveryFileOfTheSiteAndNoOther) {
  testsupport::TempRoot root;
  const std::vector<std::string> site5 = {
      "/etc/nginx/fastcgi/5.conf",
      "/etc/nginx/caches/5.conf",
      "/etc/nginx/reverse.d/0-5.conf",
      "/etc/nginx/stream.d/0-5.conf",
      "/etc/nginx/modsecurities/nginx-5.conf",
      "/etc/nginx/modsecurities/locations-5.conf",
      "/etc/nginx/modsecurities/whiterules-5.conf",
      "/etc/nginx/modsecurities/modsecurity-5.conf",
      "/etc/nginx/modsecurities/loader-5.conf",
      "/etc/nginx/modsecurities/modsecurity-5.conf.build",
      "/etc/nginx/templates/error_page.502.5.html",
      "/etc/nginx/templates/error_page.403.5.html",
      "/etc/nginx/templates/error_page.496.5.html",
      "/etc/nginx/templates/error_page.400.5.html",
      "/etc/nginx/templates/error_page.404.5.html",
      "/etc/nginx/templates/error_page.500.5.html",
      "/etc/nginx/root-directives/5.conf",
      "/etc/nginx/root-directives/ServerDebug.5.conf",
      "/etc/nginx/mainconfig_5.conf",
      "/home/zelmar/modsecurity_backup_5/2024/rules.conf",
  };
  // Near misses: 55 would be caught by matching on a leading 5, and 2-5.conf carries the right id
  // but an order other than 0. RemoveWebsite takes 0-5.conf only.
  const std::vector<std::string> others = {
      "/etc/nginx/reverse.d/0-55.conf", "/etc/nginx/reverse.d/2-5.conf",
      "/etc/nginx/fastcgi/55.conf", "/home/zelmar/modsecurity_backup_55/rules.conf"};
  for (const auto& p : site5) Touch(root, p);
  for (const auto& p : others) Touch(root, p);

  // Id 0 is refused before anything is touched. This runs ahead of the real removal, while all
  // files are still there to be missed.
  EXPECT_FALSE(RemoveWebsite(0));
  for (const auto& p : site5) EXPECT_TRUE(Exists(root, p)) << "id 0 deleted " << p;

  EXPECT_TRUE(RemoveWebsite(5));
  for (const auto& p : site5) EXPECT_FALSE(Exists(root, p)) << p;
  // The backup directory goes as a whole, not just the files in it.
  EXPECT_FALSE(Exists(root, "/home/zelmar/modsecurity_backup_5"));
  for (const auto& p : others) EXPECT_TRUE(Exists(root, p)) << p;
}

TEST(CleanTempDirs, MakesAnEmptyStagingTree) {
  testsupport::TempRoot root;
  const std::string b = "/etc/nginx-temp/builder";
  CleanTempDirs();
  for (const char* dir : {"/ElasticSearch", "/reverse.d", "/stream.d", "/maps.d", "/logformat"}) {
    EXPECT_TRUE(fs::is_directory(root(b + dir))) << dir;
    // ElasticSearch is left out of the emptiness check because it holds the ElasticSearch.conf
    // checked below.
    if (std::string(dir) != "/ElasticSearch") {
      EXPECT_TRUE(fs::is_empty(root(b + dir))) << dir;
    }
  }
  EXPECT_EQ(ReadFile(root(b + "/pagespeed.conf")), "#");
  EXPECT_EQ(ReadFile(root(b + "/ElasticSearch/ElasticSearch.conf")), "#");

  // A second clean removes what a build left, directories excepted.
  for (const char* p : {"/reverse.d/0-5.conf", "/reverse.d/sub/x.conf", "/stream.d/0-5.conf",
                        "/maps.d/03_Ban.map", "/logformat/a.conf"}) {
    Touch(root, b + p);
  }
  Touch(root, b + "/backends.d/5");  // not a cleaned directory
  // Real content, so that the last check shows the file is written anew on each clean and not only
  // when it is missing.
  WriteFile(root(b + "/pagespeed.conf"), "pagespeed on;\n");
  CleanTempDirs();
  EXPECT_FALSE(Exists(root, b + "/reverse.d/0-5.conf"));
  EXPECT_FALSE(Exists(root, b + "/reverse.d/sub/x.conf"));
  // The file in sub is gone but sub itself remains, so cleaning goes down into subdirectories
  // without removing them.
  EXPECT_TRUE(fs::is_directory(root(b + "/reverse.d/sub")));
  EXPECT_FALSE(Exists(root, b + "/stream.d/0-5.conf"));
  EXPECT_FALSE(Exists(root, b + "/maps.d/03_Ban.map"));
  EXPECT_FALSE(Exists(root, b + "/logformat/a.conf"));
  EXPECT_TRUE(Exists(root, b + "/backends.d/5"));
  EXPECT_EQ(ReadFile(root(b + "/pagespeed.conf")), "#");
}

// A build holding the staging lock keeps its files until it lets go.
TEST(CleanTempDirs, WaitsForTheBuildHoldingTheStagingLock) {
  testsupport::TempRoot root;
  const std::string file = "/etc/nginx-temp/builder/reverse.d/0-5.conf";
  std::atomic<bool> cleaned{false};
  std::thread cleaner;
  {
    // The lock lasts to the end of this block. The join has to come after it: joining inside would
    // wait for a cleaner that waits for this lock.
    std::lock_guard build(StagingLock());
    Touch(root, file);
    cleaner = std::thread([&] {
      CleanTempDirs();
      // Set only after CleanTempDirs has returned, so false means the cleaner has not got through
      // yet.
      cleaned = true;
    });
    // Gives the cleaner time to reach the lock. On a slow machine it may not have started by then,
    // but the checks below hold in that case too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cleaned.load());
    EXPECT_TRUE(Exists(root, file));
    // The lock is recursive: the build itself may clean.
    CleanTempDirs();
    EXPECT_FALSE(Exists(root, file));
    // Put back after our own clean, so that the file's absence at the end can only be the
    // cleaner's work.
    Touch(root, file);
  }
  cleaner.join();
  EXPECT_TRUE(cleaned.load());
  EXPECT_FALSE(Exists(root, file));
}

// The staging lock holds across processes: another process that builds
// waits for us and we wait for it, except a process that the holder
// started and waits for (its work counts as the holder's).
TEST(StagingLock, HeldAgainstOtherProcesses) {
  testsupport::TempRoot root;
  const std::string file = StagingLockPath();
  // With -n flock does not wait: it exits non-zero at once when the lock is taken, and otherwise
  // runs "true" and exits 0. It runs as a separate process, so it sees the lock as another builder
  // would.
  const auto held_elsewhere = [&] {
    return std::system(("flock -n " + file + " true").c_str()) != 0;
  };
  {
    std::lock_guard build(StagingLock());
    EXPECT_TRUE(held_elsewhere());
    // While the lock is held its file names the holder's process id; the last part of this test
    // relies on that.
    EXPECT_EQ(ReadFile(file), std::to_string(::getpid()));
  }
  EXPECT_FALSE(held_elsewhere());

  // Another process holds it until told to let go.
  const std::string go = root("/go");
  // The shell creates this file only once flock has given it the lock, so its existence proves
  // that the lock is held.
  const std::string started = root("/started");
  std::thread other([&] {
    (void)std::system(("flock " + file + " sh -c 'touch " + started + "; while [ ! -e " + go +
                       " ]; do sleep 0.05; done'")
                          .c_str());
  });
  // Without this wait the builder thread could take the lock first and the test would show
  // nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); }));
  std::atomic<bool> taken{false};
  std::thread builder([&] {
    std::lock_guard build(StagingLock());
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(taken.load());
  // Must come before the joins: the shell loops until this file exists, and the builder waits for
  // the shell.
  testsupport::WriteFile(go, "");
  builder.join();
  other.join();
  EXPECT_TRUE(taken.load());

  // Held by a process that names us (or an ancestor of ours) in the lock
  // file: our build is the holder's own work and goes on.
  fs::remove(go);
  // Both markers must go before the next round. A leftover "go" would end the new shell's loop at
  // once, and a leftover "started" would end the wait below before the lock is taken.
  fs::remove(started);
  // The shell takes the lock and then writes our process id into the file, so that we appear as
  // the holder while the shell has the lock.
  std::thread parent_holds([&] {
    (void)std::system(("flock " + file + " sh -c 'echo " + std::to_string(::getpid()) + " > " +
                       file + "; touch " + started + "; while [ ! -e " + go +
                       " ]; do sleep 0.05; done'")
                          .c_str());
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(started); }));
  EXPECT_TRUE(IsSelfOrAncestor(::getpid()));
  {
    // Has to succeed while the shell still holds the lock: "go" is written only afterwards, so
    // waiting here would never end.
    std::lock_guard build(StagingLock());
    EXPECT_TRUE(held_elsewhere());
  }
  testsupport::WriteFile(go, "");
  parent_holds.join();
}

// A build waits for the whole rebuild that holds the live tree's turn, and
// builds hold it side by side. The rebuild's own builds take it again.
TEST(LiveTreeTurn, BuildsWaitForAWholeRebuildAndNotForEachOther) {
  // Guards events, which the test and the build thread both append to.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const std::string& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  };
  auto noted = [&](const std::string& event) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  std::thread build;
  {
    LiveTreeTurn rebuild(LiveTreeTurn::Kind::kWhole);
    {
      // Turns taken inside a turn of the same thread, one of each kind. Either would block for
      // good if it waited for the outer one.
      LiveTreeTurn its_build;
      LiveTreeTurn again(LiveTreeTurn::Kind::kWhole);
    }
    build = std::thread([&] {
      // Noted before the turn is asked for, so the main thread can tell that the build has come
      // this far.
      note("build waits");
      LiveTreeTurn turn;
      note("build runs");
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return noted("build waits"); }));
    // Noted while the turn is still held. That makes the order below certain: "build runs" can
    // follow only after the block ends.
    note("rebuild ends");
  }
  build.join();
  EXPECT_EQ(events, (std::vector<std::string>{"build waits", "rebuild ends", "build runs"}));

  // Each build waits inside its turn for the other one to be inside too.
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  auto side_by_side = [&] {
    LiveTreeTurn turn;
    ++inside;
    // inside is never counted down. If builds shut each other out, the first would time out at
    // inside == 1 and the second would then find 2, leaving met at 1 instead of 2.
    if (testsupport::WaitUntil([&] { return inside.load() == 2; })) ++met;
  };
  std::thread a(side_by_side);
  std::thread b(side_by_side);
  a.join();
  b.join();
  EXPECT_EQ(met.load(), 2);
}

}  // namespace
}  // namespace nginxtools
