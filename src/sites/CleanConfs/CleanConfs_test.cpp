/*
 * Checks which files Run deletes and which it keeps, in a private nginx root with its own
 * nginx.db. A test registers sites as enabled or disabled, places files whose names carry site
 * numbers, calls Run and looks at what is left. Further tests cover a database that cannot be
 * opened, nested SweepOnce scopes that put off the live sweep, and a real nginx that has to stop
 * listening once its stream site is disabled.
 */
#include "sites/CleanConfs/CleanConfs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace CleanConfs {
namespace {

namespace fs = std::filesystem;

// t_ maps paths into the private root and is destroyed after TearDown, by which time nginx is
// stopped and the database handles are closed.
class CleanConfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_("/home/zelmar/SQLITE"));
    nginxsites::FixTables();
  }
  void TearDown() override {
    // Only a test that started nginx has something to stop. The check is here and not in that
    // test, so an early failed ASSERT cannot leave a server running.
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
    dbpool::CloseAll();
  }
  // The id is set explicitly because the file names in the tests carry the same number.
  void Site(std::int64_t id, bool enabled) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID, type, servicename, enabled) "
                    "VALUES (?, 2, 'site', ?)",
                    id, enabled ? 1 : 0));
  }
  // Creates the parent directories too. The content does not matter, since Run decides by name
  // alone.
  void Touch(const std::string& p) {
    fs::create_directories(fs::path(t_(p)).parent_path());
    testsupport::WriteFile(t_(p), "#\n");
  }
  bool Has(const std::string& p) const { return fs::exists(t_(p)); }

  nginxtest::NginxRoot t_;
};

TEST_F(CleanConfsTest, FilesOfSitesThatAreNotEnabledGo) {
  Site(10, true);
  Site(12, false);
  struct Row {
    const char* path;
    bool stays;
  };
  // Site 10 is enabled and 12 is not, so each live pattern meets a name to keep and a name to
  // delete. The other rows hold names with no usable number and places that Run does not sweep.
  // Staging files go even for the enabled site 10.
  const Row rows[] = {
      {"/etc/nginx/maps.d/010_BanClientCerts.map", true},
      {"/etc/nginx/maps.d/Countries.10.map", true},
      {"/etc/nginx/maps.d/012_BanClientCerts.map", false},
      {"/etc/nginx/maps.d/Countries.12.map", false},
      {"/etc/nginx/maps.d/00_GeoIP.map", true},
      {"/etc/nginx/maps.d/00_Countries.12.map", true},   // global maps are never touched
      {"/etc/nginx/maps.d/sub/Countries.12.map", true},  // nor sub-directories
      {"/etc/nginx/reverse.d/0-10.conf", true},
      {"/etc/nginx/reverse.d/1-12.conf", false},
      {"/etc/nginx/reverse.d/0-0.conf", true},
      {"/etc/nginx/reverse.d/securitycenter.conf", true},
      {"/etc/nginx/templates/error_page.404.12.html", false},
      {"/etc/nginx/templates/error_page.404.10.html", true},
      {"/etc/nginx/templates/error_page.404.html", true},
      {"/etc/nginx/stream.d/0-12.conf", false},
      {"/etc/nginx/stream.d/0-10.conf", true},
      {"/etc/nginx/logformat/12.conf", false},
      {"/etc/nginx/logformat/10.conf", true},
      {"/etc/nginx/upstream.d/backends12.conf", true},  // left to the callers
      {"/etc/nginx-temp/builder/reverse.d/0-10.conf", false},
      {"/etc/nginx-temp/builder/upstream.d/deep/x.conf", false},
  };
  for (const Row& r : rows) Touch(r.path);

  EXPECT_EQ(CleanConfs::Run(), std::set<std::int64_t>{10});
  // Printing the path tells which row failed, as all rows share this one check.
  for (const Row& r : rows) EXPECT_EQ(Has(r.path), r.stays) << r.path;
  // Sub-directories of the staging tree stay, emptied.
  EXPECT_TRUE(fs::is_directory(t_("/etc/nginx-temp/builder/upstream.d/deep")));
  // The rows put staging files only under reverse.d and upstream.d. The other directories must
  // exist as well, because Run creates those that are missing.
  for (const char* d :
       {"reverse.d", "backends.d", "root-directives", "pagespeed", "stream.d", "upstream.d"}) {
    EXPECT_TRUE(fs::is_directory(t_(std::string("/etc/nginx-temp/builder/") + d))) << d;
  }
}

