// Links planted by the web server's user in the trees the daemon hands it
// (/home/nginx and what lies below, the web directories, the console's
// copies): whatever the daemon removes, re-owns or re-modes there as root,
// it never does so through the link, and it says so in its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "control/nginxtools/NginxPermissions/NginxPermissions.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/routecaller_test.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "logs/LogRotate/LogRotate.h"
#include "mainconf/GlobalConfigs/bodybuffers.h"
#include "mainconf/nginxsites/staticweb.h"
#include "sites/Params/Params.h"
#include "sites/nginxsites/tables.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kRootsDir = "/srv/rootonly";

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
         GiveToWww("/home/nginx/BigCache");
         Plant("/home/nginx/BigCache/pagespeed");
         WriteFile(t_("/etc/nginx/pagespeed.conf"),
                   "\tpagespeed FileCachePath " + t_("/home/nginx/BigCache/pagespeed") + ";\n");
       },
       [] { NginxPermissions::checkPageSpeedDir(); }, "PageSpeed FileCachePath"},
      {"PageSpeed file cache named outside the tree",
       [&] {
         WriteFile(t_("/etc/nginx/pagespeed.conf"),
                   "pagespeed FileCachePath " + t_(kRootsDir) + ";\n");
       },
       [] { NginxPermissions::checkPageSpeedDir(); }, "PageSpeed FileCachePath"},
      {"request body buffers, re-moded and handed to www-data",
       [&] { Plant("/home/nginx/client_body_temp_path"); },
       [] { GlobalConfigs::PrepareBodyBuffers(); }, "client_body_temp_path: not followed"},
      {"web directory of a static site, re-moded with its files",
       [&] {
         GiveToWww("/home/www/12");
         Plant("/home/www/12/index.html", std::string(kRootsDir) + "/secret");
       },
       [] {
         NginxStructs::NginxSingleMainConf site;
         site.ID = 12;
         site.WebDirectory = "/home/www/12";
         site.WebDirectoryChmod = 775;
         nginxsites::PrepareWebDirectory(site);
       },
       nullptr},
      {"console's copy of a snapshot",
       [&] {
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
    rplog::Flush();
    const std::size_t logged = ReadFile(t_("/var/log/reverse-proxy.log")).size();
    c.act();
    for (const char* name : {"a", "b", "secret"}) {
      const std::string path = t_(kRootsDir) + "/" + name;
      EXPECT_EQ(ReadFile(path), "root's") << name;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    struct stat dir {};
    ASSERT_EQ(::lstat(t_(kRootsDir).c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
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
      if (fs::is_symlink(t_(place))) fs::remove(t_(place));
    }
    fs::remove_all(t_("/home/nginx/BigCache"));
  }
}

}  // namespace
