// Directory locations inside a real nginx: a site with every kind of
// directory, loaded from nginx.db, passes the test of the staging main
// configuration; and a running nginx answers as the directories say
// (allow list, redirect, alias, the directory's own backend pool).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/exec.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Locations/Locations.h"
#include "sites/nginxsites/directories.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// In nginx an empty proxy_set_header value drops the header, so neither the client's Connection
// nor its Accept-Encoding reaches a backend. The text goes into the site record as Proxy_d_intro.
constexpr const char* kIntro =
    "\n# intro\t-------- -------- Start\n\tproxy_set_header Connection \"\";\n"
    "\tproxy_set_header X-Real-IP $remote_addr;\n\tproxy_set_header Accept-Encoding \"\";\n"
    "# intro\t-------- -------- END\n";

std::string Get(int port, const std::string& path, const std::string& host) {
  return testsupport::HttpGet(port, path, host);
}

// The form the tests store in the options and replace columns. A directory without options gets an
// empty string instead, not an encoded empty map.
std::string B64(futils::PhpValue::Map m) { return futils::SerializeB64Encode(m); }

class DirectoriesNginx : public ::testing::Test {
 protected:
  // The SQLITE directory has to exist before FixTables, and the tables before a test inserts its
  // first row through db_.
  void SetUp() override {
    fs::create_directories(t_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    db_ = *db;
  }
  // The handle goes back before CloseAll closes the pools. gtest runs this before the fixture's
  // members are destroyed, so t_ still exists at this point.
  void TearDown() override {
    db_.reset();
    dbpool::CloseAll();
  }

  // Adds an enabled directory to site 3 and returns its ID. `rules` fills the replace column;
  // enabled, bcacheimages and wafwhite are fixed at 1.
  std::int64_t Dir(const std::string& path, std::int64_t deny, const std::string& options,
                   std::int64_t cachetime = 0, const std::string& rules = "") {
    EXPECT_TRUE(
        db_->Exec("INSERT INTO ngx_directories (serviceid,directory,deny,enabled,options,cachetime,"
                  "bcacheimages,replace,wafwhite) VALUES (3,?,?,1,?,?,1,?,1)",
                  path, deny, options, cachetime, rules));
    // The highest ID is the row just inserted, because the test adds rows one at a time and
    // nothing else writes to this table meanwhile.
    auto st = db_->Prepare("SELECT max(ID) FROM ngx_directories");
    EXPECT_TRUE(st && *st->Step());
    return st->Int64(0);
  }
  void Item(std::int64_t dir, const std::string& item) {
    EXPECT_TRUE(db_->Exec(
        "INSERT INTO ngx_subdir_items (directoryid,serviceid,item) VALUES (?,3,?)", dir, item));
  }
  // `root` is the path prefix on the backend: with "app", a request for /api/x arrives there as
  // /app//x.
  void Backend(std::int64_t dir, std::int64_t port, const std::string& root) {
    EXPECT_TRUE(db_->Exec(
        "INSERT INTO directories_backends (directory_id,serviceid,hostname,port,root) VALUES "
        "(?,3,'127.0.0.1',?,?)",
        dir, port, root));
  }

  // The site record as the build pipeline hands it to the site writer.
  NginxStructs::NginxSingleMainConf Site(const std::string& base) {
    // The ID must be the serviceid that Dir, Item and Backend write, which is 3, or the rows would
    // belong to another site.
    NginxStructs::NginxSingleMainConf r;
    r.ID = 3;
    r.Type = 2;
    r.BasePath = base;
    r.NginxCachesDir = 1;
    r.ModuleHTTPSub = true;
    // Follows the machine: without the module file the site is built with ModSecurity off, so the
    // tests do not depend on that module being installed.
    r.EnableModSecurity =
        fs::exists(std::string(nginxtools::kModulesDir) + "/ngx_http_modsecurity_module.so");
    r.Proxy_d_intro = kIntro;
    // Reads the rows as they stand now, so every directory must be inserted before Site is called.
    return nginxsites::GetDirectories(*db_, r);
  }

  // One directory of each kind, with backends on `backend_port`.
  void Directories(int backend_port) {
    // Denied except for the items below, with its own backend, a cachetime and a replace rule. The
    // quote in "it's" and the backslash in "a\b" make the rule's text go through quoting. The ID
    // is kept because the upstream's name and a header sent to the backend depend on it.
    api_ = Dir("api", 1, B64({{"HostHeader", "Back.Example"}}), 10,
               B64({{"1", futils::PhpValue::Map{{"enable", "1"},
                                                {"pattern", "it's"},
                                                {"replace", "a\\b"},
                                                {"description", "q"}}}}));
    Item(api_, "127.0.0.0/8");
    Item(api_, "bad;item");
    Backend(api_, backend_port, "app");
    const std::int64_t closed = Dir("/closed", 1, "");
    Item(closed, "10.0.0.0/8");
    Dir("/go", 0, B64({{"REDIRECT_HTTP", "https://n.example/*"}}));
    // A file system path instead of a URL makes the directory an alias.
    Dir("/files", 0, B64({{"REDIRECT_HTTP", t_("/srv/files")}}));
    Dir("/login.php", 0, "");
    Dir("~* \\.(gif|png)$", 0, "");
    // The space and braces are only valid in a location when quoted. The "$" in the target makes
    // the redirect be left out, yet the location itself is still written.
    Dir("/odd name{1}", 0, B64({{"REDIRECT_HTTP", "https://x/$host"}}));
  }

  // Runs nginx on a whole configuration, written to `base`/nginx.conf, whose
  // http block holds the main cache zone and `http`; false when nginx did not
  // start. StopServing ends it.
  bool Serve(const std::string& base, const std::string& http) {
    const std::string conf =
        t_.Conf("  proxy_cache_path " + t_("/var/lib/nginx/cache") + " keys_zone=maincache:1m;\n" +
                ConfiguratorCaches::PrivateCacheMaps() + http);
    WriteFile(base + "/nginx.conf", conf);
    futils::RunSpec spec;
    // -e moves the error log nginx opens before it has read the configuration, and -g puts the pid
    // file where StopServing looks for it.
    spec.argv = {"/usr/sbin/nginx",
                 "-c",
                 base + "/nginx.conf",
                 "-e",
                 t_("/var/log/nginx/error.log"),
                 "-g",
                 "pid " + t_("/run/nginx.pid") + ";"};
    spec.timeout = std::chrono::seconds(30);
    // Counts on nginx going into the background: the started command ends with its status while
    // the server keeps running.
    const auto started = futils::RunProcess(spec);
    // An ASSERT would need a function returning void, so the result is returned and the callers
    // assert on it.
    EXPECT_TRUE(started.ok()) << started.output << "\n" << conf;
    return started.ok();
  }
  void StopServing() {
    const std::int64_t pid = futils::StrToInt64(ReadFile(t_("/run/nginx.pid")));
    // kill() with 0 would signal the test's own process group and with -1 every process it may
    // reach, so an unusable pid file must not get this far. SIGQUIT asks for a graceful stop that
    // nothing here waits for; the two serving tests listen on different ports.
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
  }

  // Declared first, so destroyed last: the root outlives the database handle.
  nginxtest::NginxRoot t_;
  dbpool::HandlePtr db_;
  std::int64_t api_ = 0;
};

TEST_F(DirectoriesNginx, SiteWithEveryKindOfDirectoryPassesTheStagingTest) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string base = t_("/etc/nginx-temp/builder");
  Directories(18482);
  const auto site = Site(base);
  ASSERT_TRUE(site.Directories);
  ASSERT_EQ(site.Directories->size(), 7u);
  const std::string locations = Locations::Build(site);
  WriteFile(base + "/root-directives/3.conf", "\tproxy_pass http://backends3;");
  // The directory's upstream has to carry the name SubBackendsName gives, as that is the pool its
  // location refers to. backends3 serves both the server's own location and
  // root-directives/3.conf.
  WriteFile(base + "/reverse.d/0-3.conf",
            "upstream backends3 { server 127.0.0.1:18482; }\n"
            "upstream " +
                Locations::SubBackendsName(3, api_) +
                " { server 127.0.0.1:18482; }\n"
                "server {\n\tlisten 127.0.0.1:18481;\n\tserver_name site3.example;\n"
                "\tlocation / { proxy_pass http://backends3; }\n" +
                locations + "\n}\n");
  ASSERT_TRUE(GlobalConfigs::LoadModules(true, GlobalConfigs::TreeModules(base)));
  const auto checked = nginxtools::CheckConfig(base + "/nginx.conf");
  EXPECT_TRUE(checked) << checked.error().text() << "\n" << locations;
  EXPECT_NE(locations.find("\tlocation \"/odd name{1}\" {"), std::string::npos) << locations;
  // Refused values leave a note in the generated text instead of failing the build, which is why
  // the configuration still passes with both of them in the database.
  EXPECT_NE(locations.find(" redirect left out: value holds \"$\""), std::string::npos);
  EXPECT_NE(locations.find(" allow item left out: "), std::string::npos);
}

