/*
 * Drives the host cache and its dump files against a throwaway root with its own "nginx.db", and
 * checks the answers, the file bytes and the log. Tests add rows through Site, then either call
 * Load to fill the lookup cache or use the dump and read functions directly. The cache state lives
 * as long as the process, so the fixture resets it before and after a test. Background tasks write
 * files and publish caches, which is why WaitBackground stands before checks that depend on them.
 */
#include "stats/HostToID/HostToID.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/cache.h"
#include "sites/sitehooks/upstreams.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace HostToID {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class HostToIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    // Other tests may have run in this process: an earlier cache or host map would answer instead
    // of this test's rows.
    internal::ResetForTest();
  }
  void TearDown() override {
    // Tasks still running use the root, the database and the log, so they end before anything
    // below is reset or closed.
    internal::WaitBackground();
    internal::ResetForTest();
    sitehooks::WebHostToID.Reset();
    futils::ResetNowForTest();
    dbpool::CloseAll();
  }
  // An empty name becomes "site" plus the id, so Site(3, "a.lan") is stored as "site3"; type is 2
  // and MaintenanceSite 0 for every row made here.
  void Site(std::int64_t id, const std::string& hosts, std::int64_t enabled = 1,
            const std::string& name = "", std::int64_t zorder = 0) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder,MaintenanceSite) "
        "VALUES (?,?,?,?,2,?,0)",
        id, name.empty() ? "site" + std::to_string(id) : name, hosts, enabled, zorder));
  }
  // Starts the cache (first Convert) and loads what the fixture wrote.
  void Load() {
    (void)Convert("");
    // Convert reloads only at the first call in the process, and even a blank name starts it.
    // Later tests find the start done, so the reload is asked for explicitly; the wait lets the
    // save of "WebHostToID.json" finish.
    internal::reloadCacheInternal();
    internal::WaitBackground();
  }
  std::string Log() {
    rplog::Flush();
    return ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  std::string File(const char* p) { return ReadFile(futils::Root(p)); }

  testsupport::TempRoot root_;
};

