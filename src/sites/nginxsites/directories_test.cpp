/*
 * Checks the directory loader against an SQLite nginx.db under a temporary root. The fixture
 * creates the tables, inserts rows through its helpers and loads a site by its ID alone, so the
 * tests compare stored rows with the record built from them.
 */
#include "sites/nginxsites/directories.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

// nginx.db with the schema the start-up pass creates.
class GetDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing database file but not its folder, so the folder comes first.
    // FixTables then makes the tables the helpers insert into.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    FixTables();
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    db_ = *db;
  }
  void TearDown() override {
    // The handle is released before the pool closes its databases.
    db_.reset();
    dbpool::CloseAll();
  }
  // Inserts a row with deny 1, options "opts" and cachetime 5 and returns its ID, taken as the
  // highest one in the table.
  std::int64_t Directory(std::int64_t site, const std::string& path, std::int64_t enabled = 1,
                         const std::string& replace = "") {
    EXPECT_TRUE(db_->Exec(
        "INSERT INTO ngx_directories (serviceid,directory,deny,enabled,replace,options,cachetime) "
        "VALUES (?,?,1,?,?,'opts',5)",
        site, path, enabled, replace));
    auto st = db_->Prepare("SELECT max(ID) FROM ngx_directories");
    EXPECT_TRUE(st && *st->Step());
    return st->Int64(0);
  }
  // A null item is stored as SQL NULL, not as an empty string.
  void Item(std::int64_t dir, std::int64_t zorder, const char* item) {
    EXPECT_TRUE(db_->Exec(
        "INSERT INTO ngx_subdir_items (directoryid,zorder,serviceid,item) VALUES (?,?,3,?)", dir,
        zorder, item == nullptr ? std::optional<std::string>() : std::optional<std::string>(item)));
  }
  NginxStructs::NginxSingleMainConf Load(std::int64_t site) {
    NginxStructs::NginxSingleMainConf r;
    r.ID = site;
    return GetDirectories(*db_, r);
  }

  testsupport::TempRoot root_;
  dbpool::HandlePtr db_;
};

TEST_F(GetDirectoriesTest, LoadsEnabledDirectoriesInPathOrder) {
  // /b goes in before /a, so the expected order can come only from the sort by path. The "/" row,
  // the disabled row and the row of site 4 must not appear.
  const std::int64_t b = Directory(3, "/b", 1, "cnVsZXM=");
  const std::int64_t a = Directory(3, "/a");
  Directory(3, "/");
  Directory(3, "/off", 0);
  Directory(4, "/other");
  // zorder 1 puts "*" before the address although it is inserted later. The address loses its
  // spaces; the blank and the NULL item are dropped.
  Item(b, 2, " 10.0.0.0/8 ");
  Item(b, 1, "*");
  Item(b, 3, "   ");
  Item(b, 4, nullptr);

  const auto r = Load(3);
  ASSERT_TRUE(r.Directories);
  ASSERT_EQ(r.Directories->size(), 2u);
  EXPECT_EQ(r.Directories->at(0).ID, a);
  EXPECT_EQ(r.Directories->at(0).Directory, "/a");
  EXPECT_EQ(r.Directories->at(0).SubItems, std::vector<std::string>{});
  const auto& d = r.Directories->at(1);
  EXPECT_EQ(d.Directory, "/b");
  EXPECT_EQ(d.Deny, 1);
  EXPECT_EQ(d.Options, "opts");
  EXPECT_EQ(d.Cachetime, 5);
  EXPECT_EQ(d.SubItems, (std::vector<std::string>{"*", "10.0.0.0/8"}));
  EXPECT_EQ(d.Subfilters, "cnVsZXM=");
  EXPECT_FALSE(Load(9).Directories) << "a site without directories keeps the field unset";
}

TEST_F(GetDirectoriesTest, UnreadableRowEndsTheLoopAndKeepsEarlierRows) {
  Directory(3, "/a");
  const std::int64_t bad = Directory(3, "/b");
  Directory(3, "/c");
  // deny is read strictly, so the NULL makes /b fail. /c sorts after it and is not reached.
  ASSERT_TRUE(db_->Exec("UPDATE ngx_directories SET deny=NULL WHERE ID=?", bad));
  const auto r = Load(3);
  ASSERT_TRUE(r.Directories);
  ASSERT_EQ(r.Directories->size(), 1u);
  EXPECT_EQ(r.Directories->front().Directory, "/a");
}

TEST_F(GetDirectoriesTest, EmptyPathWouldShadowTheSiteLocation) {
  // The empty path sorts before "/x", so skipping it must go on to the next row and not end the
  // loop.
  Directory(3, "");
  Directory(3, "/x");
  const auto r = Load(3);
  ASSERT_EQ(r.Directories->size(), 1u);
  EXPECT_EQ(r.Directories->front().Directory, "/x");
}

TEST_F(GetDirectoriesTest, MissingTablesLeaveTheRecord) {
  ASSERT_TRUE(db_->Exec("DROP TABLE ngx_directories"));
  ASSERT_TRUE(db_->Exec("DROP TABLE ngx_subdir_items"));
  EXPECT_FALSE(Load(3).Directories);
  EXPECT_TRUE(getSubDirectories(*db_, 1).empty()) << "the table is made again and is empty";
  // ngx_directories is not made again, so the query cannot be prepared and the result is the empty
  // text.
  EXPECT_EQ(getSubfilter(*db_, 1), "");
}

}  // namespace
}  // namespace nginxsites
