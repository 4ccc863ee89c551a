#include "stats/NginxHostsStats/NginxHostsStats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/futils/root.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "support/support.h"

namespace NginxHostsStats {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using testsupport::TempRoot;

// A day at 00:00 UTC; at(10, 7) is 10:07 of that day.
std::chrono::system_clock::time_point At(int h, int m, int s = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(1800000000 / 86400 * 86400 + h * 3600 + m * 60 + s));
}

nlohmann::json Current() { return GetCurrent(); }

// Each test runs in a process of its own: the aggregator and its slots start
// absent.
class HostsStats : public ::testing::Test {
 protected:
  HostsStats() {
    setenv("TZ", "UTC", 1);
    futils::SetNowForTest(At(10, 7));
  }
  ~HostsStats() override { futils::ResetNowForTest(); }

  // Offers the updates to the running aggregator and waits until the slot
  // in progress shows `total` hits.
  void Feed(const std::vector<std::pair<std::string, std::int64_t>>& updates, std::int64_t total) {
    InitHostStatsAggregator();
    for (const auto& [ip, site] : updates) Set(ip, site);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return GetCurrent().TotalQuery == total; }))
        << Current().dump();
  }

  TempRoot root_;
};

TEST_F(HostsStats, CountsIPv4AddressesPerSiteInTheSlotInProgress) {
  EXPECT_EQ(Current(),
            (nlohmann::json{{"numberOfSites", 0}, {"totalQuery", 0}, {"numberOfClient", 0}}));
  // 10:04:59 belongs to the 10:00 slot, which is not the one in progress at
  // 10:07 (the 10:10 one).
  futils::SetNowForTest(At(10, 4, 59));
  Feed({{"198.51.100.4", 3}}, 1);
  futils::SetNowForTest(At(10, 7));
  // Neither IPv6 nor a text that is no address counts; they come first, so
  // they have been taken once the valid ones show.
  Feed({{"2001:db8::1", 3},
        {"unknown", 3},
        {"garbage", 5},
        {"198.51.100.4", 3},
        {"198.51.100.4", 3},
        {"198.51.100.4", 5},
        {"198.51.100.4", 5},
        {"198.51.100.4", 5}},
       5);
  EXPECT_EQ(Current(),
            (nlohmann::json{{"numberOfSites", 2}, {"totalQuery", 5}, {"numberOfClient", 2}}));
  // The 10:00 slot kept its own hit.
  futils::SetNowForTest(At(10, 3));
  EXPECT_EQ(Current(),
            (nlohmann::json{{"numberOfSites", 1}, {"totalQuery", 1}, {"numberOfClient", 1}}));
}

TEST_F(HostsStats, SavedSlotsComeBackWithTheirExpiry) {
  Feed({{"203.0.113.9", 3}, {"203.0.113.9", 5}}, 2);
  SaveCache();
  const std::string file = root_(kCacheFile);
  ASSERT_TRUE(fs::exists(file));

  Feed({{"203.0.113.10", 3}}, 3);
  Init();  // a fresh cache from the file: the hit after the save is gone
  EXPECT_EQ(Current(),
            (nlohmann::json{{"numberOfSites", 2}, {"totalQuery", 2}, {"numberOfClient", 2}}));
  // The slot was last flushed at 10:07: it lives until 11:07.
  futils::SetNowForTest(At(11, 6, 59));
  Init();
  futils::SetNowForTest(At(10, 7));
  EXPECT_EQ(GetCurrent().TotalQuery, 2);
  futils::SetNowForTest(At(11, 7));
  Init();
  futils::SetNowForTest(At(10, 7));
  EXPECT_EQ(GetCurrent().TotalQuery, 0);
}

TEST_F(HostsStats, CacheFileThatDoesNotLoadLeavesNoSlots) {
  fs::create_directories(root_("/var/db/zelmar-core"));
  testsupport::WriteFile(root_(kCacheFile), "not cbor");
  Init();
  EXPECT_EQ(GetCurrent().TotalQuery, 0);
  SaveCache();  // and it is replaced by a good one
  Init();
  EXPECT_EQ(GetCurrent().TotalQuery, 0);
}

TEST(HostsStatsSave, BeforeAnyUseWritesNoFile) {
  TempRoot root;
  SaveCache();
  EXPECT_FALSE(fs::exists(root(kCacheFile)));
}

// The table has one writer, the address dump of the hit aggregator; Dump only
// drops the closed slots. Serial: the schema tests drop the table.
class HostsStatsDumpSerial : public HostsStats {};

TEST_F(HostsStatsDumpSerial, DumpDeletesClosedSlotsAndWritesNoRow) {
  ASSERT_TRUE(testsupport::RequirePostgres());
  root_.LinkServerSockets();
  fs::create_directories(root_("/run"));
  fs::create_directories(root_("/home"));
  fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                               root_("/run/ZelmarStats"));
  fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                               root_("/home/ZelmarStatsDB"));
  sockets::SetTemp("SET:PgBouncerEnabled", "!nil");
  sockets::SetTemp("SET:DisablePostGres", "!nil");
  auto db = apostgres::SQLConnect();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(
      (*db)->Exec("CREATE TABLE IF NOT EXISTS hotstinfos_realtime "
                  "(zdate TIMESTAMP, hton BIGINT, serviceid int, hits bigint)"));
  const auto rows = [&] {
    auto r = (*db)->Query("SELECT count(*) FROM hotstinfos_realtime");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  };
  const std::int64_t before = rows();

  futils::SetNowForTest(At(10, 3));
  Feed({{"198.51.100.4", 3}}, 1);  // the 10:00 slot
  futils::SetNowForTest(At(10, 7));
  Feed({{"198.51.100.4", 3}, {"198.51.100.5", 3}}, 2);  // the 10:10 slot
  // A dump at 10:15 counts the 10:20 slot as current: the 10:10 one goes too.
  Dump();
  EXPECT_EQ(GetCurrent().TotalQuery, 2) << "the slot in progress stays";
  futils::SetNowForTest(At(10, 3));
  EXPECT_EQ(GetCurrent().TotalQuery, 0) << "the closed slot is gone";
  futils::SetNowForTest(At(10, 15));
  Dump();
  futils::SetNowForTest(At(10, 7));
  EXPECT_EQ(GetCurrent().TotalQuery, 0);
  EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace NginxHostsStats