TEST_F(HostToIDTest, ConvertNormalisesTheNameAndTriesTheOtherForm) {
  Site(1, "example.com");
  Site(2, "www.only.org");
  Load();
  struct Case {
    const char* name;
    const char* host;
    std::int64_t want;
    bool recorded;  // lands in the negative set
  } cases[] = {
      {"bare name", "example.com", 1, false},
      {"www form of a bare site, capitals, blanks", "  WWW.Example.COM \t", 1, false},
      {"bare form of a www site", "only.org", 2, false},
      {"double quotes", "\"example.com\"", 1, false},
      {"apostrophes", "'Example.com'", 1, false},
      {"port stays part of the name", "example.com:8080", 0, true},
      {"trailing dot stays", "example.com.", 0, true},
      {"unknown", "nowhere.net", 0, true},
      {"empty", "", 0, false},
      {"blanks only", "   ", 0, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = internal::NegativeSize();
    EXPECT_EQ(Convert(c.host), c.want) << c.name;
    EXPECT_EQ(internal::NegativeSize(), before + (c.recorded ? 1 : 0)) << c.name;
    // A second miss of the same name is not counted twice.
    EXPECT_EQ(Convert(c.host), c.want) << c.name;
    EXPECT_EQ(internal::NegativeSize(), before + (c.recorded ? 1 : 0)) << c.name;
  }
}

TEST_F(HostToIDTest, HostMapTakesNamesOfTargetsTildesAndBothForms) {
  Site(1, "N1.com||~n2.com|| a>b ||www.n3.com||x.org>10.0.0.1:80||ab");
  Site(2, "");
  auto map = internal::loadFromDB();
  HostMap want = {
      {"n1.com", 1},  {"www.n1.com", 1}, {"n2.com", 1}, {"www.n2.com", 1}, {"a>b", 1},
      {"www.a>b", 1}, {"www.n3.com", 1}, {"n3.com", 1}, {"x.org", 1},      {"www.x.org", 1},
  };
  EXPECT_EQ(map, want);
}

TEST_F(HostToIDTest, BareNameOfAWwwEntryDoesNotReplaceAnExistingOne) {
  // Within one site the pieces are taken in order: "n3.com" is set first.
  Site(1, "n3.com||www.n3.com");
  Site(2, "other.com");
  auto map = internal::loadFromDB();
  EXPECT_EQ(map["n3.com"], 1);
  EXPECT_EQ(map["www.n3.com"], 1);
  EXPECT_EQ(map["other.com"], 2);
}

TEST_F(HostToIDTest, TableWithoutHostsGivesThePlaceholderAndItsFile) {
  // A lone blank trims to nothing, so the host map gets only the placeholder entry, which is found
  // like a real name and is saved to the file by the time Load returns.
  Site(1, " ");
  Load();
  EXPECT_EQ(Convert("anything.com"), 0);
  EXPECT_EQ(Convert(kPlaceholderHost), kPlaceholderID);
  EXPECT_EQ(File(kWebHostToIDFile), std::string("{\"") + kPlaceholderHost + "\":999999}");
}

TEST_F(HostToIDTest, NegativeSetIsBoundedAndEmptiesAtTheNextReload) {
  Site(1, "example.com");
  Load();
  // Exactly kMaxNegative different names fill the set; the next miss still answers 0 but is not
  // recorded, and known names are found before the set is consulted.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(Convert("miss" + std::to_string(i) + ".com"), 0);
  }
  EXPECT_EQ(internal::NegativeSize(), kMaxNegative);
  EXPECT_EQ(Convert("onemore.com"), 0);
  EXPECT_EQ(internal::NegativeSize(), kMaxNegative);
  EXPECT_EQ(Convert("example.com"), 1);
  internal::reloadCacheInternal();
  EXPECT_EQ(internal::NegativeSize(), 0u);
}

TEST_F(HostToIDTest, RememberedMissHoldsUntilTheNextReload) {
  Site(1, "example.com");
  Load();
  EXPECT_EQ(Convert("new.com"), 0);
  Site(2, "new.com");
  internal::WaitBackground();
  EXPECT_EQ(Convert("new.com"), 0);
  // A refresh reads "WebHostToID.json" first: the site shows up once the
  // forced dump pass cleans the cache.
  internal::reloadCacheInternal();
  EXPECT_EQ(Convert("new.com"), 0);
  CleanCache();
  EXPECT_EQ(Convert("example.com"), 0);  // empty until the next reload
  // With the file and the in-memory host texts gone, this reload goes down to the table and finds
  // site 2 under both forms of its name.
  internal::reloadCacheInternal();
  EXPECT_EQ(Convert("new.com"), 2);
  EXPECT_EQ(Convert("www.new.com"), 2);
}

TEST_F(HostToIDTest, RefreshLoopPicksUpTheFileEveryFiveMinutes) {
  Site(1, "example.com");
  Load();
  WriteFile(futils::Root(kWebHostToIDFile), R"({"fresh.com":7})");
  // The refresh loop looks at the clock about every 200 ms, so this pause gives it time for a look
  // that must not reload yet; the 301 seconds below then pass its 300-second limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Convert("fresh.com"), 0);  // not yet due
  futils::AdvanceNowForTest(std::chrono::seconds(301));
  std::int64_t got = 0;
  testsupport::WaitUntil([&] { return (got = Convert("fresh.com")) != 0; });
  EXPECT_EQ(got, 7);
  // A reload replaces the whole map, and the file lists only "fresh.com".
  EXPECT_EQ(Convert("example.com"), 0);
}

