/*
 * Exercises snapshots, restores, instant copies and pruning on real files and a real site
 * database. The fixture seeds one site row and two configuration files; each fixture test then
 * damages, replaces or ages something and checks what is left on disk. Restores return nothing, so
 * their outcome is read from the progress file, where "100" marks success and "110" failure.
 * Sites() tells whether the database survived.
 */
#include "daemon/nginx/NginxBackup/NginxBackup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace NginxBackup {
namespace {

namespace fs = std::filesystem;

// A leading "./" is accepted but a leading "/" is not, and ".." is refused even below the
// permitted tree. The certificates case shows that the database is matched by file, not by its
// directory.
TEST(NginxBackupMembers, OnlyTheTreeTheDatabaseAndItsDump) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"", true},
      {"etc/", true},
      {"etc/nginx/", true},
      {"etc/nginx/reverse.d/0-3.conf", true},
      {"./etc/nginx/nginx.conf", true},
      {"home/zelmar/SQLITE/nginx.db", true},
      {"home/zelmar/nginx/restore/dumps/nginx.dump", true},
      {"etc/passwd", false},
      {"/etc/nginx/nginx.conf", false},
      {"etc/nginx/../shadow", false},
      {"home/zelmar/SQLITE/certificates.db", false},
      {"usr/sbin/nginx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedMember(c.name), c.allowed) << c.name;
}

class NginxBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/home/zelmar/SQLITE", "/etc/zelmar-core", "/etc/nginx/reverse.d"}) {
      fs::create_directories(t(dir));
    }
    ASSERT_TRUE(rplog::Setup(false));
    // With nginx off, BackupWholeConf would make no snapshot and the list would stay empty.
    sockets::SET_INFO_INT("EnableNginx", 1);
    // The tables must exist before the insert below.
    nginxsites::FixTables();
    Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
        "(3,'www',2,1,'www.example.test')");
    testsupport::WriteFile(t("/etc/nginx/nginx.conf"), std::string(4096, '#') + "\n");
    testsupport::WriteFile(t("/etc/nginx/reverse.d/0-3.conf"), "# site 3\n");
  }
  // Runs before the fixture's members are destroyed, so pooled connections do not outlive a test.
  void TearDown() override { dbpool::CloseAll(); }

  // A failed assertion leaves only this helper; the calling test goes on.
  static void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Returns -1 when the database cannot be opened or queried, so a broken database is not mistaken
  // for an empty one, which gives 0.
  static std::int64_t Sites() {
    auto db = SqliteConns::NginxConnectRO();
    if (!db) return -1;
    auto st = (*db)->Prepare("SELECT COUNT(*) FROM nginx_services");
    if (!st || !st->Step()) return -1;
    return st->Int64(0);
  }
  std::string Progress() const {
    return testsupport::ReadFile(t(std::string(notifs::kProgressDir) + "/" + kRestoreProgress));
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  nginxtest::NginxRoot t;
};

TEST_F(NginxBackupTest, SnapshotIsPrivateListedAndRestoredWhole) {
  BackupWholeConf();
  auto list = BackupConfList();
  ASSERT_EQ(list.List.size(), 1u);
  const std::string name = list.List[0].Filename;
  const std::string archive = t(kSnapshotDir) + "/" + name;
  EXPECT_EQ(Mode(archive), 0600u);
  EXPECT_EQ(Mode(t(kSnapshotDir)), 0700u);
  const std::string members = testsupport::Capture("tar -tzf " + archive);
  for (const char* m : {"etc/nginx/reverse.d/0-3.conf", "home/zelmar/SQLITE/nginx.db",
                        "home/zelmar/nginx/restore/dumps/nginx.dump"}) {
    EXPECT_NE(members.find(m), std::string::npos) << m << "\n" << members;
  }
  // A second run within 10 minutes makes nothing.
  BackupWholeConf();
  EXPECT_EQ(BackupConfList().List.size(), 1u);

  // One edited file, one added file and one deleted row: the restore has to undo each kind of
  // change.
  testsupport::WriteFile(t("/etc/nginx/reverse.d/0-3.conf"), "# changed\n");
  testsupport::WriteFile(t("/etc/nginx/added.conf"), "# added\n");
  Exec("DELETE FROM nginx_services");
  Restore(name);
  EXPECT_NE(Progress().find("\"100\""), std::string::npos) << Progress();
  EXPECT_EQ(testsupport::ReadFile(t("/etc/nginx/reverse.d/0-3.conf")), "# site 3\n");
  // The restore replaces the tree; unpacking over it would have left this file behind.
  EXPECT_FALSE(fs::exists(t("/etc/nginx/added.conf")));
  EXPECT_EQ(Sites(), 1);
  EXPECT_EQ(sockets::GET_INFO_STR("NginxBackuprestored"), name);
}

