/*
 * Exercises the site file cache against a test database and a directory under a test root. The
 * fixture supplies the helpers that add sites and parameters, run SQL and give the host list. The
 * tests follow a record through its life: first load, storing verdicts, listing and filtering,
 * refresh from the site list, and a flush back to the database. Several also inspect the files
 * directly, because a correct return value alone wouldn't show what was written or deleted.
 */
#include "sites/NginxLocalConf/NginxLocalConf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sites/NginxLocalConf/sitedb_test.h"
#include "support/support.h"

namespace NginxLocalConf {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class LocalConfTest : public sitecachetest::SiteDbTest {};

TEST_F(LocalConfTest, IdZeroIsRefusedWithoutTouchingFiles) {
  NginxSingleMainConf r = GetConfig(0);
  EXPECT_EQ(r, NginxSingleMainConf());
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/0.json"));
}

TEST_F(LocalConfTest, MissingFileIsLoadedCompactThenSetIndentedWithoutSecrets) {
  Site(5, "shop", "www.example.com");
  Param(5, "WebDavPassword", "s3cr3t-pass");
  NginxSingleMainConf r = GetConfig(5);
  EXPECT_EQ(r.ID, 5);
  EXPECT_EQ(r.Servicename, "shop");
  EXPECT_EQ(r.Hosts, "www.example.com");
  // No parameter row sets this value, so it shows that the load fills in defaults as well as the
  // stored columns.
  EXPECT_EQ(r.WebDirectoryChmod, 775);
  const std::string compact = ReadFile(ConfigPath(5));
  // The absence of a newline identifies the compact writer; SetConfig below must turn the same
  // file into the indented form.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find("s3cr3t-pass"), std::string::npos);

  r.BackendErr = 1;
  // The password is put into the record itself, so its absence from the file proves that
  // serialization drops it and not that it was never loaded.
  r.WebDavPassword = "s3cr3t-pass";
  ASSERT_TRUE(SetConfig(r));
  const std::string indented = ReadFile(ConfigPath(5));
  // rfind with position 0 tests for a prefix: an opening brace, a newline and two spaces of
  // indent.
  EXPECT_EQ(indented.rfind("{\n  \"", 0), 0u) << indented.substr(0, 40);
  EXPECT_EQ(indented.find("s3cr3t-pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath(5).c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The read keeps what the watchdog stored.
  EXPECT_EQ(GetConfig(5).BackendErr, 1);
}

TEST_F(LocalConfTest, UndecodableFileIsDeletedAndReadsEmpty) {
  std::filesystem::create_directories(Dir());
  WriteFile(Dir() + "/7.json", "not json at all");
  // One listing shows both effects: the file is deleted, and its empty record still passes because
  // BackendErr is 0.
  auto ok = GetBackendsOK();
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].ID, 0);
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/7.json"));
}

TEST_F(LocalConfTest, SlaUrisFileWinsAndShortValuesAreNotWritten) {
  NginxSingleMainConf r;
  r.ID = 9;
  r.SlaUris = "/health\n/status";
  ASSERT_TRUE(SetConfig(r));
  const std::string sla = root_("/home/nginx/slauris/9");
  EXPECT_EQ(ReadFile(sla), "/health\n/status");

  r.SlaUris = "/ok";  // 3 characters: the file stays
  ASSERT_TRUE(SetConfig(r));
  EXPECT_EQ(ReadFile(sla), "/health\n/status");
  // The JSON now holds "/ok", but the longer list in the SLA file wins on reading.
  EXPECT_EQ(GetConfig(9).SlaUris, "/health\n/status");

  // The surrounding spaces and newline check that the content is trimmed when read.
  WriteFile(sla, "  /other \n");
  EXPECT_EQ(GetConfig(9).SlaUris, "/other");
}

TEST_F(LocalConfTest, ListConfigsKeepsOnlySiteFilesAndRemovesStrays) {
  std::filesystem::create_directories(Dir());
  // The names cover each outcome: listed, deleted, or kept but not listed. "12.json.Ab12Cd" has
  // the six-character ending of a write in progress.
  for (const char* name : {"12.json", "3.json", "0.json", "notes.txt", "README", "backends.7.json",
                           "ReverseHeadSites.json", "12.json.Ab12Cd"}) {
    WriteFile(Dir() + "/" + name, "{}");
  }
  // "12.json" comes before "3.json" because the names are ordered as text, not as numbers.
  EXPECT_EQ(ListConfigs(), (std::vector<std::string>{Dir() + "/12.json", Dir() + "/3.json"}));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/0.json"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/notes.txt"));
  for (const char* kept :
       {"README", "backends.7.json", "ReverseHeadSites.json", "12.json.Ab12Cd"}) {
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/" + kept)) << kept;
  }
}

