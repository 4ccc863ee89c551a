#include "sites/DumpInfos/DumpInfos.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    sitehooks::HostToIDSetCache.Set([this] {
      calls_.push_back("set");
      std::filesystem::create_directories(Dir());
      WriteFile(Dir() + "/EnabledServices.json", R"({"5":"shop"})");
    });
    sitehooks::CrowdSecSites.Set([this](bool force) {
      calls_.push_back(force ? "crowdsec-force" : "crowdsec");
    });
  }
  void TearDown() override {
    sitehooks::HostToIDCleanCache.Reset();
    sitehooks::HostToIDSetCache.Reset();
    sitehooks::CrowdSecSites.Reset();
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
  for (const auto& name : futils::DirectoryScan(Dir())) {
    EXPECT_EQ(ReadFile(Dir() + "/" + name).find("s3cr3t-pass"), std::string::npos) << name;
  }
}

TEST_F(DumpInfosTest, FailedHeadSnapshotLetsTheRestOfThePassRun) {
  Site(5, "shop", "www.example.com");
  Site(6, "bad", "bad.example");
  Exec("UPDATE nginx_services SET type='x' WHERE ID=6");
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  DumpInfos::Run(*db, false);
  EXPECT_FALSE(Has("ReverseHeadSites.json"));
  EXPECT_TRUE(Has("5.json"));
  EXPECT_TRUE(Has("nginx_service_parameters.json"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"set", "crowdsec"}));
}

TEST_F(DumpInfosTest, GetHeadSitesRunsTheForcedPassWhenTheSnapshotIsMissing) {
  Site(5, "shop", "www.example.com");
  auto r = GetHeadSites(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Servicename, "shop");
  EXPECT_EQ(calls_.front(), "clean");
  calls_.clear();
  auto none = GetHeadSites(42);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DumpInfosTest, ListEnabledServicesBuildsTheMissingDump) {
  EXPECT_EQ(ListEnabledServices(), (std::map<std::int64_t, std::string>{{5, "shop"}}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"set"}));
  WriteFile(Dir() + "/EnabledServices.json", R"({"5":"shop","6":)");
  EXPECT_TRUE(ListEnabledServices().empty());
}

}  // namespace
}  // namespace DumpInfos
