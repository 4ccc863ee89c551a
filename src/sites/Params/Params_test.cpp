/*
 * Checks the parameter store against a real SQLite file in a private root, with rows written both
 * through SetInfo and behind its back. The tests compare three views that may differ on purpose:
 * the stored rows, the cached answers and the two JSON files. Dumps are checked by exact text, and
 * a one-site dump has to give the same bytes as a whole one. Broken files and a database that
 * cannot be opened cover the failing paths.
 */
#include "sites/Params/Params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Params {
namespace {

// Each test gets an empty table in its own root. The cache and the loaded mirror inside Params are
// static and are not reset here, so they outlive a test when several run in one process.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/home/zelmar/configs/nginx"));
    Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)");
  }
  // Pooled handles would otherwise go on pointing at the database of the finished test.
  void TearDown() override { dbpool::CloseAll(); }

  // Writes as another program sharing nginx.db would: not through Params.
  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  void Insert(std::int64_t site, const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
                            site, key, value));
  }
  // Reads the rows past the cache, untrimmed and oldest first, to show what SetInfo really stored.
  std::vector<std::string> Stored(std::int64_t site, const std::string& key) {
    std::vector<std::string> out;
    auto db = SqliteConns::NginxConnectRW();
    auto st = (*db)->Prepare(
        "SELECT zvalue FROM service_parameters WHERE serviceid=? AND zkey=? ORDER BY ID");
    EXPECT_TRUE(st && st->BindAll(site, key));
    while (*st->Step()) out.push_back(st->Text(0));
    return out;
  }
  std::string Mirror() { return testsupport::ReadFile(root_(std::string(kMirrorFile))); }
  std::string Index() { return testsupport::ReadFile(root_(std::string(kIndexFile))); }

  testsupport::TempRoot root_;
};

TEST_F(ParamsTest, CachedAnswersHoldUntilTheSiteIsCleaned) {
  Insert(3, "Port", "8080");
  EXPECT_EQ(GETinfo("Port", 3), "8080");
  // Caches the missing row too, which the second half of the test relies on.
  EXPECT_EQ(GETinfo("Missing", 3), "");

  // The console changes rows behind our back: the cache, also of the
  // missing row, still answers until the site is flushed.
  Exec("UPDATE service_parameters SET zvalue='9090' WHERE zkey='Port'");
  Insert(3, "Missing", "now here");
  EXPECT_EQ(GETinfo("Port", 3), "8080");
  EXPECT_EQ(GETinfo("Missing", 3), "");
  // Another site is not cached by it.
  Insert(4, "Port", "1");
  EXPECT_EQ(GETinfo("Port", 4), "1");

  // Clears both answers at once, the value and the missing row, since the whole site is dropped.
  CleanInfos(3);
  EXPECT_EQ(GETinfo("Port", 3), "9090");
  EXPECT_EQ(GETinfo("Missing", 3), "now here");
}

TEST_F(ParamsTest, ValuesAreStoredAsGivenAndReadTrimmed) {
  // A cached site sees the trimmed value at once; the row keeps the blanks.
  EXPECT_EQ(GETinfo("ListenPort", 7), "");
  ASSERT_TRUE(SetInfo("ListenPort", " 443 ", 7));
  EXPECT_EQ(GETinfo("ListenPort", 7), "443");
  EXPECT_EQ(Stored(7, "ListenPort"), std::vector<std::string>{" 443 "});
  // The mirror holds what SetsMaps got (trimmed); the dump holds the row.
  EXPECT_EQ(Mirror(), R"({"7":{"ListenPort":"443"}})");
  DumpInfos();
  EXPECT_EQ(Mirror(), R"({"7":{"ListenPort":" 443 "}})");
}

TEST_F(ParamsTest, SetInfoOfAnUncachedSiteLeavesNoCacheBehind) {
  ASSERT_TRUE(SetInfo("Mode", "a", 5));
  // Changed behind our back after the write: a cache made by SetInfo would
  // still say "a".
  Exec("UPDATE service_parameters SET zvalue='b' WHERE zkey='Mode'");
  EXPECT_EQ(GETinfo("Mode", 5), "b");
}

// One key has two rows in the same site: GETinfo takes the first, the mirror keeps the last, and
// the index lists both values.
TEST_F(ParamsTest, DuplicateRows) {
  Insert(2, "Dup", "first");
  Insert(2, "Dup", "second");
  EXPECT_EQ(GETinfo("Dup", 2), "first");

  const SiteMap dumped = DumpInfos();
  EXPECT_EQ(dumped.at(2).at("Dup"), "second");  // the last row read wins
  EXPECT_EQ(GetAllServices("Dup", "first"), std::vector<std::string>{"2"});
  EXPECT_EQ(GetAllServices("Dup", "second"), std::vector<std::string>{"2"});

  // An update touches the first row only.
  ASSERT_TRUE(SetInfo("Dup", "third", 2));
  EXPECT_EQ(Stored(2, "Dup"), (std::vector<std::string>{"third", "second"}));
}

