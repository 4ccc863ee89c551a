#include "storage/SqliteConns/SqliteConns.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/exec.h"
#include "core/futils/root.h"
#include "support/support.h"

namespace SqliteConns {
namespace {

class SqliteConnsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_("/home/zelmar/SQLITE")); }
  void TearDown() override { dbpool::CloseAll(); }

  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  testsupport::TempRoot root_;
};

TEST_F(SqliteConnsTest, DatabaseFilesAreBornPrivateToWwwData) {
  const std::string certs = root_("/home/zelmar/SQLITE/certificates.db");
  ASSERT_TRUE(CertifcatesConnectRW());
  const passwd* www = ::getpwnam("www-data");
  const auto st = Stat(certs);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (::geteuid() == 0 && www != nullptr) {
    EXPECT_EQ(st.st_uid, www->pw_uid);
    EXPECT_EQ(st.st_gid, www->pw_gid);
  }
  // A reader that makes the file makes it the same way.
  const std::string identity = root_("/home/zelmar/SQLITE/identity.db");
  ASSERT_TRUE(IdentityConnectRO());
  EXPECT_EQ(Stat(identity).st_mode & 07777, 0660u);
}

TEST_F(SqliteConnsTest, WriterNarrowsAWideExistingFile) {
  const std::string path = root_("/home/zelmar/SQLITE/syslogrules.db");
  testsupport::WriteFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_TRUE(SyslogRulesRW());
  EXPECT_EQ(Stat(path).st_mode & 07777, 0660u);
}

TEST_F(SqliteConnsTest, NamesWithSlashes) {
  // connectRW takes a name with "/" as the path itself ...
  const std::string own = root_("/elsewhere.db");
  auto rw = connectRW(own);
  ASSERT_TRUE(rw);
  EXPECT_EQ((*rw)->file(), own);
  // ... connectRO always puts the database directory in front.
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE/sub"));
  auto ro = connectRO("sub/x.db");
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->file(), root_("/home/zelmar/SQLITE/sub/x.db"));
}

TEST_F(SqliteConnsTest, RefreshDropsNginxHandles) {
  auto ro = NginxConnectRO();
  auto rw = NginxConnectRW();
  ASSERT_TRUE(ro && rw);
  EXPECT_EQ((*ro)->file(), root_("/home/zelmar/SQLITE/nginx.db"));
  RefreshNginxRO();
  EXPECT_NE(*NginxConnectRO(), *ro);
  EXPECT_EQ(*NginxConnectRW(), *rw);
  auto ro2 = NginxConnectRO();
  RefreshNginxAll();
  EXPECT_NE(*NginxConnectRO(), *ro2);
  EXPECT_NE(*NginxConnectRW(), *rw);
  // Dropped handles still answer during their grace.
  EXPECT_TRUE((*rw)->Exec("SELECT 1"));
}

// The web console and a shell's sqlite3 open and close the site database
// all the time while the daemon's connections stay open. Each of them that
// finds no lock of ours believes it is alone: it resets the shared memory
// under our mapping (SIGBUS) and deletes the WAL that holds our rows.
TEST_F(SqliteConnsTest, OutsideClientsAndThePoolShareTheDatabase) {
  const std::string db = root_("/home/zelmar/SQLITE/nginx.db");
  {
    auto rw = NginxConnectRW();
    ASSERT_TRUE(rw) << rw.error().text();
    ASSERT_TRUE((*rw)->Exec(
        "CREATE TABLE side_rows (side TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (side, n))"));
  }
  const std::string sqlite3 = futils::FindProgram("sqlite3");
  ASSERT_FALSE(sqlite3.empty()) << "sqlite3 is not installed";
  // The sqlite3 program on the database, waiting up to 30 s for a lock.
  const auto outside_sql = [&](const std::string& sql) {
    futils::RunSpec spec;
    spec.argv = {sqlite3, "-bail", "-cmd", ".timeout 30000", db, sql};
    return futils::RunProcess(spec);
  };

  constexpr int kOutsideRows = 150;
  std::mutex mu;  // guards failures
  std::vector<std::string> failures;
  std::atomic<bool> outside_done{false};

  // One process per insert and poll, as a console page or a shell loop
  // runs them.
  std::thread outside([&] {
    std::int64_t last_seen = 0;
    for (int n = 1; n <= kOutsideRows; ++n) {
      const auto ran = outside_sql("INSERT INTO side_rows VALUES ('cli', " + std::to_string(n) +
                                   "); SELECT count(*) FROM side_rows;");
      std::int64_t seen = -1;
      try {
        seen = std::stoll(ran.output);
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mu);
      if (!ran.ok() || seen < 0) {
        failures.push_back("sqlite3 insert " + std::to_string(n) + ": " + ran.output);
      } else if (seen < last_seen) {
        failures.push_back("rows vanished: " + std::to_string(last_seen) + " then " +
                           std::to_string(seen));
      }
      last_seen = std::max(last_seen, seen);
    }
    outside_done = true;
  });

  // The daemon takes its handle anew for every write, as its code does.
  int written = 0;
  int unlocked_samples = 0;
  while (!outside_done || written < kOutsideRows) {
    auto rw = NginxConnectRW();
    auto r = rw ? (*rw)->Exec("INSERT INTO side_rows VALUES ('pool', ?)", written + 1)
                : futils::Result<>(rw.error());
    if (!r) {
      std::lock_guard lock(mu);
      failures.push_back("pool insert " + std::to_string(written + 1) + ": " + r.error().text());
      if (failures.size() > 20) break;
      continue;
    }
    ++written;
    // Between statements our idle connections still hold the shared lock
    // that tells every other client it is not alone.
    // /proc/locks comes a page at a time, and a line can slip between pages
    // while other processes lock and unlock; a lock we dropped stays dropped,
    // so it is missing from every reading.
    const auto locked = [&] { return testsupport::PosixLocksHeld(db + "-shm") > 0; };
    if (!locked() && !locked() && !locked()) ++unlocked_samples;
  }
  outside.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(unlocked_samples, 0) << "of " << written << " samples";

  // What an outside reader finds afterwards: every row of both sides.
  const auto ran = outside_sql(
      "PRAGMA integrity_check; SELECT side, count(*), min(n), max(n) FROM side_rows GROUP BY side "
      "ORDER BY side;");
  ASSERT_TRUE(ran.ok()) << ran.output;
  EXPECT_EQ(ran.output, "ok\ncli|" + std::to_string(kOutsideRows) + "|1|" +
                            std::to_string(kOutsideRows) + "\npool|" + std::to_string(written) +
                            "|1|" + std::to_string(written) + "\n");
}

}  // namespace
}  // namespace SqliteConns
