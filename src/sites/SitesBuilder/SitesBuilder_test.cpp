/*
 * Drives SitesBuilder through a site database and a temporary root, with small lambdas in place of
 * the real site writers. A test inserts a site, registers a writer for type 2, calls Run or
 * RunGroup, then looks at the recorded calls, the returned record and the files on disk. The order
 * of calls shows which tree was written and whether the live one was reached. Writers and the
 * certificate hook are shared by the whole process, so the fixture sets and clears them around
 * each test.
 */
#include "sites/SitesBuilder/SitesBuilder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/staging.h"
#include "core/futils/files.h"
#include "sites/NginxLocalConf/sitedb_test.h"
#include "sites/sitehooks/certificates.h"
#include "support/support.h"

namespace {

using NginxStructs::NginxSingleMainConf;
namespace fs = std::filesystem;

// Sites read their listen ports through the TLS subsystem; here every site
// listens on 8080 without TLS.
NginxSingleMainConf Port8080(NginxStructs::DbHandle, NginxSingleMainConf site) {
  // A record that was not found keeps ID 0 and gets no port, so its build still fails on the
  // listen lines.
  if (site.ID == 0) return site;
  NginxStructs::NginxPorts port;
  port.Port = 8080;
  // The port list may be absent, and it must exist before a port can be added.
  if (!site.ListentPorts) site.ListentPorts.emplace();
  site.ListentPorts->push_back(port);
  return site;
}

// One writer call: the tree asked for, the TempBuilder flag seen in the record, and the site. The
// first two should agree, since buildSite sets both for each tree.
struct Call {
  bool staging;
  bool temp_builder;
  std::int64_t id;
};

class SitesBuilderTest : public sitecachetest::SiteDbTest {
 protected:
  void SetUp() override {
    SiteDbTest::SetUp();
    // Has to be in place before any Run: without a port Prepare stops at the listen lines and no
    // writer is called.
    sitehooks::IfFrontEndSSL.Set(&Port8080);
    SitesBuilder::ClearWriters();
  }
  void TearDown() override {
    SitesBuilder::ClearWriters();
    sitehooks::IfFrontEndSSL.Reset();
    SiteDbTest::TearDown();
  }

  // A writer that records its calls and answers `ok` for the staging build.
  SitesBuilder::Writer Recorder(std::vector<Call>* calls, bool staging_ok = true) {
    // Holds a pointer to the caller's vector, so that vector must outlive every build that uses
    // the writer. The live build answers ok whatever staging_ok says, so a failed result can only
    // come from staging.
    return [calls, staging_ok](bool staging, const NginxSingleMainConf& site) {
      calls->push_back({staging, site.TempBuilder, site.ID});
      SitesBuilder::BuildResult result;
      result.ok = staging ? staging_ok : true;
      if (!result.ok) result.error = "[emerg] staged";
      return result;
    };
  }
};

TEST_F(SitesBuilderTest, StagingThenLiveAndDispatchByTypeAndMaintenance) {
  Site(5, "www", "www.example.test");
  std::vector<Call> proxy_calls, maintenance_calls;
  SitesBuilder::RegisterWriter(2, Recorder(&proxy_calls));
  SitesBuilder::RegisterMaintenanceWriter(Recorder(&maintenance_calls));

  auto built = SitesBuilder::Run(5, false, false, false);
  EXPECT_TRUE(built.result.ok);
  ASSERT_EQ(proxy_calls.size(), 2u);
  EXPECT_TRUE(proxy_calls[0].staging);
  EXPECT_TRUE(proxy_calls[0].temp_builder);
  EXPECT_FALSE(proxy_calls[1].staging);
  EXPECT_FALSE(proxy_calls[1].temp_builder);
  EXPECT_NE(built.site.Listen_port_directive.find("8080"), std::string::npos);

  // Maintenance wins over the type's own writer.
  Exec("UPDATE nginx_services SET MaintenanceSite=1 WHERE ID=5");
  proxy_calls.clear();
  built = SitesBuilder::Run(5, false, false, false);
  EXPECT_TRUE(built.result.ok);
  EXPECT_TRUE(proxy_calls.empty());
  // One staging and one live call, both through the maintenance writer although the type is still
  // 2.
  EXPECT_EQ(maintenance_calls.size(), 2u);
}

TEST_F(SitesBuilderTest, FailedStagingLeavesLiveUntouchedAndProductionWritesOnce) {
  Site(6, "app", "app.example.test");
  std::vector<Call> calls;
  SitesBuilder::RegisterWriter(2, Recorder(&calls, /*staging_ok=*/false));

  auto built = SitesBuilder::Run(6, false, false, false);
  EXPECT_FALSE(built.result.ok);
  EXPECT_EQ(built.result.error, "[emerg] staged");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].staging);

  calls.clear();
  // Production sets ForceProdMode, which skips the staging build. The same writer that refused
  // staging above is therefore asked for the live tree only, and the build passes.
  built = SitesBuilder::Run(6, true, true, false);
  EXPECT_TRUE(built.result.ok);
  EXPECT_TRUE(built.site.ForceNoCheck);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].staging);
  EXPECT_FALSE(calls[0].temp_builder);
}