TEST_F(ParamsTest, DumpWritesSortedCompactFilesAndTheIndexAnswers) {
  // Site 10 is inserted before site 2, so row order and number order differ and the index shows
  // which one is used.
  Insert(10, "ssl_certificate", "www");
  Insert(2, "ssl_certificate", "www");
  Insert(0, "NginxProxyProtocol", "1");
  Insert(2, "Html", "<b>&</b>");
  Insert(2, "ssl_certificate", "www");  // the same site listed again

  const SiteMap dumped = DumpInfos();
  EXPECT_EQ(dumped.size(), 3u);
  // Ids sort as texts, which puts "10" before "2".
  EXPECT_EQ(Mirror(),
            R"({"0":{"NginxProxyProtocol":"1"},"10":{"ssl_certificate":"www"},)"
            R"("2":{"Html":"\u003cb\u003e\u0026\u003c/b\u003e","ssl_certificate":"www"}})");
  // The list follows rows 1, 2 and 5, so site 2 appears twice.
  EXPECT_EQ(Index(),
            R"({"Html":{"\u003cb\u003e\u0026\u003c/b\u003e":["2"]},)"
            R"("NginxProxyProtocol":{"1":["0"]},"ssl_certificate":{"www":["10","2","2"]}})");
  struct stat st {};
  ASSERT_EQ(::stat(root_(std::string(kIndexFile)).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(GetAllServices("ssl_certificate", "www"), (std::vector<std::string>{"10", "2", "2"}));
  EXPECT_TRUE(GetAllServices("ssl_certificate", "other").empty());
  EXPECT_TRUE(GetAllServices("nokey", "www").empty());
}

TEST_F(ParamsTest, OneSiteDumpTouchesThatSiteOnlyAndMatchesAWholeDump) {
  Insert(2, "ssl_certificate", "www");
  Insert(10, "ssl_certificate", "www");
  Insert(2, "Html", "<b>");
  Insert(3, "ssl_certificate", "www");
  // No whole dump yet: the first one-site dump makes both files whole.
  DumpSiteInfos(2);
  EXPECT_EQ(GetAllServices("ssl_certificate", "www"), (std::vector<std::string>{"2", "10", "3"}));

  Exec("UPDATE service_parameters SET zvalue='mail' WHERE serviceid=10");
  Exec("UPDATE service_parameters SET zvalue='<i>' WHERE serviceid=2 AND zkey='Html'");
  // Site 10 has changed as well but is not dumped, so the index below still lists it under "www".
  DumpSiteInfos(2);
  EXPECT_NE(Mirror().find("\\u003ci\\u003e"), std::string::npos);
  EXPECT_EQ(GetAllServices("ssl_certificate", "www"), (std::vector<std::string>{"2", "10", "3"}));

  // Each step changes rows and names the site to dump. The first has no SQL because it catches up
  // with the change made to site 10 above.
  const testsupport::SiteStep steps[] = {
      {"catch_up", nullptr, 10},
      {"same_value_again",
       "INSERT INTO service_parameters (serviceid,zkey,zvalue) "
       "VALUES (2,'ssl_certificate','www')",
       2},
      {"new_site_between_rows",
       "INSERT INTO service_parameters (serviceid,zkey,zvalue) "
       "VALUES (1,'ssl_certificate','www')",
       1},
      {"value_left_by_all", "UPDATE service_parameters SET zvalue='gone' WHERE zkey='Html'", 2},
      {"key_left_by_all", "DELETE FROM service_parameters WHERE zkey='Html'", 2},
      {"secret",
       "INSERT INTO service_parameters (serviceid,zkey,zvalue) "
       "VALUES (3,'WebDavPassword','pw')",
       3},
      {"site_without_rows", "DELETE FROM service_parameters WHERE serviceid=1", 1},
  };
  // The files of the one-site dump are read before DumpInfos writes them again. That whole dump is
  // also the base the next step builds on.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sql != nullptr) Exec(step.sql);
    DumpSiteInfos(step.site);
    const std::string mirror = Mirror();
    const std::string index = Index();
    (void)DumpInfos();
    EXPECT_EQ(mirror, Mirror());
    EXPECT_EQ(index, Index());
  }
  // Rows 1, 4 and 5 are left with "www", of sites 2, 3 and 2; site 10 has moved to "mail" and site
  // 1 has lost its row.
  EXPECT_EQ(GetAllServices("ssl_certificate", "www"), (std::vector<std::string>{"2", "3", "2"}));

  // SetInfo writes the site's member; the next one-site dump builds on it.
  ASSERT_TRUE(SetInfo("added", "v", 3));
  DumpSiteInfos(3);
  const std::string mirror = Mirror();
  (void)DumpInfos();
  EXPECT_EQ(mirror, Mirror());
  EXPECT_NE(mirror.find("\"added\":\"v\""), std::string::npos);

  // Files changed by someone else are not built upon.
  testsupport::WriteFile(root_(std::string(kIndexFile)), "{}");
  Exec("UPDATE service_parameters SET zvalue='x' WHERE serviceid=10");
  // Site 3 is dumped, yet the change of site 10 appears below: the replaced index no longer has
  // the noted stamp, so both files are rebuilt.
  DumpSiteInfos(3);
  EXPECT_EQ(GetAllServices("ssl_certificate", "x"), std::vector<std::string>{"10"});
}

TEST_F(ParamsTest, MissingIndexIsRebuiltAndABrokenOneAnswersNothing) {
  Insert(4, "ssl_certificate", "mail");
  // Nothing was dumped before, so this call makes the index, and the mirror along with it.
  EXPECT_EQ(GetAllServices("ssl_certificate", "mail"), std::vector<std::string>{"4"});
  EXPECT_TRUE(std::filesystem::exists(root_(std::string(kMirrorFile))));

  // The file exists, so no rebuild starts, and text that does not decode gives an empty list.
  testsupport::WriteFile(root_(std::string(kIndexFile)), "{broken");
  EXPECT_TRUE(GetAllServices("ssl_certificate", "mail").empty());
}

TEST_F(ParamsTest, SetInfoKeepsEarlierMirrorEntriesFromTheFile) {
  // A mirror left by an earlier run is loaded before the first write.
  testsupport::WriteFile(root_(std::string(kMirrorFile)), R"({"1":{"a":"x"}})");
  // The file is read only while no mirror is loaded in this process. SetsMaps then merges "b" into
  // site 1 and keeps "a".
  ASSERT_TRUE(SetInfo("b", "y", 1));
  EXPECT_EQ(Mirror(), R"({"1":{"a":"x","b":"y"}})");
}

TEST_F(ParamsTest, FailedWriterLeavesCacheAndMirrorAlone) {
  Insert(1, "k", "v");
  EXPECT_EQ(GETinfo("k", 1), "v");
  // Open handles could go on using the removed file, so they are closed before it goes.
  dbpool::CloseAll();
  // A directory where the database should be: nothing can open it.
  std::filesystem::remove(root_("/home/zelmar/SQLITE/nginx.db"));
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE/nginx.db"));

  EXPECT_FALSE(SetInfo("k", "w", 1));
  // Comes from the cache without a query, and still with the old value because SetInfo returned
  // before changing it.
  EXPECT_EQ(GETinfo("k", 1), "v");
  // The mirror is written only after the row, so a failed write does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(root_(std::string(kMirrorFile))));
  // Failures are not cached.
  EXPECT_EQ(GETinfo("other", 1), "");
  std::filesystem::remove(root_("/home/zelmar/SQLITE/nginx.db"));
  Exec(
      "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
      "INTEGER, zkey text, zvalue text)");
  Insert(1, "other", "back");
  // Had the failure above been cached as a missing row, this would still be empty.
  EXPECT_EQ(GETinfo("other", 1), "back");
}

TEST_F(ParamsTest, WebDavPasswordReachesNeitherFileNorLog) {
  constexpr const char* kSecret = "s3cr3t-Dav-pw";
  ASSERT_TRUE(rplog::Setup(true));  // debug level, on standard output
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  Insert(9, "WebDavPassword", kSecret);
  Insert(9, "WebDavUser", "dav");
  EXPECT_EQ(GETinfo("WebDavPassword", 9), kSecret);
  DumpInfos();
  // The new value contains the old one, so the searches for kSecret at the end catch both.
  ASSERT_TRUE(SetInfo("WebDavPassword", std::string(kSecret) + "2", 9));
  EXPECT_EQ(GETinfo("WebDavPassword", 9), std::string(kSecret) + "2");
  EXPECT_TRUE(GetAllServices("WebDavPassword", kSecret).empty());
  // Failing paths log too: the secret must not ride along.
  dbpool::CloseAll();
  std::filesystem::remove(root_("/home/zelmar/SQLITE/nginx.db"));
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE/nginx.db"));
  EXPECT_FALSE(SetInfo("WebDavPassword", kSecret, 9));
  // Without this the cache would answer, and the failing read would not be reached.
  CleanInfos(9);
  EXPECT_EQ(GETinfo("WebDavPassword", 9), "");

  const std::string log =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Shows that debug output was really captured; with an empty log the next check would pass
  // without proving anything.
  EXPECT_NE(log.find("DumpEnabledServices"), std::string::npos);  // debug lines were on
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_EQ(Mirror().find(kSecret), std::string::npos);
  EXPECT_EQ(Mirror().find("WebDavPassword"), std::string::npos);
  // The other row of the same site is there, so the password was left out by its key and not
  // because the site was skipped.
  EXPECT_NE(Mirror().find("WebDavUser"), std::string::npos);
  EXPECT_EQ(Index().find("WebDavPassword"), std::string::npos);
}

}  // namespace
}  // namespace Params
