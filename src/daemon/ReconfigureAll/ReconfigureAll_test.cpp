/*
 * Checks the progress arithmetic, the restore after a failed live test, the locked build, the exit
 * status of the command line and the rebuild by certificate. The fixture prepares directories,
 * hooks and tables under a test root, and Site adds enabled rows of type 2. Each rebuild test
 * registers its own writer for that type, so it decides what a build writes and can record which
 * sites were built. The outcome is then read from progress files, the tree or the recorded ids.
 */
#include "daemon/ReconfigureAll/ReconfigureAll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/files.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/ClusterMode/ClusterMode.h"
#include "daemon/CommandLines/CommandLines.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/certificates.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"
#include "support/sitebuild.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using NginxStructs::NginxSingleMainConf;

TEST(WholeRebuildProgress, PercentagesOfBothRebuilds) {
  // Here sites count from 1 and the expected values are rounded to the nearest, with a ceiling of
  // 95: 2 of 3 is 66.7 and gives 67, 1 of 200 is 0.5 and gives 1.
  const struct {
    int i, n, building;
  } building[] = {{1, 1, 95}, {1, 3, 33}, {2, 3, 67}, {3, 3, 95}, {1, 200, 1}, {200, 200, 95}};
  for (const auto& c : building) {
    EXPECT_EQ(ClusterMode::BuildingPercent(c.i, c.n), c.building) << c.i << "/" << c.n;
  }
  // Here sites count from 0 and run two steps ahead: 1 of 20 gives 3/20 = 15, and 0 of 1 would be
  // 200 and is held at 85.
  const struct {
    int k, n, compiling;
  } compiling[] = {{0, 1, 85}, {0, 20, 10}, {1, 20, 15}, {14, 20, 80}, {15, 20, 85}, {19, 20, 85}};
  for (const auto& c : compiling) {
    EXPECT_EQ(ReconfigureAll::CompilingPercent(c.k, c.n), c.compiling) << c.k << "/" << c.n;
  }
}

class WholeRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/home/zelmar/SQLITE", "/etc/zelmar-core"}) {
      fs::create_directories(t(dir));
    }
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(testsupport::RegisterSiteBuildHooks());
    sitehooks::IfFrontEndSSL.Set(&testsupport::ListenOn<8080>);
    // Comes after the general registration, so that the writer a test registers is the only one
    // left.
    SitesBuilder::ClearWriters();
    nginxsites::FixTables();
  }
  void TearDown() override {
    // The writers capture locals of the test body by reference, so they must be gone before
    // another test could call them. The databases are closed while the test root still exists,
    // since members are destroyed after TearDown.
    SitesBuilder::ClearWriters();
    sitehooks::IfFrontEndSSL.Reset();
    dbpool::CloseAll();
  }
  // Type 2 matches the writers the tests register. The certificate row is written even for an
  // empty name, which gives a site stored without a certificate.
  static void Site(int id, const std::string& certificate) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,2,1,?)", id,
        "site" + std::to_string(id), "s" + std::to_string(id) + ".example.test"));
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,'ssl_certificate',?)", id,
        certificate));
  }
  std::string Progress(const char* file) const {
    return testsupport::ReadFile(t(std::string(notifs::kProgressDir) + "/" + file));
  }

  nginxtest::NginxRoot t;
};

