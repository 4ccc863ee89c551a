// The per-site map files of two sites, with a server that reads every
// variable they define, under the staging main configuration: the real
// nginx must accept them all together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/nginxsites/sidefiles.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/sections.h"
#include "support/support.h"

namespace {

using NginxStructs::ExcludeCacheRules;
using NginxStructs::NginxSingleMainConf;

// Everything is built under one temporary root: table rows first, then the staging tree, then each
// site's map files and a server block that reads them, and last a single configuration test over
// the whole.
TEST(MapsNginx, MapFilesPassNginxTest) {
  nginxtest::NginxRoot t;
  ASSERT_TRUE(rplog::Setup(false));
  std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
  {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE ngx_stream_access_module (ID INTEGER PRIMARY KEY AUTOINCREMENT, zorder "
        "INTEGER, serviceid INTEGER, allow INTEGER, item text)"));
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
        "(1,5,1,'10.1.2.3'),(2,5,0,'10.0.0.0/8'),(3,5,0,'2001:db8::/32'),(4,5,0,'bad;'),"
        "(1,6,0,'*'),(2,6,1,'127.0.0.1')"));
  }

  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string base = t("/etc/nginx-temp/builder");
  std::filesystem::create_directories(t("/home/nginx/vitrification/5/shop.example/html"));

  std::string servers;
  // Both sites load into the same nginx, so file and variable names carry the id, as in $docroot5
  // and $docroot6.
  for (std::int64_t id : {5, 6}) {
    NginxSingleMainConf s;
    s.ID = id;
    s.BasePath = base;
    s.LBMethod = 3;
    s.VitrificationEnabled = 1;
    s.Hosts = id == 5 ? "shop.example||default" : "blog.example";
    auto rule = [](std::string p, int regex) {
      ExcludeCacheRules r;
      r.Pattern = std::move(p);
      r.Regex = regex;
      r.Enabled = 1;
      return r;
    };
    // The last three are plain strings that nginx's map syntax could misread: a blank and a quote,
    // the keyword default, and a leading ~ that marks a regex.
    s.ExcludeCaches =
        std::vector<ExcludeCacheRules>{rule("^/api/", 1), rule("\\.php$", 1), rule("/a b\"c", 0),
                                       rule("default", 0), rule("~tilde", 0)};
    const std::string access = testsupport::Written(s.BasePath, ConfiguratorMaps::StreamAccess(s));
    ASSERT_NE(access, "") << id;
    nginxsites::WriteSideFiles(
        s.BasePath, {ConfiguratorMaps::CookieBackend(s), ConfiguratorMaps::LocalDomains(s)});
    ConfiguratorMaps::ByPassCache(s);
    for (const char* f : {"http_access", "CookieBackend", "Vitrification", "ByPassCache"}) {
      EXPECT_TRUE(
          std::filesystem::exists(base + "/maps.d/" + f + "." + std::to_string(id) + ".map"))
          << f << " " << id;
    }
    // nginx refuses a configuration that uses an undefined variable, so naming each one here makes
    // the test fail if a map does not define it. Site 5 listens on 18005, site 6 on 18006.
    servers += "server {\n\tlisten 127.0.0.1:" + std::to_string(18000 + id) + ";\n" + access +
               "\n\tlocation / {\n\t\treturn 200 \"$cookie_exists" + std::to_string(id) +
               " $docroot" + std::to_string(id) + " $known_host" + std::to_string(id) +
               " $bypass_cache" + std::to_string(id) + " $block_ip_flag\";\n\t}\n}\n";
  }
  testsupport::WriteFile(base + "/reverse.d/maps-test.conf", servers);
  // The servers' access checks are Lua: as the site writer does for such a
  // site, Lua is loaded into the tree built without it.
  ASSERT_TRUE(GlobalConfigs::LoadLua(true));

  // nginx reports the result of -t on stderr, hence 2>&1.
  const std::string out =
      testsupport::Capture("nginx -e " + t("/var/log/nginx/startup.log") + " -c " + base +
                           "/nginx.conf -g 'pid " + t("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos) << out;
  dbpool::CloseAll();
}

}  // namespace