TEST_F(CleanConfsTest, UnreadableDatabaseStillEmptiesStagingAndKeepsTheLiveTree) {
  // Pooled handles would keep the old database file open and usable after its removal, so they are
  // closed first.
  dbpool::CloseAll();
  fs::remove(t_("/home/zelmar/SQLITE/nginx.db"));
  // A directory under the database's name makes SQLite fail to open it, whatever rights the test
  // runs with.
  fs::create_directories(t_("/home/zelmar/SQLITE/nginx.db"));
  Touch("/etc/nginx/reverse.d/0-3.conf");
  Touch("/etc/nginx/stream.d/0-3.conf");
  Touch("/etc/nginx-temp/builder/stream.d/0-3.conf");

  // An empty set also stands for "no site enabled". The live files checked next show that the
  // failure was not taken for that.
  EXPECT_TRUE(CleanConfs::Run().empty());
  EXPECT_TRUE(Has("/etc/nginx/reverse.d/0-3.conf"));
  EXPECT_TRUE(Has("/etc/nginx/stream.d/0-3.conf"));
  EXPECT_FALSE(Has("/etc/nginx-temp/builder/stream.d/0-3.conf"));
  // A staging directory that no file was placed in exists too, since this step comes before the
  // database is opened.
  EXPECT_TRUE(fs::is_directory(t_("/etc/nginx-temp/builder/pagespeed")));
}

// Inside a scope each Run empties the staging tree and answers the enabled
// sites; the live tree is swept once, when the outermost scope ends, and
// only when a Run asked for it.
TEST_F(CleanConfsTest, SweepOnceLeavesTheLiveTreeToTheEndOfTheScope) {
  Site(10, true);
  Site(12, false);
  Touch("/etc/nginx/reverse.d/0-12.conf");
  { CleanConfs::SweepOnce untouched; }
  // No Run was called inside that scope, so nothing was owed and its end deleted nothing.
  EXPECT_TRUE(Has("/etc/nginx/reverse.d/0-12.conf"));
  {
    CleanConfs::SweepOnce outer;
    {
      CleanConfs::SweepOnce inner;
      Touch("/etc/nginx-temp/builder/reverse.d/0-10.conf");
      EXPECT_EQ(CleanConfs::Run(), std::set<std::int64_t>{10});
      // Only the live sweep is put off. Staging is emptied at once, even two scopes deep.
      EXPECT_FALSE(Has("/etc/nginx-temp/builder/reverse.d/0-10.conf"));
    }
    // The inner scope has ended, but the debt was recorded on the outer one, so the live file is
    // still there.
    EXPECT_TRUE(Has("/etc/nginx/reverse.d/0-12.conf"));
    // Placed after the only Run inside the scope. Its removal proves that the directories are
    // scanned when the scope ends and not when the sweep was asked for.
    Touch("/etc/nginx/templates/error_page.404.12.html");
  }
  EXPECT_FALSE(Has("/etc/nginx/reverse.d/0-12.conf"));
  EXPECT_FALSE(Has("/etc/nginx/templates/error_page.404.12.html"));
  // Without a scope, Run sweeps as it goes.
  Touch("/etc/nginx/reverse.d/0-12.conf");
  (void)CleanConfs::Run();
  EXPECT_FALSE(Has("/etc/nginx/reverse.d/0-12.conf"));
}

// Tells whether something accepts TCP connections on a loopback port. No data is exchanged, since
// a completed connect is proof enough.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(CleanConfsTest, DisabledForwarderStopsForwarding) {
  constexpr int kPort = 18731;
  // Both directories are included by wildcard, so nginx forgets the site as soon as its files are
  // gone and the configuration is read again.
  const std::string conf = t_.Conf("") + "stream {\n  include " + t_("/etc/nginx/logformat") +
                           "/*.conf;\n  include " + t_("/etc/nginx/stream.d") + "/*.conf;\n}\n";
  testsupport::WriteFile(t_("/etc/nginx/nginx.conf"), conf);
  fs::create_directories(t_("/etc/nginx/logformat"));
  fs::create_directories(t_("/etc/nginx/stream.d"));
  testsupport::WriteFile(t_("/etc/nginx/logformat/7.conf"), "log_format quorv_7 '$remote_addr';\n");
  // The server answers by itself with return, so the test needs no upstream. The file names follow
  // the patterns Run looks for, giving site 7 in both directories.
  testsupport::WriteFile(t_("/etc/nginx/stream.d/0-7.conf"),
                         "server {\n  listen 127.0.0.1:" + std::to_string(kPort) +
                             ";\n  access_log off;\n  return \"up\\n\";\n}\n");
  Site(7, true);
  ASSERT_TRUE(NginxService::Start());
  // Shows that the listener was up before. Without this, a port that never opened would pass the
  // check at the end.
  ASSERT_TRUE(Answers(kPort));

  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE((*db)->Exec("UPDATE nginx_services SET enabled=0 WHERE ID=7"));
  // Remembered to tell a reload from a restart: a reload keeps the master process and its pid.
  const int master = NginxService::GetPID();
  // Site 7 was the only one, so the set is now empty. The two file checks below show that the
  // sweep did run.
  EXPECT_TRUE(CleanConfs::Run().empty());
  EXPECT_FALSE(Has("/etc/nginx/stream.d/0-7.conf"));
  EXPECT_FALSE(Has("/etc/nginx/logformat/7.conf"));

  // The reload is asynchronous: wait for the master to drop the listener.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Answers(kPort); }));
  EXPECT_EQ(NginxService::GetPID(), master);
}

}  // namespace
}  // namespace CleanConfs