TEST_F(NginxBackupTest, ArchiveHoldingOtherFilesIsRefusedAndChangesNothing) {
  const std::string src = t("/hostile");
  fs::create_directories(src + "/etc/nginx");
  // This single member outside the permitted set must condemn the whole archive, including the
  // permitted nginx.conf beside it.
  testsupport::WriteFile(src + "/etc/passwd", "root::0:0::/:/bin/sh\n");
  testsupport::WriteFile(src + "/etc/nginx/nginx.conf", "# hostile\n");
  fs::create_directories(t(kSnapshotDir));
  testsupport::Capture("tar -czf " + t(kSnapshotDir) + "/evil.tgz -C " + src + " etc");

  Restore("evil.tgz");
  EXPECT_NE(Progress().find("\"110\""), std::string::npos) << Progress();
  EXPECT_NE(Progress().find("Testing evil.tgz Failed"), std::string::npos) << Progress();
  EXPECT_FALSE(fs::exists(t("/etc/passwd")));
  EXPECT_EQ(testsupport::ReadFile(t("/etc/nginx/reverse.d/0-3.conf")), "# site 3\n");
  EXPECT_NE(testsupport::ReadFile(t("/etc/nginx/nginx.conf")), "# hostile\n");
}

TEST_F(NginxBackupTest, DatabaseRestoreNeedsTheDatabaseMember) {
  const std::string src = t("/nodb");
  fs::create_directories(src + "/etc/nginx");
  // Every member here is permitted, so the missing database is what makes the restore fail.
  testsupport::WriteFile(src + "/etc/nginx/nginx.conf", "#\n");
  fs::create_directories(t(kSnapshotDir));
  testsupport::Capture("tar -czf " + t(kSnapshotDir) + "/nodb.tgz -C " + src + " etc");
  RestoreDB("nodb.tgz");
  EXPECT_NE(Progress().find("\"110\""), std::string::npos);
  EXPECT_NE(Progress().find("home/zelmar/SQLITE/nginx.db no such file"), std::string::npos)
      << Progress();
  EXPECT_EQ(Sites(), 1);
}

// Each dump gets past the check that stops the one before: 99 bytes is too short, 200 dashes hold
// no table, and the last, 171 bytes of valid SQL, builds a table without rows. The live site must
// remain after each refusal.
TEST_F(NginxBackupTest, DumpsThatCannotRebuildTheDatabaseAreRefused) {
  const std::string dump = t("/dump.sql");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(99, '-'), "dump file too small (99 bytes), refusing to restore"},
      {std::string(200, '-'), "dump file has no CREATE TABLE statements, refusing to restore"},
      {"CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY, servicename TEXT);" +
           std::string(100, ' '),
       "restored database has 0 rows in nginx_services"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(dump, c.text);
    auto r = RestoreSQLiteDB(dump);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(Sites(), 1);
  }
}

TEST_F(NginxBackupTest, InstantCopyRebuildsADamagedDatabase) {
  InstantBackup();
  ASSERT_TRUE(fs::exists(t(kInstantFile)));
  EXPECT_EQ(Mode(t(kInstantFile)), 0600u);
  EXPECT_NE(sockets::GET_INFO_INT("NginxInstantBackupTime"), 0);

  // Pooled connections go first, then the -wal and -shm files, so that no open handle or logged
  // page can bring back the old content.
  dbpool::CloseAll();
  const std::string live = t(nginxsites::kNginxDatabase);
  fs::remove(live + "-wal");
  fs::remove(live + "-shm");
  testsupport::WriteFile(live, std::string(8192, 'x'));
  // Proves that the damage is detected; otherwise the success after the second InstantBackup would
  // show nothing.
  EXPECT_FALSE(checkSourceDB());
  InstantBackup();
  EXPECT_TRUE(checkSourceDB());
  EXPECT_EQ(Sites(), 1);
}

// The pool keeps its connections open, so a new site stays in the -wal file
// and the main file keeps its time until a checkpoint.
TEST_F(NginxBackupTest, InstantCopyTakesSitesThatAreStillInTheWal) {
  InstantBackup();
  const std::string live = t(nginxsites::kNginxDatabase);
  // Taken after the first copy, to prove below that the insert left the main file untouched.
  const std::int64_t main_time = getModifyTime(live);
  Exec(
      "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
      "(4,'added',2,1,'added.example.test')");
  ASSERT_EQ(getModifyTime(live), main_time) << "the write was checkpointed: no WAL case";

  InstantBackup();
  const std::string copy = testsupport::ReadFile(t(kInstantFile));
  // The first copy was made before this site existed, so finding its name proves that a second
  // copy was taken.
  EXPECT_NE(copy.find("added.example.test"), std::string::npos) << copy;
  EXPECT_EQ(sockets::GET_INFO_INT("NginxInstantBackupTime"), getModifyTime(live + "-wal"));
}

TEST_F(NginxBackupTest, PruningCountsBytesUntilBelowTheCap) {
  const std::string dir = t("/prune");
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) {
    const std::string f = dir + "/" + std::to_string(i) + ".tgz";
    testsupport::WriteFile(f, "");
    fs::resize_file(f, 100u << 20);  // sparse
    // Set after the resize, which would itself change the modification time. The times 1000, 1001
    // and 1002 fix the order of removal.
    const timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ::utimensat(AT_FDCWD, f.c_str(), times, 0);
  }
  // 300 MiB against a cap of 200: down to 100 MiB, the oldest files first.
  ASSERT_TRUE(dirSizeClean(dir, 200));
  EXPECT_FALSE(fs::exists(dir + "/0.tgz"));
  // Removing only 0.tgz would leave 200 MiB, already within the bare cap; this second removal
  // shows that the 100 MB margin counts.
  EXPECT_FALSE(fs::exists(dir + "/1.tgz"));
  EXPECT_TRUE(fs::exists(dir + "/2.tgz"));
}

}  // namespace
}  // namespace NginxBackup
