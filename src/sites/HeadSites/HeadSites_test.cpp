/*
 * Exercises the snapshot through its public functions on a private nginx.db and compares the
 * file's text as well as the decoded records. The white list comes from a fixed hook, so the
 * expected record is known. One-site updates are judged by running a whole rebuild right after
 * each and asking for identical bytes.
 */
#include "sites/HeadSites/HeadSites.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "sites/NginxLocalConf/sitedb_test.h"
#include "support/support.h"

namespace HeadSites {
namespace {

using testsupport::ReadFile;

class HeadSitesTest : public sitecachetest::SiteDbTest {
 protected:
  void SetUp() override {
    SiteDbTest::SetUp();
    sitehooks::GlobalWhiteListString.Set([](NginxStructs::DbHandle db) {
      // The white list is read through the caller's handle, so the hook must be given an open one.
      EXPECT_TRUE(db);
      return NginxStructs::ModSecurityWhite{"ua-rules", "white-rules"};
    });
  }
  void TearDown() override {
    sitehooks::GlobalWhiteListString.Reset();
    SiteDbTest::TearDown();
  }
  std::string File() const { return root_(std::string(kSnapshotFile)); }
};

TEST_F(HeadSitesTest, SnapshotHoldsTheSummaryOfEverySite) {
  Site(2, "two", "b.example", 1, 0);
  Site(10, "ten", "a.example", 0, 750);
  // These three columns may be NULL without failing the row; hosts is then checked to read as
  // empty text.
  Exec("UPDATE nginx_services SET WebDirectory=NULL, WebContent=NULL, hosts=NULL WHERE ID=2");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Set(*db));

  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // Members follow the byte order of the decimal ids, where "10" sorts before "2".
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "2"}));

  auto two = Get(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Servicename, "two");
  EXPECT_EQ(two->Hosts, "");
  // Site 2 was stored with 0 and gets the default, whereas the 750 of site 10 stays.
  EXPECT_EQ(two->WebDirectoryChmod, 775);
  EXPECT_EQ(two->ModSecWhiteGlobal, (NginxStructs::ModSecurityWhite{"ua-rules", "white-rules"}));
  auto ten = Get(10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->Enabled, 0);
  EXPECT_EQ(ten->WebDirectoryChmod, 750);
  EXPECT_EQ(ten->Hosts, "a.example");
}

TEST_F(HeadSitesTest, UnreadableRowKeepsThePreviousSnapshot) {
  Site(3, "three", "c.example");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Set(*db));
  const std::string before = ReadFile(File());
  Exec("UPDATE nginx_services SET type='web' WHERE ID=3");
  auto r = Set(*db);
  ASSERT_FALSE(r);
  // The error has to name the failing column.
  EXPECT_NE(r.error().text().find("type"), std::string::npos) << r.error().text();
  EXPECT_EQ(ReadFile(File()), before);
}

TEST_F(HeadSitesTest, GetBuildsAMissingSnapshotAndAnswersEmptyForUnknownIds) {
  Site(4, "four", "d.example");
  ASSERT_FALSE(std::filesystem::exists(File()));
  auto missing = Get(99);
  ASSERT_TRUE(missing);
  // The build ran, yet id 99 has no row, so the answer is a default record with no error.
  EXPECT_EQ(missing->ID, 0);
  EXPECT_TRUE(std::filesystem::exists(File()));
  auto four = Get(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Servicename, "four");
}

TEST_F(HeadSitesTest, OneSiteUpdateTouchesThatRecordOnlyAndMatchesAWholeRebuild) {
  Site(2, "two", "b.example");
  Site(10, "ten", "a.example");
  Site(3, "three", "c.example");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Set(*db));
  Exec("UPDATE nginx_services SET servicename='TWO' WHERE ID=2");
  Exec("UPDATE nginx_services SET servicename='TEN' WHERE ID=10");
  ASSERT_TRUE(SetSite(*db, 2));
  EXPECT_EQ(Find(2)->Servicename, "TWO");
  EXPECT_EQ(Find(10)->Servicename, "ten");  // not this build's site

  // The steps run on the state the earlier ones left. The first brings in the rename of site 10
  // still pending from above, since a rebuild would include it; the last asks for an id without a
  // row.
  const testsupport::SiteStep steps[] = {
      {"catch_up", nullptr, 10},
      {"hosts", "UPDATE nginx_services SET hosts='x.example||y.example' WHERE ID=3", 3},
      {"default_chmod", "UPDATE nginx_services SET WebDirectoryChmod=0, enabled=0 WHERE ID=2", 2},
      {"new_site", "INSERT INTO nginx_services (ID,servicename,type,enabled) VALUES (7,'s',2,1)",
       7},
      {"deleted_site", "DELETE FROM nginx_services WHERE ID=3", 3},
      {"unknown_site", nullptr, 42},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql != nullptr) Exec(step.sql);
    ASSERT_TRUE(SetSite(*db, step.site));
    // Read before Set overwrites it; the two texts must match to the byte.
    const std::string one = ReadFile(File());
    ASSERT_TRUE(Set(*db));
    EXPECT_EQ(one, ReadFile(File()));
  }
  EXPECT_FALSE(Find(3));
  EXPECT_EQ(Find(7)->Servicename, "s");

  // A snapshot written by someone else is not built upon.
  testsupport::WriteFile(File(), R"({"2":{"ID":2,"service_name":"stale"}})");
  Exec("UPDATE nginx_services SET servicename='TEN!' WHERE ID=10");
  ASSERT_TRUE(SetSite(*db, 2));
  // Site 10 was not the one asked for, so its new name proves that the foreign file led to a whole
  // rebuild.
  EXPECT_EQ(Find(10)->Servicename, "TEN!");
  EXPECT_EQ(Find(2)->Servicename, "TWO");

  // An unreadable row of the site keeps the file as it was.
  const std::string before = ReadFile(File());
  Exec("UPDATE nginx_services SET type='web' WHERE ID=2");
  EXPECT_FALSE(SetSite(*db, 2));
  EXPECT_EQ(ReadFile(File()), before);
}

}  // namespace
}  // namespace HeadSites