TEST_F(SitesBuilderTest, TypeWithoutWriterAndPrepareOnlyWriteNothing) {
  Site(7, "other", "other.example.test");
  Exec("UPDATE nginx_services SET type=3 WHERE ID=7");
  // Stale staging files of earlier builds, in a sub-directory too: nginx's
  // staging test must read this site's files alone.
  std::vector<std::string> stale;
  // These files carry id 99 while site 7 is built: the staging directories are emptied of every
  // site's files, not just those of the site at hand.
  for (const char* file : {"reverse.d/sub/0-99.conf", "maps.d/ByPassCache.99.map",
                           "logformat/99.conf", "caches.d/99.conf"}) {
    stale.push_back(root_(std::string("/etc/nginx-temp/builder/") + file));
    fs::create_directories(fs::path(stale.back()).parent_path());
    testsupport::WriteFile(stale.back(), "x");
  }

  // The main configuration's own files there stay: without them each
  // site's build would build the main configuration again.
  std::vector<std::string> kept;
  // What follows the last dot before the suffix decides: "ByPassCache.99.map" gives "99", all
  // digits, and goes, while "00_lua.map" gives "00_lua" and stays. The directory maps.d already
  // exists from the loop above.
  for (const char* file : {"maps.d/00_lua.map", "maps.d/00_GeoIP.map"}) {
    kept.push_back(root_(std::string("/etc/nginx-temp/builder/") + file));
    testsupport::WriteFile(kept.back(), "x");
  }

  auto built = SitesBuilder::Run(7, false, false, false);
  EXPECT_FALSE(built.result.ok);
  // No writer means not ok, with the error taken from the record's ConfError, which is empty
  // because loading went well.
  EXPECT_EQ(built.result.error, "");
  EXPECT_EQ(built.site.Type, 3);
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

  std::vector<Call> calls;
  SitesBuilder::RegisterWriter(2, Recorder(&calls));
  Site(8, "prep", "prep.example.test");
  built = SitesBuilder::Run(8, false, false, true);
  EXPECT_TRUE(calls.empty());
  // With prepare_only the result keeps its default, so ok is false here without any failure.
  // Callers have to look at the record instead.
  EXPECT_FALSE(built.result.ok);
  EXPECT_EQ(built.site.ID, 8);
  EXPECT_FALSE(built.site.Listen_port_directive.empty());
  EXPECT_FALSE(built.site.Proxy_d_intro.empty());
}

