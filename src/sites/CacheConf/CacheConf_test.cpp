/*
 * Exercises the cache of reverse-proxy backends, which answers from a list in memory, from a JSON
 * file or from the backends table of nginx.db. Each test runs under its own temporary root with
 * freshly made tables and a cleared list. Rows go in through the fixture, a call builds or updates
 * the list, and the result is checked both as returned entries and as the exact text of the files
 * on disk. The last test turns to the loader in Backends, which fills a site record and keeps one
 * snapshot file per site.
 */
#include "sites/CacheConf/CacheConf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/upstreams.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace CacheConf {
namespace {

using testsupport::ReadFile;

// root_ is a member, so it is built before SetUp and destroyed after TearDown. The database
// handles are therefore closed while their directory still exists.
class CacheConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx.db lives in this directory, so it has to exist before FixTables opens the database.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    // The list outlives a fixture object. It is cleared on both sides of a test so that neither an
    // earlier test nor this one decides where the next answer comes from.
    ResetForTest();
  }
  void TearDown() override {
    // The hook is shared by the whole process. A lambda left in place would put its hosts into the
    // host file of later tests.
    sitehooks::WebHostToID.Reset();
    ResetForTest();
    dbpool::CloseAll();
  }
  // Row IDs follow the order of the calls, starting at 1, and the expected JSON relies on that. An
  // ASSERT that fails in here only leaves the helper, while the test itself goes on.
  void Backend(std::int64_t site, const std::string& host, const std::string& port,
               std::int64_t ssl = 0, std::int64_t enabled = 1) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (?,?,?,?,?)",
                    site, host, port, ssl, enabled));
  }
  std::string Log() {
    // Lines still buffered would be missing from the file, so they are flushed before it is read.
    rplog::Flush();
    return ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  std::string File(const char* p) { return ReadFile(futils::Root(p)); }

  testsupport::TempRoot root_;
};

TEST_F(CacheConfTest, FirstCallReadsTheDatabaseAndWritesBothFiles) {
  sitehooks::WebHostToID.Set([] { return std::map<std::string, std::int64_t>{{"a.lan", 3}}; });
  Backend(3, "https://a.lan:8443/x", "443", 1);
  Backend(3, "10.0.0.2", "80");
  Backend(20, "10.0.0.5", "8080");
  Backend(4, "10.0.0.9", "80", 0, 0);  // disabled
  // Asking for one site builds the whole list. The file checked below also holds site 20, which
  // nobody asked for.
  const auto three = GetReverseBackend(3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].Hostname, "https://a.lan:8443/x");  // no URL reduction
  EXPECT_EQ(three[0].Port, 443);
  EXPECT_EQ(three[0].SSL, 1);
  // A non-empty function marks an entry built from the database. Entries read back from the file
  // have it empty, as the next test shows.
  EXPECT_FALSE(three[0].function.empty());
  // Site 4 has only a disabled row and site 99 has none. Both answer an empty list.
  EXPECT_TRUE(GetReverseBackend(4).empty());
  EXPECT_TRUE(GetReverseBackend(99).empty());
  // Keys in text order: "20" before "3".
  EXPECT_EQ(File(kBackendsListFile),
            R"({"20":[{"ID":3,"hostname":"10.0.0.5","port":8080,"ssl":0}],)"
            R"("3":[{"ID":1,"hostname":"https://a.lan:8443/x","port":443,"ssl":1},)"
            R"({"ID":2,"hostname":"10.0.0.2","port":80,"ssl":0}]})");
  EXPECT_EQ(File(kWebHostToIDFile), R"({"a.lan":3})");
  struct stat st {};
  ASSERT_EQ(::stat(futils::Root(kBackendsListFile).c_str(), &st), 0);
  // The mask drops the file type bits, which leaves the permissions rw-r--r--.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CacheConfTest, FileIsTrustedOnlyWhenTheListIsEmptyAndItNamesTwoSites) {
  Backend(3, "10.0.0.2", "80");
  const std::string path = futils::Root(kBackendsListFile);
  // No build has run yet in this test, so the directory for the hand-written file is made here.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // One site only: not used, the database answers.
  testsupport::WriteFile(path, R"({"3":[{"ID":9,"hostname":"old","port":1,"ssl":0}]})");
  EXPECT_EQ(GetReverseBackend(3).at(0).Hostname, "10.0.0.2");

  // The database answer above filled the list, and a filled list rules the file out. Clearing it
  // makes the file a candidate again.
  ResetForTest();
  testsupport::WriteFile(path, R"({"3":[{"ID":9,"hostname":"old","port":1,"ssl":0}],)"
                               R"("5":[{"ID":8,"hostname":"other","port":2,"ssl":1}]})");
  const auto from_file = GetReverseBackend(3);
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0].Hostname, "old");
  EXPECT_TRUE(from_file[0].function.empty());
  // The list now holds entries: the next call reads the database.
  EXPECT_EQ(GetReverseBackend(3).at(0).Hostname, "10.0.0.2");
}

TEST_F(CacheConfTest, FailedQueryKeepsTheOldFileAndEmptiesTheList) {
  Backend(3, "10.0.0.2", "80");
  // The second site matters at the end of the test, because a file naming one site would not be
  // used.
  Backend(5, "10.0.0.3", "80");
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db);
  ASSERT_EQ(SetBackendlist(*db).size(), 2u);
  const std::string before = File(kBackendsListFile);
  // Without the table the next query fails, which is a different case from a query that finds no
  // rows.
  ASSERT_TRUE((*db)->Exec("DROP TABLE backends"));
  EXPECT_TRUE(SetBackendlist(*db).empty());
  EXPECT_NE(Log().find("Query to database failed  "), std::string::npos);
  EXPECT_EQ(File(kBackendsListFile), before);
  // The empty list makes the next reader trust the old file (two sites).
  EXPECT_EQ(GetReverseBackend(5).at(0).Hostname, "10.0.0.3");
}