TEST_F(WholeRebuildTest, FailedLiveTestPutsTheTreeBackExactly) {
  // Puts a main configuration into the tree first, so that the safety copy holds an nginx.conf to
  // bring back.
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const std::string kept = t("/etc/nginx/conf.d/kept.conf");
  fs::create_directories(fs::path(kept).parent_path());
  testsupport::WriteFile(kept, "# before\n");
  Site(1, "");
  // The rebuild writes a broken site file and changes an existing one.
  SitesBuilder::RegisterWriter(2, [&](bool, const NginxSingleMainConf&) {
    // This file is not in the safety copy and can only go by the deletion of added files, while
    // kept.conf can only come back from the archive. The writer still reports success, so the
    // failure comes from the test of the whole tree.
    testsupport::WriteFile(t("/etc/nginx/reverse.d/0-1.conf"), "this is not nginx;\n");
    testsupport::WriteFile(kept, "# changed\n");
    return SitesBuilder::BuildResult{true, {}, {}, {}};
  });

  ReconfigureAll::Run();
  EXPECT_TRUE(Progress(ReconfigureAll::kProgressFile).find("{checking} {failed}") !=
              std::string::npos)
      << Progress(ReconfigureAll::kProgressFile);
  EXPECT_FALSE(fs::exists(t("/etc/nginx/reverse.d/0-1.conf")));
  EXPECT_EQ(testsupport::ReadFile(kept), "# before\n");
  EXPECT_TRUE(fs::exists(t("/etc/nginx/nginx.conf")));
}

TEST_F(WholeRebuildTest, LockedCompileBuildsNothingAndSaysSo) {
  // With this setting at 1 the rebuild must stop before it reaches a writer, which the empty list
  // of ids proves.
  sockets::SET_INFO_INT("DisableBuildNginxConfig", 1);
  Site(1, "");
  std::vector<std::int64_t> built;
  SitesBuilder::RegisterWriter(2, [&](bool, const NginxSingleMainConf& site) {
    built.push_back(site.ID);
    return SitesBuilder::BuildResult{true, {}, {}, {}};
  });
  EXPECT_FALSE(ClusterMode::CompileAllSites().built);
  EXPECT_TRUE(built.empty());
  EXPECT_NE(Progress(ClusterMode::kProgressFile).find("{configuration} {locked}"),
            std::string::npos);
}

// The command line's whole rebuild ends with status 1 when it fails, so
// that a script never takes a tree that did not go live for built.
TEST_F(WholeRebuildTest, CommandLineRebuildExitsOneWhenItFails) {
  SitesBuilder::RegisterWriter(2, [](bool, const NginxSingleMainConf&) {
    return SitesBuilder::BuildResult{true, {}, {}, {}};
  });
  Site(1, "");
  struct Case {
    const char* name;
    int locked;
    int status;
    const char* printed;
  };
  // Both cases run with the same parsed flag; only the lock setting differs between them.
  const Case cases[] = {
      {"locked", 1, 1, "Building all sites failed\n"},
      {"built", 0, 0, "ALL sites Successfully builded\n"},
  };
  ASSERT_FALSE(CommandLines::Flags().Parse({"-nginx-all"}));
  for (const auto& c : cases) {
    sockets::SET_INFO_INT("DisableBuildNginxConfig", c.locked);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    const auto status = CommandLines::CommandLines(out);
    // The stream's buffer and length are sure to be current only after a flush or close, so they
    // are read after this call. The buffer belongs to the caller, hence the free.
    std::fclose(out);
    const std::string printed(buf, len);
    std::free(buf);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
  // The parsed flags outlast the call that uses them, so the switch is turned off again for later
  // tests.
  ASSERT_FALSE(CommandLines::Flags().Parse({"-nginx-all=false"}));
}

TEST_F(WholeRebuildTest, RebuildsByCertificate) {
  Site(1, "www");
  Site(2, "other");
  Site(3, "www");
  Site(4, "");
  std::vector<std::int64_t> built;
  SitesBuilder::RegisterWriter(2, [&](bool staging, const NginxSingleMainConf& site) {
    // A site is written once for staging and once for the live tree; recording only the live pass
    // lists each rebuilt site once.
    if (!staging) built.push_back(site.ID);
    return SitesBuilder::BuildResult{true, {}, {}, {}};
  });
  EXPECT_EQ(ReconfigureAll::ReConfigureFromCertificate("www"), 2);
  EXPECT_EQ(built, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ReconfigureAll::ReConfigureFromCertificate("none"), 0);

  // No stored certificate 77: the sites stored without one stay as they are.
  built.clear();
  ReconfigureAll::ReconfigureFromCertificateID(77);
  EXPECT_TRUE(built.empty());
}

}  // namespace