TEST_F(HostToIDTest, ConcurrentReloadsRunOneAtATime) {
  Site(1, "example.com");
  Load();
  const auto before = internal::ReloadCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([] { internal::reloadCacheInternal(); });
  for (auto& t : threads) t.join();
  // A thread that finds a reload running waits for it and returns without its own, so the number
  // depends on timing and only its bounds are fixed.
  const auto ran = internal::ReloadCount() - before;
  EXPECT_GE(ran, 1u);
  EXPECT_LE(ran, 16u);
  EXPECT_EQ(Convert("example.com"), 1);
}

TEST_F(HostToIDTest, LoadAllHostWritesTheFourDumps) {
  Site(10, "b.com||c.com>10.0.0.1", 1, "Beta <&>", 2);
  Site(9, "a.com", 0, "Alpha", 1);
  {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // NULL name and hosts read as empty texts. "web" stops the row at type, after enabled was
    // read, so site 11 still counts as enabled.
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder) "
                    "VALUES (11,NULL,NULL,1,'web',3)"));
  }
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  auto hosts = LoadAllHost(*db);
  EXPECT_EQ(hosts[10], std::vector<std::string>{"b.com||c.com>10.0.0.1"});
  EXPECT_EQ(hosts[11], std::vector<std::string>{""});
  EXPECT_EQ(File(kIDToServiceFile), R"({"10":"Beta \u003c\u0026\u003e","11":"","9":"Alpha"})");
  EXPECT_EQ(File(kEnabledServicesFile), R"({"10":"Beta \u003c\u0026\u003e","11":""})");
  EXPECT_EQ(File(kReverseAllHostsFile),
            R"({"10":["b.com||c.com\u003e10.0.0.1"],"11":[""],"9":["a.com"]})");
  struct stat st {};
  ASSERT_EQ(stat(futils::Root(kIDToServiceFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(Log().find("Query to rows failed  "), std::string::npos);

  auto sites = WriteConfigsLoad();
  ASSERT_EQ(sites.size(), 3u);  // in zorder
  EXPECT_EQ(sites[0].ID, 9);
  EXPECT_EQ(sites[0].Servicename, "Alpha");
  EXPECT_EQ(sites[0].Enabled, 0);
  EXPECT_EQ(sites[1].ID, 10);
  EXPECT_EQ(sites[1].Hosts, "b.com||c.com>10.0.0.1");
  EXPECT_EQ(sites[1].Type, 2);
  EXPECT_EQ(sites[2].ID, 11);
  EXPECT_EQ(sites[2].Enabled, 1);
  EXPECT_EQ(sites[2].Type, 0);  // unreadable "web": zero from there on
  EXPECT_NE(File(kWriteConfigsFile).find("\"service_name\":\"Alpha\""), std::string::npos);
}

TEST_F(HostToIDTest, OneSiteDumpTouchesThatSiteOnlyAndMatchesAWholeDump) {
  Site(10, "b.com", 1, "Beta", 2);
  Site(9, "a.com", 0, "Alpha", 1);
  Site(11, "c.com", 1, "Gamma", 2);
  const char* files[] = {kWriteConfigsFile, kIDToServiceFile, kEnabledServicesFile,
                         kReverseAllHostsFile};
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db);
  // No whole dump yet: the first one-site dump makes the four whole.
  auto ten = SetSite(10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->Servicename, "Beta");
  // Both rows change but only site 10 is dumped, so site 9's new name stays out of the files until
  // a dump of site 9 or a whole one.
  ASSERT_TRUE((*db)->Exec("UPDATE nginx_services SET servicename='ALPHA' WHERE ID=9"));
  ASSERT_TRUE((*db)->Exec("UPDATE nginx_services SET hosts='B.com>x' WHERE ID=10"));
  ten = SetSite(10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->Hosts, "B.com>x");
  EXPECT_EQ(File(kIDToServiceFile).find("ALPHA"), std::string::npos);  // not site 10's

  struct Step {
    const char* name;
    const char* sql;  // nullptr: nothing changes in nginx.db
    std::int64_t site;
    bool listed;  // the site is in the list afterwards
  };
  // The steps build on one another. A changed column or a deleted row is patched in place, while
  // "new_site" and "moved" make SetSite take a whole dump because the place in the list changes.
  const Step steps[] = {
      {"catch_up", nullptr, 9, true},
      {"enabled", "UPDATE nginx_services SET enabled=1, type=3, MaintenanceSite=1 WHERE ID=9", 9,
       true},
      {"disabled", "UPDATE nginx_services SET enabled=0 WHERE ID=11", 11, true},
      {"new_site",
       "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type,zorder) "
       "VALUES (5,'New','n.com',1,2,2)",
       5, true},
      {"moved", "UPDATE nginx_services SET zorder=0 WHERE ID=11", 11, true},
      {"deleted", "DELETE FROM nginx_services WHERE ID=10", 10, false},
      {"unknown", nullptr, 42, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql != nullptr) {
      ASSERT_TRUE((*db)->Exec(step.sql));
    }
    // The files after the one-site dump are copied, then a whole dump follows; equal bytes show
    // that both ways agree.
    EXPECT_EQ(SetSite(step.site).has_value(), step.listed);
    std::vector<std::string> one;
    for (const char* f : files) one.push_back(File(f));
    (void)LoadAllHost(*db);
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], File(files[i])) << files[i];
  }
  const auto sites = WriteConfigsLoad();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].ID, 11);  // zorder 0 first
  EXPECT_EQ(sites[1].ID, 9);
  EXPECT_EQ(sites[2].ID, 5);

  // Dumps written by someone else are not built upon.
  CleanCache();
  ASSERT_TRUE((*db)->Exec("UPDATE nginx_services SET servicename='Other' WHERE ID=5"));
  ASSERT_TRUE(SetSite(9));
  EXPECT_NE(File(kIDToServiceFile).find("Other"), std::string::npos);
}

