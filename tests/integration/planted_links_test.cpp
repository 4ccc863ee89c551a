// Links planted by the web server's user in the trees the daemon hands it
// (/home/nginx and what lies below, the web directories, the console's
// copies): whatever the daemon removes, re-owns or re-modes there as root,
// it never does so through the link, and it says so in its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/nginxtools/NginxPermissions/NginxPermissions.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxdirs.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/routecaller_test.h"
#include "daemon/startup/startup.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "integration/sitebuild.h"
#include "logs/LogRotate/LogRotate.h"
#include "mainconf/GlobalConfigs/bodybuffers.h"
#include "mainconf/nginxsites/staticweb.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Puts symbolic links to root's directories and files where the web server's user could put them,
// runs the daemon's own code over them, and checks that the targets keep their owner, mode and
// contents. PlantedLinks does this feature by feature from a table over one shared root;
// PlantedNginxDirs builds a site and takes a real nginx through start, reload and stop. Both note
// the size of the daemon's log before acting, so that warnings are looked for only in what was
// added since. The tests change owners and therefore need to run as root.
constexpr const char* kRootsDir = "/srv/rootonly";

// Holds the temporary root, www-data's uid and root's directory: mode 0700 with three files of
// mode 0600. Every case is judged by whether these are still as SetUp left them.
class PlantedLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    const passwd* pw = ::getpwnam("www-data");
    ASSERT_NE(pw, nullptr) << "the web server's user is missing";
    www_ = pw->pw_uid;
    // Root's directory of three-hour-old private files.
    fs::create_directories(t_(kRootsDir));
    ::chmod(t_(kRootsDir).c_str(), 0700);
    for (const char* name : {"a", "b", "secret"}) {
      const std::string path = t_(kRootsDir) + "/" + name;
      WriteFile(path, "root's");
      ::chmod(path.c_str(), 0600);
      // The files are back-dated so that a cleaner going by age has reason to delete them; fresh
      // files could survive even if the link were followed.
      const auto old = std::chrono::system_clock::to_time_t(futils::Now()) - 3 * 3600;
      const timespec times[2] = {{old, 0}, {old, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // The main build gives /home/nginx to www-data.
    fs::create_directories(t_("/home/nginx"));
    ASSERT_EQ(::chown(t_("/home/nginx").c_str(), www_, www_), 0);
  }
  void TearDown() override { dbpool::CloseAll(); }

  // A link at `place` (under the root) to root's directory, as www-data
  // would make it there.
  void Plant(const std::string& place, const std::string& target = kRootsDir) {
    // The target is taken under the temporary root as well. create_symlink throws when the place
    // already exists, so a case must find its place empty.
    fs::create_directories(fs::path(t_(place)).parent_path());
    fs::create_symlink(t_(target), t_(place));
  }
  void GiveToWww(const std::string& dir) {
    fs::create_directories(t_(dir));
    ASSERT_EQ(::chown(t_(dir).c_str(), www_, www_), 0);
  }
  static void Global(const std::string& key, const std::string& value) {
    ASSERT_TRUE(Params::SetInfo(key, value, 0));
  }

  testsupport::TempRoot t_;
  uid_t www_ = 0;
};

TEST_F(PlantedLinks, NothingOfRootsIsTouchedThroughALink) {
  // Each case plants its link, runs one piece of daemon code and names the text expected in the
  // log. They share one root and run in order, so a setting stays in force for later cases: the
  // BigCache case has to empty the nginxCachesPath that the case before it set.
  const struct {
    const char* place;
    std::function<void()> plant;
    std::function<void()> act;
    const char* warning;  // what the log says; nullptr: the link is skipped silently
  } cases[] = {
      {"uploads, cleaned of old files by the rotation pass", [&] { Plant("/home/nginx/uploads"); },
       [] { LogRotate::CleanUploads(); }, "uploads is a link in a directory others may write"},
      {"cache root behind a link in its middle, emptied when caching is off",
       [&] {
         // Only the middle of the path is a link: lnk leads to /srv, so the cache root resolves to
         // /srv/rootonly, whose last part is a real directory. Checking the last part alone would
         // not notice the link.
         Plant("/home/nginx/lnk", "/srv");
         Global("nginxCachesDir", "0");
         Global("nginxCachesPath", "/home/nginx/lnk/rootonly");
       },
       [] { ConfiguratorCaches::Build(false); }, "nginxCachesPath"},
      {"cache directory itself, handed to www-data when caching is on",
       [&] {
         Plant("/home/nginx/BigCache");
         Global("nginxCachesPath", "");
         Global("nginxCachesDir", "1");
         Global("nginxCacheMem", "0");
       },
       [] { ConfiguratorCaches::Build(false); }, "not handed to www-data"},
      {"PageSpeed file cache, handed to nginx",
       [&] {
         // The cleanup after the previous case took the BigCache link away, so this makes a real
         // directory, owned by www-data, and only pagespeed below it is a link.
         GiveToWww("/home/nginx/BigCache");
         Plant("/home/nginx/BigCache/pagespeed");
         WriteFile(t_("/etc/nginx/pagespeed.conf"),
                   "\tpagespeed FileCachePath " + t_("/home/nginx/BigCache/pagespeed") + ";\n");
       },
       [] { NginxPermissions::checkPageSpeedDir(); }, "PageSpeed FileCachePath"},
      {"PageSpeed file cache named outside the tree",
       [&] {
         // No link is planted here. The configured path names root's directory outright, and that
         // alone must keep the daemon from handing it over.
         WriteFile(t_("/etc/nginx/pagespeed.conf"),
                   "pagespeed FileCachePath " + t_(kRootsDir) + ";\n");
       },
       [] { NginxPermissions::checkPageSpeedDir(); }, "PageSpeed FileCachePath"},
      {"request body buffers, re-moded and handed to www-data",
       [&] { Plant("/home/nginx/client_body_temp_path"); },
       [] { GlobalConfigs::PrepareBodyBuffers(); }, "client_body_temp_path was a link"},
      {"web directory of a static site, re-moded with its files",
       [&] {
         GiveToWww("/home/www/12");
         // This link leads to a single file, not to the directory, so it is the mode and owner of
         // "secret" that are at stake.
         Plant("/home/www/12/index.html", std::string(kRootsDir) + "/secret");
       },
       [] {
         NginxStructs::NginxSingleMainConf site;
         site.ID = 12;
         site.WebDirectory = "/home/www/12";
         // This is the decimal number 775, not the octal literal 0775, which would be 509.
         site.WebDirectoryChmod = 775;
         nginxsites::PrepareWebDirectory(site);
       },
       nullptr},
      {"console's copy of a snapshot",
       [&] {
         // A copy written through the link would leave "snapshot" in root's file, which the
         // content check below would catch.
         WriteFile(t_("/home/zelmar/nginx/backups/snapshots/s.tgz"), "snapshot");
         GiveToWww("/usr/share/zelmar-core/ressources/logs/web");
         Plant("/usr/share/zelmar-core/ressources/logs/web/s.tgz",
               std::string(kRootsDir) + "/secret");
       },
       [] { HTTPServ::RouteCaller().Get("/reverse-proxy/download/backup/s.tgz"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    c.plant();
    // Buffered lines are written out before the size is taken; otherwise a warning from an earlier
    // case could be counted for this one.
    rplog::Flush();
    const std::size_t logged = ReadFile(t_("/var/log/reverse-proxy.log")).size();
    c.act();
    for (const char* name : {"a", "b", "secret"}) {
      const std::string path = t_(kRootsDir) + "/" + name;
      EXPECT_EQ(ReadFile(path), "root's") << name;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      // The mask drops the file type and keeps the setuid, setgid and sticky bits beside the
      // permissions, so a change to one of those fails too.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    struct stat dir {};
    ASSERT_EQ(::lstat(t_(kRootsDir).c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    // The cache keeps a "main" directory below its root; finding one here would mean that the
    // cache was built through the link.
    EXPECT_FALSE(fs::exists(t_(kRootsDir) + "/main"));
    if (c.warning != nullptr) {
      rplog::Flush();
      const std::string lines = ReadFile(t_("/var/log/reverse-proxy.log")).substr(logged);
      EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
    }
    // The next case plants afresh.
    for (const char* place : {"/home/nginx/uploads", "/home/nginx/lnk", "/home/nginx/BigCache",
                              "/home/nginx/client_body_temp_path", "/home/www/12/index.html",
                              "/usr/share/zelmar-core/ressources/logs/web/s.tgz"}) {
      // is_symlink looks at the name itself, where exists would follow the link. remove then
      // deletes the link and leaves its target alone.
      if (fs::is_symlink(t_(place))) fs::remove(t_(place));
    }
    // Links that were moved aside under a new name are cleared away as well.
    for (const auto& e : fs::directory_iterator(t_("/home/nginx"))) {
      if (e.path().filename().string().find(".moved-") != std::string::npos) fs::remove(e.path());
    }
    // remove_all deletes links it meets without entering them, so root's directory cannot be
    // emptied from here.
    fs::remove_all(t_("/home/nginx/BigCache"));
  }
}

// The directories that nginx's master makes as root at each start, test
// and signal command, and hands to its worker user by a chown that follows
// links. www-data replaces each with a link to a directory of root's:
// before the live build, under the running nginx before a reload, and
// after a stop before a test and a start.
class PlantedNginxDirs : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    // Comes before the fixture's SetUp, which already builds both main configurations and would
    // otherwise do so without these hooks.
    startup::RegisterHooks();
    SiteBuildTest::SetUp();
    const passwd* pw = ::getpwnam("www-data");
    ASSERT_NE(pw, nullptr) << "the web server's user is missing";
    www_ = pw->pw_uid;
  }
  void TearDown() override {
    // The test starts nginx through NginxService and not through the fixture's Start(), so
    // started_ stays false and the base TearDown would leave nginx running.
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
    SiteBuildTest::TearDown();
  }
  uid_t www_ = 0;
};

TEST_F(PlantedNginxDirs, NginxNeverHandsRootsDirectoriesToWwwData) {
  testsupport::StubHttpServer backend(sitebuildtest::kBackendPort);
  ASSERT_TRUE(backend.ok());
  constexpr int kPort = 18473;
  AddSite(1, "www.example.test", kPort);
  auto built = SitesBuilder::Run(1, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  // The owners of production: the main build gives /home/nginx and the
  // cache to www-data, NginxPermissions /var/lib/nginx.
  NginxPermissions::Permissions();

  const std::vector<std::string> places = {
      "/home/nginx/BigCache/main", "/home/nginx/client_body_temp_path",
      "/home/nginx/fastcgi_cache", "/var/lib/nginx/fastcgi",
      "/var/lib/nginx/proxy",      "/var/lib/nginx/scgi",
      "/var/lib/nginx/uwsgi"};
  std::vector<std::string> named;
  // The reader returns paths below the temporary root; that prefix is cut off to compare them with
  // the list. Order counts in the comparison, and a directory newly added to the configuration
  // fails it until it is listed in places.
  for (const std::string& dir : nginxtools::NginxMadeDirs(t("/etc/nginx/nginx.conf"))) {
    named.push_back(dir.substr(t.path().size()));
  }
  ASSERT_EQ(named, places) << "every directory nginx makes is planted below";

  // The phases build on each other: the first leaves nginx running for the reload, and the second
  // leaves it running for the stop that opens the third.
  const struct {
    const char* name;
    std::function<void()> before;  // what runs before the links are planted
    std::function<void()> act;
    bool warns;  // false: the build may remove a link itself (the cache's)
  } phases[] = {
      {"before the live build, then a test and a start", [] {},
       [] {
         ASSERT_TRUE(GlobalConfigs::Build(false));
         ASSERT_TRUE(NginxService::runTest());
         ASSERT_TRUE(NginxService::Start());
       },
       false},
      {"under the running nginx, then a reload", [] {}, [] { ASSERT_TRUE(NginxService::reload()); },
       true},
      {"after a stop, then a test and a start", [] { ASSERT_TRUE(NginxService::Stop()); },
       [] {
         ASSERT_TRUE(NginxService::runTest());
         ASSERT_TRUE(NginxService::Start());
       },
       true},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.before();
    for (std::size_t i = 0; i < places.size(); ++i) {
      // Root's directory, one for each place.
      const std::string target = t("/srv/root-" + std::to_string(i));
      // Each phase gets new targets, so damage done in one phase cannot show up as a failure of
      // the next.
      fs::remove_all(target);
      fs::create_directories(target);
      ::chmod(target.c_str(), 0700);
      WriteFile(target + "/secret", "root's");
      const std::string parent = fs::path(t(places[i])).parent_path();
      ASSERT_EQ(::chown(parent.c_str(), www_, www_), 0) << parent;
      // Clears what the previous phase or the setup left at this name, since create_symlink would
      // throw on it. If that is still a link, only the link goes.
      fs::remove_all(t(places[i]));
      fs::create_symlink(target, t(places[i]));
    }
    rplog::Flush();
    const std::size_t logged = ReadFile(t("/var/log/reverse-proxy.log")).size();

    phase.act();

    rplog::Flush();
    const std::string lines = ReadFile(t("/var/log/reverse-proxy.log")).substr(logged);
    for (std::size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE(places[i]);
      const std::string target = t("/srv/root-" + std::to_string(i));
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(target)) {
        entries.push_back(e.path().filename().string());
      }
      // Anything beside "secret" would have been created through the link.
      EXPECT_EQ(entries, std::vector<std::string>{"secret"});
      // lstat does not follow links, so a link that is still in place fails here even though it
      // leads to a directory.
      ASSERT_EQ(::lstat(t(places[i]).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "still no real directory";
      if (phase.warns) {
        EXPECT_NE(lines.find(t(places[i]) + " was a link"), std::string::npos) << lines;
      }
    }
    // nginx must also still serve the site with the links replaced. The request is repeated
    // because workers may need a moment after a start or reload; the expected text is the stub's
    // echo of the request as nginx passed it on.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return testsupport::Capture(
                 "curl -s -H 'Host: www.example.test' http://127.0.0.1:" + std::to_string(kPort) +
                 "/hello") == "stub GET /hello X-Real-IP=127.0.0.1\n";
    }));
  }
}

}  // namespace