TEST_F(DirectoriesNginx, RunningNginxAnswersAsTheDirectoriesSay) {
  Directories(18482);
  fs::create_directories(t_("/srv/files"));
  WriteFile(t_("/srv/files/a.txt"), "from alias\n");
  const std::string base = t_("/etc/nginx");
  const auto site = Site(base);
  // A "return" would answer before the access phase: the site's file proxies.
  WriteFile(base + "/root-directives/3.conf", "\tproxy_pass http://127.0.0.1:18482;");
  // The server on 18482 plays the backend and echoes the URI, Host and directory header it
  // received, so an answer shows what nginx sent on. "root" would mean that no directory matched.
  ASSERT_TRUE(Serve(
      base,
      "  upstream " + Locations::SubBackendsName(3, api_) +
          " { server 127.0.0.1:18482; }\n"
          "  server {\n    listen 127.0.0.1:18482;\n"
          "    location / { return 200 \"backend $request_uri $http_host $http_x_zelmardir\"; }\n"
          "  }\n"
          "  server {\n    listen 127.0.0.1:18481;\n    server_name site3.example;\n"
          "    location / { return 200 \"root\"; }\n" +
          Locations::Build(site) + "\n  }\n"));

  auto get = [](const std::string& path) { return Get(18481, path, "site3.example"); };
  const std::string api = get("/api/x");
  // Three things at once: the backend's root before the rest of the path, HostHeader
  // "Back.Example" in lower case, and the directory's ID in its header.
  EXPECT_NE(api.find(fmt::format("backend /app//x back.example {}", api_)), std::string::npos)
      << api;
  EXPECT_NE(api.find("X-Cache-Status"), std::string::npos) << api;
  const std::string closed = get("/closed/");
  EXPECT_NE(closed.find(" 403 "), std::string::npos) << "only 10.0.0.0/8 may enter: " << closed;
  const std::string go = get("/go/page");
  EXPECT_NE(go.find(" 302 "), std::string::npos) << go;
  EXPECT_NE(go.find("Location: https://n.example//go/page"), std::string::npos) << go;
  EXPECT_NE(get("/files/a.txt").find("from alias"), std::string::npos);
  EXPECT_NE(get("/login.php").find("backend /login.php"), std::string::npos)
      << "served through the site's own file";
  StopServing();
}

