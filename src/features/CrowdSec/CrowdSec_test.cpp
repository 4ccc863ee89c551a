/*
 * Runs the CrowdSec snapshot against a real SQLite database inside a temporary root. The fixture
 * creates the folders and the table, Param adds site parameters, and the tests compare the map
 * returned by Sites or Dump with the file text from Snapshot. Together they fix when the file is
 * read, rebuilt, left alone or not written.
 */
#include "features/CrowdSec/CrowdSec.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace CrowdSec {
namespace {

using Set = std::map<std::int64_t, bool>;

class CrowdSecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/home/zelmar/configs/nginx"));
    Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)");
  }
  // Closes the pooled connections while root_ still exists, so that no connection to this test's
  // database is carried into the next one.
  void TearDown() override { dbpool::CloseAll(); }

  // ASSERT_TRUE needs a function returning void and leaves only this helper: after a failure here
  // the calling test still runs on.
  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  void Param(std::int64_t site, const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
                            site, key, value));
  }
  std::string Snapshot() const { return testsupport::ReadFile(root_(kSitesFile)); }

  testsupport::TempRoot root_;
};

TEST_F(CrowdSecTest, OnlyTheValueOneCounts) {
  Param(3, "EnableCrowdSec", "1");
  Param(12, "EnableCrowdSec", "1");
  Param(4, "EnableCrowdSec", "true");
  // The column is text, so SQLite turns the bound 1 into '1' and compares strings; "01" equals it
  // as a number but not as text.
  Param(5, "EnableCrowdSec", "01");
  Param(6, "EnableCrowdSec", "0");
  Param(7, "EnableFileBeat", "1");
  // No snapshot exists yet, so even an unforced call goes through Dump and writes the file.
  EXPECT_EQ(Sites(false), (Set{{3, true}, {12, true}}));
  // JSON object keys sort as strings, which puts "12" before "3" although the map holds 3 first.
  EXPECT_EQ(Snapshot(), R"({"12":true,"3":true})");
}

TEST_F(CrowdSecTest, NoSiteWritesAnEmptyObject) {
  EXPECT_TRUE(Dump().empty());
  EXPECT_EQ(Snapshot(), "{}");
}

TEST_F(CrowdSecTest, UnforcedCallReadsTheSnapshotAndForcedCallRebuildsIt) {
  Param(3, "EnableCrowdSec", "1");
  EXPECT_EQ(Sites(false), (Set{{3, true}}));
  Param(9, "EnableCrowdSec", "1");
  // Site 9 is in the database by now, but the file written by the first call still lists site 3
  // alone.
  EXPECT_EQ(Sites(false), (Set{{3, true}})) << "the snapshot answers until forced";
  EXPECT_EQ(Sites(true), (Set{{3, true}, {9, true}}));
  std::filesystem::remove(root_(kSitesFile));
  Param(10, "EnableCrowdSec", "1");
  EXPECT_EQ(Sites(false), (Set{{3, true}, {9, true}, {10, true}}))
      << "a deleted snapshot is rebuilt";
}

TEST_F(CrowdSecTest, BrokenSnapshotGivesAnEmptySetAndStaysAsItIs) {
  Param(3, "EnableCrowdSec", "1");
  testsupport::WriteFile(root_(kSitesFile), "{\"3\":tr");
  EXPECT_TRUE(Sites(false).empty());
  EXPECT_EQ(Snapshot(), "{\"3\":tr");
  // Blanks around the object are accepted. Site 8 is not in the database, so getting it back
  // proves that the file was the source.
  testsupport::WriteFile(root_(kSitesFile), "  {\"8\":true}\n");
  EXPECT_EQ(Sites(false), (Set{{8, true}}));
}

TEST_F(CrowdSecTest, UnreadableRowKeepsTheSnapshotUnwritten) {
  Param(3, "EnableCrowdSec", "1");
  // SQLite keeps 'x' as text even in an INTEGER column, so the strict integer read of this row
  // fails.
  Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES ('x','EnableCrowdSec','1')");
  Dump();
  EXPECT_FALSE(std::filesystem::exists(root_(kSitesFile)));
}

TEST_F(CrowdSecTest, MissingDatabaseGivesAnEmptySet) {
  // The connections go first, since an open one could go on using the database file after its
  // removal.
  dbpool::CloseAll();
  std::filesystem::remove_all(root_("/home/zelmar/SQLITE"));
  EXPECT_TRUE(Sites(true).empty());
  EXPECT_FALSE(std::filesystem::exists(root_(kSitesFile)));
}

TEST_F(CrowdSecTest, SiteCacheRefreshReachesTheListThroughItsHook) {
  Param(3, "EnableCrowdSec", "1");
  RegisterHooks();
  sitehooks::CrowdSecSites(true);
  EXPECT_EQ(Snapshot(), R"({"3":true})");
  // The hook is global and would otherwise stay set for tests that run later in the same process.
  sitehooks::CrowdSecSites.Reset();
}

}  // namespace
}  // namespace CrowdSec
