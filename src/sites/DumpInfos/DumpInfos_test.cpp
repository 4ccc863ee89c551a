/*
 * Checks the refresh against a private nginx.db, with the host-to-site and CrowdSec hooks replaced
 * by fakes that append their name to one list. A test seeds rows, runs a pass, then compares that
 * list for order and the cache folder for files. The backend, head-site, parameter and site JSON
 * writers are the real ones, so their output is checked on disk.
 */
#include "sites/DumpInfos/DumpInfos.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "sites/HeadSites/HeadSites.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/NginxLocalConf/sitedb_test.h"
#include "support/support.h"

namespace DumpInfos {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class DumpInfosTest : public sitecachetest::SiteDbTest {
 protected:
  void SetUp() override {
    SiteDbTest::SetUp();
    sitehooks::HostToIDCleanCache.Set([this] { calls_.push_back("clean"); });
    // The file holds a fixed text, not the rows of the test's database.
    sitehooks::HostToIDSetCache.Set([this] {
      calls_.push_back("set");
      std::filesystem::create_directories(Dir());
      WriteFile(Dir() + "/EnabledServices.json", R"({"5":"shop"})");
    });
    sitehooks::CrowdSecSites.Set(
        [this](bool force) { calls_.push_back(force ? "crowdsec-force" : "crowdsec"); });
    // Answers from the current rows, so a deleted site gives no record while a disabled one still
    // does.
    sitehooks::HostToIDSetSite.Set([this](std::int64_t id) {
      calls_.push_back("set-site " + std::to_string(id));
      std::optional<NginxStructs::NginxSingleMainConf> site;
      for (const auto& r : HostList()) {
        if (r.ID == id) site = r;
      }
      return site;
    });
  }
  // The fakes capture this fixture, so they have to go before it is destroyed; RunForce is set by
  // one test but reset after each.
  void TearDown() override {
    sitehooks::HostToIDCleanCache.Reset();
    sitehooks::HostToIDSetCache.Reset();
    sitehooks::CrowdSecSites.Reset();
    sitehooks::HostToIDSetSite.Reset();
    NginxSettings::RunForce.Reset();
    SiteDbTest::TearDown();
  }
  bool Has(const std::string& name) const { return std::filesystem::exists(Dir() + "/" + name); }

  std::vector<std::string> calls_;
};

TEST_F(DumpInfosTest, StartUpHookRunsTheForcedPass) {
  Site(5, "shop", "www.example.com");
  Param(5, "WebDavPassword", "s3cr3t-pass");
  RegisterHooks();
  NginxSettings::RunForce();
  EXPECT_EQ(calls_, (std::vector<std::string>{"clean", "set", "crowdsec-force"}));
  for (const char* f : {"ReverseHeadSites.json", "BackendsList.json", "5.json",
                        "nginx_service_parameters.json", "NginxGetAllServices.json"}) {
    EXPECT_TRUE(Has(f)) << f;
  }
  // The password was stored as a site parameter; no file in the folder may repeat it.
  for (const auto& name : futils::DirectoryScan(Dir())) {
    EXPECT_EQ(ReadFile(Dir() + "/" + name).find("s3cr3t-pass"), std::string::npos) << name;
  }
}

TEST_F(DumpInfosTest, FailedHeadSnapshotLetsTheRestOfThePassRun) {
  Site(5, "shop", "www.example.com");
  Site(6, "bad", "bad.example");
  // A type that is not a number fails the scan of row 6, and with it the whole snapshot, while
  // site 5 still gets its JSON file.
  Exec("UPDATE nginx_services SET type='x' WHERE ID=6");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  DumpInfos::Run(*db, false);
  EXPECT_FALSE(Has("ReverseHeadSites.json"));
  EXPECT_TRUE(Has("5.json"));
  EXPECT_TRUE(Has("nginx_service_parameters.json"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"set", "crowdsec"}));
}

TEST_F(DumpInfosTest, OneSitePassRefreshesThatSiteOnly) {
  Site(5, "shop", "www.example.com");
  Site(6, "blog", "blog.example.com");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  DumpInfos::Run(*db, true);
  const std::string six = ReadFile(Dir() + "/6.json");
  const std::string heads = ReadFile(Dir() + "/ReverseHeadSites.json");
  // Both rows change but only site 5 is refreshed, so a new value of site 6 on disk would show
  // that the pass touched too much.
  Exec("UPDATE nginx_services SET servicename='SHOP' WHERE ID=5");
  Exec("UPDATE nginx_services SET servicename='BLOG' WHERE ID=6");
  Param(5, "HostHeader", "h5");
  Param(6, "HostHeader", "h6");
  calls_.clear();

  RunSite(*db, 5);
  EXPECT_EQ(calls_, (std::vector<std::string>{"set-site 5", "crowdsec"}));
  const auto five = NginxLocalConf::GetConfig(5);
  EXPECT_EQ(five.Servicename, "SHOP");
  EXPECT_EQ(ReadFile(Dir() + "/6.json"), six);
  EXPECT_EQ(HeadSites::Find(6)->Servicename, "blog");
  EXPECT_EQ(HeadSites::Find(5)->Servicename, "SHOP");
  EXPECT_NE(ReadFile(Dir() + "/ReverseHeadSites.json"), heads);
  EXPECT_NE(ReadFile(Dir() + "/nginx_service_parameters.json").find("h5"), std::string::npos);
  EXPECT_EQ(ReadFile(Dir() + "/nginx_service_parameters.json").find("h6"), std::string::npos);
  EXPECT_EQ(GetHeadSites(5)->Servicename, "SHOP");

  // A site switched off loses its file; one gone from the list keeps it.
  Exec("UPDATE nginx_services SET enabled=0 WHERE ID=5");
  // The row still exists with enabled 0, so the hook returns a record and the writer can remove
  // the file.
  RunSite(*db, 5);
  EXPECT_FALSE(Has("5.json"));
  Exec("DELETE FROM nginx_services WHERE ID=6");
  // No row means no record: the JSON writer is not called, but the snapshot entry is erased.
  RunSite(*db, 6);
  EXPECT_TRUE(Has("6.json"));
  EXPECT_FALSE(HeadSites::Find(6));
}

TEST_F(DumpInfosTest, GetHeadSitesRunsTheForcedPassWhenTheSnapshotIsMissing) {
  Site(5, "shop", "www.example.com");
  auto r = GetHeadSites(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Servicename, "shop");
  EXPECT_EQ(calls_.front(), "clean");
  calls_.clear();
  // The snapshot exists by now, so an unknown id must not start a second pass.
  auto none = GetHeadSites(42);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DumpInfosTest, ListEnabledServicesBuildsTheMissingDump) {
  EXPECT_EQ(ListEnabledServices(), (std::map<std::int64_t, std::string>{{5, "shop"}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"set"}));
  WriteFile(Dir() + "/EnabledServices.json", R"({"5":"shop","6":)");
  // Text cut off in the middle gives nothing at all, not even the entry of site 5 that comes
  // before the cut.
  EXPECT_TRUE(ListEnabledServices().empty());
}

}  // namespace
}  // namespace DumpInfos