// A listing during a rewrite must not take the writer's temporary file for
// a stray and delete it under the writer.
TEST_F(LocalConfTest, ListingNeverBreaksAConcurrentWrite) {
  NginxSingleMainConf r;
  r.ID = 4;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // The text grows by 50 characters each round, up to 14950, so each write has new content and
      // really replaces the file.
      r.FrontendErrDetail = std::string(static_cast<std::size_t>(i) * 50, 'x');
      // If a listing removed the temporary file, the replacement would fail and be counted here.
      if (!SetConfig(r)) ++failures;
    }
    done = true;
  });
  while (!done) (void)ListConfigs();
  // Joining first makes sure that the last write is counted before the total is read.
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(LocalConfTest, FilteredListsFollowTheWatchdogFlags) {
  struct Row {
    std::int64_t id, backend, frontend;
  } rows[] = {{1, 0, 0}, {2, 1, 1}, {3, 2, 2}, {4, 0, 1}};
  for (const auto& row : rows) {
    NginxSingleMainConf r;
    r.ID = row.id;
    r.BackendErr = row.backend;
    r.FrontendErr = row.frontend;
    ASSERT_TRUE(SetConfig(r));
  }
  auto ids = [](const std::vector<NginxSingleMainConf>& list) {
    std::vector<std::int64_t> out;
    for (const auto& r : list) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(GetBackendsOK()), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(ids(GetBackendsBAD()), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(GetFrontendErrOk()), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids(GetFrontendErrBAD()), (std::vector<std::int64_t>{2, 4}));
}

TEST_F(LocalConfTest, WriteConfigsFollowsTheSiteList) {
  Site(5, "shop", "www.example.com");
  Site(6, "old", "old.example.com", /*enabled=*/0);
  Param(5, "RemotePath", "app");
  Param(5, "ForwardServersDynamics", "1");
  std::filesystem::create_directories(Dir());
  // Both files exist beforehand, so their absence later proves removal: 6 because the site is
  // disabled, 0 because the list holds a record with ID 0.
  WriteFile(Dir() + "/6.json", "{}");
  WriteFile(Dir() + "/0.json", "{}");
  auto list = HostList();
  NginxSingleMainConf zero;
  list.push_back(zero);
  sitehooks::WriteConfigsLoad.Set([list] { return list; });

  WriteConfigs();
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/6.json"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/0.json"));
  NginxSingleMainConf r = GetConfig(5);
  EXPECT_EQ(r.Servicename, "shop");
  // The parameter was stored as "app"; the refresh gives it a slash on both sides.
  EXPECT_EQ(r.RemotePath, "/app/");
  EXPECT_EQ(r.ForwardServersDynamics, 1);

  // A refresh keeps the watchdog's verdict and takes the new name.
  r.FrontendErr = 1;
  ASSERT_TRUE(SetConfig(r));
  Exec("UPDATE nginx_services SET servicename='shop2' WHERE ID=5");
  // The first hook returned a fixed copy that still says "shop". This one calls HostList at
  // refresh time and so sees the changed row.
  sitehooks::WriteConfigsLoad.Set([] { return HostList(); });
  WriteConfigs();
  r = GetConfig(5);
  EXPECT_EQ(r.Servicename, "shop2");
  EXPECT_EQ(r.FrontendErr, 1);
}