TEST_F(HostToIDTest, OneSiteDumpReloadsTheCacheOnlyWhenItsFileChanged) {
  Site(1, "example.com");
  Load();
  internal::reloadCacheInternal();  // now from the saved host file
  // Load may have built the cache from the table, and only a cache read from the file has a stamp
  // to compare, which is why the reload above precedes the count.
  const auto before = internal::ReloadCount();
  ASSERT_TRUE(SetSite(1));
  internal::WaitBackground();
  EXPECT_EQ(internal::ReloadCount(), before);
  EXPECT_EQ(Convert("example.com"), 1);

  WriteFile(futils::Root(kWebHostToIDFile), R"({"fresh.com":7})");
  ASSERT_TRUE(SetSite(1));
  internal::WaitBackground();
  EXPECT_EQ(internal::ReloadCount(), before + 1);
  EXPECT_EQ(Convert("fresh.com"), 7);
}

TEST_F(HostToIDTest, FailedQueryWritesNoFile) {
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("DROP TABLE nginx_services"));
  // The query fails before the dump directory is made or a file is touched; the host map further
  // down then falls back to the placeholder.
  EXPECT_TRUE(LoadAllHost(*db).empty());
  EXPECT_FALSE(futils::FileExists(futils::Root(kIDToServiceFile)));
  EXPECT_NE(Log().find("Query to database failed  "), std::string::npos);
  EXPECT_EQ(internal::loadFromDB(), (HostMap{{kPlaceholderHost, kPlaceholderID}}));
}

TEST_F(HostToIDTest, ServiceMapIsKeptOnlyFromTwoSitesOn) {
  Site(1, "a.com", 1, "one");
  // One entry is not enough for the in-memory map to answer, so the second call reads the file
  // again. With two sites, further down, the kept map wins over the changed file.
  EXPECT_EQ(GetCachedServices(), (std::map<std::int64_t, std::string>{{1, "one"}}));
  WriteFile(futils::Root(kIDToServiceFile), R"({"1":"changed"})");
  EXPECT_EQ(GetCachedServices(), (std::map<std::int64_t, std::string>{{1, "changed"}}));

  Site(2, "b.com", 1, "two");
  CleanCache();
  const std::map<std::int64_t, std::string> both = {{1, "one"}, {2, "two"}};
  EXPECT_EQ(GetCachedServices(), both);
  WriteFile(futils::Root(kIDToServiceFile), R"({"1":"changed"})");
  EXPECT_EQ(GetCachedServices(), both);
}

