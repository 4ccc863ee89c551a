#include "sites/HeadSites/HeadSites.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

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
  Exec("UPDATE nginx_services SET WebDirectory=NULL, WebContent=NULL, hosts=NULL WHERE ID=2");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  ASSERT_TRUE(Set(*db));

  const std::string text = ReadFile(File());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "2"}));

  auto two = Get(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Servicename, "two");
  EXPECT_EQ(two->Hosts, "");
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
  EXPECT_NE(r.error().text().find("type"), std::string::npos) << r.error().text();
  EXPECT_EQ(ReadFile(File()), before);
}

TEST_F(HeadSitesTest, GetBuildsAMissingSnapshotAndAnswersEmptyForUnknownIds) {
  Site(4, "four", "d.example");
  ASSERT_FALSE(std::filesystem::exists(File()));
  auto missing = Get(99);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ID, 0);
  EXPECT_TRUE(std::filesystem::exists(File()));
  auto four = Get(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Servicename, "four");
}

}  // namespace
}  // namespace HeadSites