TEST_F(SitesBuilderTest, NoListenPortRemovesLiveFilesOfTheSite) {
  sitehooks::IfFrontEndSSL.Reset();  // no port at all
  Site(9, "gone", "gone.example.test");
  std::vector<std::string> live{"/etc/nginx/reverse.d/0-9.conf", "/etc/nginx/stream.d/0-9.conf",
                                "/etc/nginx/logformat/9.conf",
                                "/etc/nginx/root-directives/RemoveHeaders.9.conf",
                                "/etc/nginx/templates/error_page.404.9.html"};
  for (const auto& p : live) {
    fs::create_directories(fs::path(root_(p)).parent_path());
    testsupport::WriteFile(root_(p), "x");
  }
  Site(19, "kept", "kept.example.test");
  // Id 19 ends in the same digit as the removed site 9, so this catches a removal that matches
  // names too loosely.
  const std::string other = root_("/etc/nginx/reverse.d/0-19.conf");
  testsupport::WriteFile(other, "x");

  std::vector<Call> calls;
  SitesBuilder::RegisterWriter(2, Recorder(&calls));
  auto built = SitesBuilder::Run(9, false, false, false);
  EXPECT_FALSE(built.result.ok);
  EXPECT_NE(built.result.error.find("No listen and interfaces ports defined for type:2"),
            std::string::npos)
      << built.result.error;
  // Prepare returns before buildSite, so the live files vanish through UninstallSiteName and not
  // through a writer.
  EXPECT_TRUE(calls.empty());
  for (const auto& p : live) EXPECT_FALSE(fs::exists(root_(p))) << p;
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(SitesBuilderTest, UnknownSiteFailsOnItsListenLines) {
  // Nothing is inserted under this id. The build goes on with a default record, and its type 0
  // appears in the listen error.
  auto built = SitesBuilder::Run(404, false, false, false);
  EXPECT_FALSE(built.result.ok);
  EXPECT_NE(built.result.error.find("type:0"), std::string::npos) << built.result.error;
}

TEST_F(SitesBuilderTest, UninstallAnswersWhetherAnythingExisted) {
  NginxSingleMainConf site;
  site.ID = 31;
  EXPECT_FALSE(SitesBuilder::UninstallSiteName(site));
  fs::create_directories(root_("/etc/nginx/modsecurities"));
  testsupport::WriteFile(root_("/etc/nginx/modsecurities/crs-31.conf"), "x");
  EXPECT_TRUE(SitesBuilder::UninstallSiteName(site));
  EXPECT_FALSE(fs::exists(root_("/etc/nginx/modsecurities/crs-31.conf")));
}

// A whole rebuild's group: the sites are written into the staging tree
// side by side and nginx tests the tree once. When it refuses the group,
// each site is built again with its own test, and only the bad one stays
// out of the live tree.
TEST_F(SitesBuilderTest, GroupIsTestedOnceAndARefusedGroupSiteBySite) {
  const std::string staging = root_("/etc/nginx-temp/builder");
  const std::string live = root_("/etc/nginx");
  // Both trees need a complete main configuration, because the staging one is really tested by
  // nginx. The pid and error log paths point into the tree itself.
  for (const auto& tree : {staging, live}) {
    fs::create_directories(tree + "/reverse.d");
    testsupport::WriteFile(tree + "/nginx.conf",
                           "pid " + tree + "/nginx.pid;\nerror_log " + tree +
                               "/error.log;\nevents {}\nhttp {\n\taccess_log off;\n\tinclude " +
                               tree + "/reverse.d/*.conf;\n}\n");
  }
  for (const std::int64_t id : {21, 22, 23}) {
    Site(id, "g" + std::to_string(id), "g" + std::to_string(id) + ".example.test");
  }
  // No site has id 0, so every server file is valid until this is set to 22.
  std::int64_t bad = 0;
  std::vector<Call> calls;
  int staging_tests = 0;
  SitesBuilder::RegisterWriter(2, [&](bool in_staging, const NginxSingleMainConf& site) {
    calls.push_back({in_staging, site.TempBuilder, site.ID});
    const std::string tree = in_staging ? staging : live;
    // Each site gets its own port, 18021 to 18023, so the sites do not collide when they stand in
    // one tree.
    testsupport::WriteFile(
        fmt::format("{}/reverse.d/0-{}.conf", tree, site.ID),
        fmt::format("server {{\n\tlisten 127.0.0.1:{};\n\t{}\n}}\n", 18000 + site.ID,
                    site.ID == bad ? "no_such_directive on;" : "return 204;"));
    SitesBuilder::BuildResult result{true, {}, tree, {}};
    // While a StagingGroup is open the writer leaves the test to RunGroup. Outside it, each
    // staging build tests the tree itself and is counted.
    if (!in_staging || nginxtools::StagingGroup::Open()) return result;
    ++staging_tests;
    if (auto tested = nginxtools::CheckConfig(tree + "/nginx.conf"); !tested) {
      result = {false, tested.error().text(), tree, {}};
    }
    return result;
  });
  const auto live_ids = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& c : calls) {
      if (!c.staging) ids.push_back(c.id);
    }
    return ids;
  };

  auto built = SitesBuilder::RunGroup({21, 22, 23});
  ASSERT_EQ(built.size(), 3u);
  for (const auto& b : built) EXPECT_TRUE(b.result.ok) << b.result.error;
  EXPECT_EQ(staging_tests, 0);  // the group's own test only
  // Three staging calls and then three live calls.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(live_ids(), (std::vector<std::int64_t>{21, 22, 23}));

  bad = 22;
  calls.clear();
  // The first round left this live file behind. Removing it makes the last check prove that the
  // second round did not write it again.
  fs::remove(live + "/reverse.d/0-22.conf");
  built = SitesBuilder::RunGroup({21, 22, 23});
  EXPECT_TRUE(built[0].result.ok);
  EXPECT_FALSE(built[1].result.ok);
  EXPECT_NE(built[1].result.error.find("no_such_directive"), std::string::npos)
      << built[1].result.error;
  EXPECT_TRUE(built[2].result.ok);
  // The refused group falls back to buildSite, one staging test for each of the three sites. Site
  // 23 passes after the bad 22 because buildSite empties the staging site directories before each
  // write.
  EXPECT_EQ(staging_tests, 3);
  EXPECT_EQ(live_ids(), (std::vector<std::int64_t>{21, 23}));
  EXPECT_FALSE(fs::exists(live + "/reverse.d/0-22.conf"));
}

TEST_F(SitesBuilderTest, BuildsOfOneSiteNeverOverlap) {
  Site(11, "busy", "busy.example.test");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> builds{0};
  SitesBuilder::RegisterWriter(2, [&](bool staging, const NginxSingleMainConf&) {
    // fetch_add returns the value before the addition, so anything but 0 means another build is
    // inside the writer. The sleep widens the window in which an overlap would show.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inside.fetch_sub(1);
    if (!staging) builds.fetch_add(1);
    return SitesBuilder::BuildResult{true, {}, {}, {}};
  });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { EXPECT_TRUE(SitesBuilder::Run(11, false, false, false).result.ok); });
  }
  // Destroying a jthread joins it, so all four builds are over before the flags are read.
  threads.clear();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(builds.load(), 4);
  // The address must stay the same between calls, or two builds of one site would lock different
  // mutexes.
  EXPECT_EQ(&SitesBuilder::getLockForSite(11), &SitesBuilder::getLockForSite(11));
  EXPECT_NE(&SitesBuilder::getLockForSite(11), &SitesBuilder::getLockForSite(12));
}

}  // namespace