TEST_F(HostToIDTest, CleanCacheKeepsWriteConfigsAndLogsItsCaller) {
  Site(1, "a.com", 1, "one");
  SetCache();
  // The reload started by SetCache posts the save of the host file before it ends, so a single
  // wait covers both tasks.
  internal::WaitBackground();
  (void)GetCached();
  internal::WaitBackground();
  for (const char* f : {kWebHostToIDFile, kIDToServiceFile, kEnabledServicesFile,
                        kReverseAllHostsFile, kWriteConfigsFile}) {
    ASSERT_TRUE(futils::FileExists(futils::Root(f))) << f;
  }
  Site(2, "b.com", 1, "two");
  CleanCache();
  for (const char* f :
       {kWebHostToIDFile, kIDToServiceFile, kEnabledServicesFile, kReverseAllHostsFile}) {
    EXPECT_FALSE(futils::FileExists(futils::Root(f))) << f;
  }
  // Still the old list: "WriteConfigs.json" survives the cleaning, so site 2 is not in it yet.
  const auto sites = WriteConfigsLoad();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].Servicename, "one");
  EXPECT_NE(Log().find("clean cache (HostToID_test.cpp/func="), std::string::npos);
  // The other files come back on the next use, from the database.
  EXPECT_EQ(GetCachedServices().size(), 2u);
  EXPECT_TRUE(futils::FileExists(futils::Root(kEnabledServicesFile)));
}

TEST_F(HostToIDTest, GetCachedPrefersTheFileAndSavesWhatItBuilds) {
  Site(1, "a.com");
  EXPECT_EQ(GetCached(), (HostMap{{"a.com", 1}, {"www.a.com", 1}}));
  internal::WaitBackground();
  EXPECT_EQ(File(kWebHostToIDFile), R"({"a.com":1,"www.a.com":1})");
  WriteFile(futils::Root(kWebHostToIDFile), R"({"z.com":5})");
  EXPECT_EQ(GetCached(), (HostMap{{"z.com", 5}}));
  WriteFile(futils::Root(kWebHostToIDFile), "not json");
  // A file that does not parse counts as empty, so the map is built again.
  EXPECT_EQ(WebHostToID(), (HostMap{{"a.com", 1}, {"www.a.com", 1}}));
}

TEST_F(HostToIDTest, HostsToMapSplitsTheFirstHostText) {
  Site(1, "a.com|| b.com>10.0.0.1:80 ||  ||");
  EXPECT_EQ(HostsToMap(1), (std::vector<std::string>{"a.com", "b.com>10.0.0.1:80"}));
  EXPECT_TRUE(HostsToMap(42).empty());
  EXPECT_EQ(GetAllHosts(1), std::vector<std::string>{"a.com|| b.com>10.0.0.1:80 ||  ||"});
}

TEST_F(HostToIDTest, RegisterHooksFillsTheSiteHook) {
  Site(3, "a.lan");
  EXPECT_TRUE(sitehooks::WebHostToID().empty());
  RegisterHooks();
  EXPECT_EQ(sitehooks::WebHostToID(), (HostMap{{"a.lan", 3}, {"www.a.lan", 3}}));
  const auto sites = sitehooks::WriteConfigsLoad();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].ID, 3);
  // TearDown resets only the first of these two hooks, so the second has to be cleared here or it
  // would stay set for later tests.
  sitehooks::WebHostToID.Reset();
  sitehooks::WriteConfigsLoad.Reset();
}

}  // namespace
}  // namespace HostToID