// A directory's own cache keeps answers that set a cookie, and POST
// answers, for the client that asked: the backend's answers carry the id of
// the request that made them, so a replayed answer shows its id again.
TEST_F(DirectoriesNginx, CachedDirectoryNeverReplaysCookiesOrPosts) {
  Dir("/shop", 0, "", 10);
  const std::string base = t_("/etc/nginx");
  const auto site = Site(base);
  WriteFile(base + "/root-directives/3.conf", "\tproxy_pass http://127.0.0.1:18483;");
  ASSERT_TRUE(Serve(base,
                    "  server {\n    listen 127.0.0.1:18483;\n"
                    "    location /shop/login { add_header Set-Cookie \"session=$request_id\"; "
                    "return 200 \"login $request_id\"; }\n"
                    "    location / { return 200 \"$request_method $request_id\"; }\n  }\n"
                    "  server {\n    listen 127.0.0.1:18484;\n    server_name site3.example;\n"
                    "    location / { return 200 \"root\"; }\n" +
                        Locations::Build(site) + "\n  }\n"));

  const std::string curl =
      "curl -s --max-time 30 -H 'Host: site3.example' http://127.0.0.1:18484/shop/";
  // `cached` says whether two equal requests must get the same answer. The order matters: the GET
  // has already put /shop/page in the cache when the POST asks for the same URL, so a POST wrongly
  // served from there would repeat the GET's id and fail.
  const struct {
    const char* name;
    std::string request;
    bool cached;
  } cases[] = {
      {"plain GET", curl + "page", true},
      {"answer with a cookie", curl + "login", false},
      {"POST", curl + "page -X POST -d a=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = testsupport::Capture(c.request);
    const std::string second = testsupport::Capture(c.request);
    // Two failed requests would both give an empty string and pass for a cached answer.
    ASSERT_FALSE(first.empty());
    // $request_id differs for each request the backend handles, so equal texts mean the second
    // answer came from the cache.
    EXPECT_EQ(first == second, c.cached) << first << "\n---\n" << second;
  }
  StopServing();
}

}  // namespace