TEST_F(CacheConfTest, OneSiteUpdateTouchesThatEntryOnlyAndMatchesAWholeRebuild) {
  sitehooks::WebHostToID.Set([] { return std::map<std::string, std::int64_t>{{"a.lan", 3}}; });
  Backend(3, "10.0.0.2", "80");
  Backend(5, "10.0.0.3", "80");
  // Site 3 now owns rows 1 and 3 with site 5's row 2 between them, so an update has to gather rows
  // that are not adjacent.
  Backend(3, "10.0.0.4", "81");
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db);
  // No whole list built yet: the first one-site update builds it.
  SetSiteBackends(*db, 3);
  EXPECT_EQ(File(kWebHostToIDFile), R"({"a.lan":3})");
  const std::string whole = File(kBackendsListFile);
  ASSERT_NE(whole.find("10.0.0.3"), std::string::npos);

  // Changes site 5 behind the cache's back. Updating site 3 must leave the stale entry as it was,
  // which the check for "changed" proves.
  ASSERT_TRUE((*db)->Exec("UPDATE backends SET hostname='changed' WHERE serviceid=5"));
  Backend(3, "10.0.0.9", "82");
  SetSiteBackends(*db, 3);
  EXPECT_NE(File(kBackendsListFile).find("10.0.0.9"), std::string::npos);
  EXPECT_EQ(File(kBackendsListFile).find("changed"), std::string::npos);  // not site 3's

  // Each step names its SQL, if it has any, and the site to update. The first has none: it brings
  // in the pending change to site 5, without which the first comparison with a full rebuild would
  // differ.
  const testsupport::SiteStep steps[] = {
      {"catch_up", nullptr, 5},
      {"disabled", "UPDATE backends SET enabled=0 WHERE hostname='10.0.0.2'", 3},
      {"new_site", "INSERT INTO backends (serviceid,hostname,port) VALUES (40,'n.lan',8080)", 40},
      {"interleaved_rows", "INSERT INTO backends (serviceid,hostname,port) VALUES (5,'m.lan',81)",
       5},
      {"no_backend_left", "DELETE FROM backends WHERE serviceid=40", 40},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql != nullptr) {
      ASSERT_TRUE((*db)->Exec(step.sql));
    }
    SetSiteBackends(*db, step.site);
    // Read before the rebuild, because the rebuild writes the same file.
    const std::string one = File(kBackendsListFile);
    // A failed rebuild would keep the old file and make the comparison below pass for nothing, so
    // a non-empty result is required first.
    ASSERT_FALSE(SetBackendlist(*db).empty());
    EXPECT_EQ(one, File(kBackendsListFile));
  }

  // A file written by someone else is not built upon.
  testsupport::WriteFile(futils::Root(kBackendsListFile), "{}");
  ASSERT_TRUE((*db)->Exec("UPDATE backends SET port=99 WHERE serviceid=5"));
  SetSiteBackends(*db, 3);
  // Only site 3 was asked for, yet site 5's new port shows up. The whole list was therefore read
  // again from the database.
  EXPECT_NE(File(kBackendsListFile).find("\"port\":99"), std::string::npos);
}

TEST_F(CacheConfTest, BackendsLoaderAndSnapshotReader) {
  Backend(6, "http://[::1]:81/p", "443");
  Backend(6, "https://b.lan", "8443");
  Backend(6, "10.0.0.1", "80", 1);  // port 80 forces plain
  auto db = SqliteConns::NginxConnectRO();
  ASSERT_TRUE(db);
  NginxStructs::NginxSingleMainConf r;
  r.ID = 6;
  r = Backends::GetBackends(*db, r);
  ASSERT_TRUE(r.Backends);
  ASSERT_EQ(r.Backends->size(), 3u);
  EXPECT_EQ(r.Backends->at(0).Hostname, "::1");
  EXPECT_EQ(r.Backends->at(0).SSL, 0);  // the URL scheme wins over port 443
  EXPECT_EQ(r.Backends->at(1).Hostname, "b.lan");
  EXPECT_EQ(r.Backends->at(1).SSL, 1);
  EXPECT_EQ(r.Backends->at(2).SSL, 0);
  // Entry 1 uses SSL while entries 0 and 2 are plain, and a mix of both kinds sets this flag.
  EXPECT_TRUE(r.BackendsMustSplitted);
  EXPECT_TRUE(r.BackendsLoaded);

  NginxStructs::NginxSingleMainConf zero;
  // A record with ID 0 comes back unchanged.
  EXPECT_EQ(Backends::GetBackends(*db, zero), zero);

  // No snapshot file: the loader reads the site and writes the file.
  const auto loaded = Backends::CachedBackends(6);
  EXPECT_EQ(loaded.size(), 3u);
  const std::string snapshot = futils::Root("/home/zelmar/configs/nginx/backends.6.json");
  ASSERT_TRUE(std::filesystem::exists(snapshot));
  // The table still has three rows, so an answer with one entry can only come from this file. The
  // port is given as text here and is accepted.
  testsupport::WriteFile(snapshot, R"([{"ID":1,"hostname":"snap.lan","port":"81"}])");
  const auto cached = Backends::CachedBackends(6);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].Hostname, "snap.lan");
  testsupport::WriteFile(snapshot, "[{");
  // A snapshot that cannot be parsed gives an empty list, although the table still holds the
  // site's rows.
  EXPECT_TRUE(Backends::CachedBackends(6).empty());
}

}  // namespace
}  // namespace CacheConf