TEST_F(LocalConfTest, FlushConfRereadsTheDatabase) {
  Site(5, "shop", "www.example.com");
  Param(5, "HostHeader", "a.lan");
  // This first read also creates the file and fills the parameter cache, so the flush has old
  // values to get rid of.
  EXPECT_EQ(GetConfig(5).HostHeader, "a.lan");
  Exec("UPDATE service_parameters SET zvalue='b.lan' WHERE zkey='HostHeader'");
  Exec("UPDATE nginx_services SET servicename='shop2' WHERE ID=5");
  // The head-site snapshot was made before the rename, so it is removed to keep the old name out
  // of the reload.
  std::filesystem::remove(root_("/home/zelmar/configs/nginx/ReverseHeadSites.json"));
  FlushConf(5);
  NginxSingleMainConf r = GetConfig(5);
  EXPECT_EQ(r.HostHeader, "b.lan");
  EXPECT_EQ(r.Servicename, "shop2");
}

// The console adds sites straight into nginx.db. A site that the head-site
// snapshot does not know yet, with no parameter rows, loads whole and
// without an error line, here and in every later refresh; a site that does
// not exist leaves no file.
TEST_F(LocalConfTest, SiteAddedAfterTheSnapshotLoadsWithoutErrors) {
  Site(5, "shop", "www.example.com");
  ASSERT_EQ(GetConfig(5).ID, 5);  // the snapshot now holds site 5 alone
  Site(8, "demo", "demo.localhost");
  // The single enabled backend row is what the size check of 1 below relies on.
  Exec(
      "INSERT INTO backends (serviceid,hostname,port,ssl,enabled) "
      "VALUES (8,'127.0.0.1',18081,0,1)");

  testing::internal::CaptureStderr();
  FlushConf(8);  // what a one-site rebuild does first
  WriteConfigs();
  // The second refresh begins with the file left by the first, which covers the path that keeps an
  // existing record.
  WriteConfigs();
  const NginxSingleMainConf r = GetConfig(8);
  // An unknown id takes the branch that logs a warning, not an error, so this call must not add an
  // " ERR " line either.
  const NginxSingleMainConf missing = GetConfig(9);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ID, 8);
  EXPECT_EQ(r.Servicename, "demo");
  EXPECT_EQ(r.Hosts, "demo.localhost");
  ASSERT_TRUE(r.Backends.has_value());
  EXPECT_EQ(r.Backends->size(), 1u);
  EXPECT_EQ(missing.ID, 0);
  EXPECT_FALSE(std::filesystem::exists(ConfigPath(9)));
  EXPECT_EQ(log.find(" ERR "), std::string::npos) << log;
}

// Earlier versions could leave a site's file holding the empty record.
TEST_F(LocalConfTest, FileHoldingAnotherIdIsRebuilt) {
  Site(8, "demo", "demo.localhost");
  std::filesystem::create_directories(Dir());
  // The content decodes without trouble but holds ID 0, so it isn't deleted as broken. The
  // mismatch with id 8 is what makes WriteConfig rebuild it.
  WriteFile(ConfigPath(8), NginxStructs::Marshal(NginxSingleMainConf()));
  testing::internal::CaptureStderr();
  WriteConfigs();
  const std::string log = testing::internal::GetCapturedStderr();
  // The file exists at this point, so GetConfig merely reads it; ID 8 must therefore come from the
  // rewrite.
  EXPECT_EQ(GetConfig(8).ID, 8);
  EXPECT_EQ(log.find(" ERR "), std::string::npos) << log;
}

}  // namespace
}  // namespace NginxLocalConf
