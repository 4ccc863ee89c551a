// Proxy caches served by a running nginx: the expert cache's key script in a
// plain server, sites built through the whole pipeline with the main cache
// on disk or the expert cache on, and the memory cache on a tmpfs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/gentext.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/zelmarsys/zelmarsys.h"
#include "daemon/startup/startup.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "integration/sitebuild.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The site's key and bypass flag as a server of its own shows them: the
// key script needs nothing but the site's map file in the http block.
TEST(ExpertCacheKeyNginx, NormalisesTheKeyAndSetsTheBypass) {
  nginxtest::NginxRoot t;
  ASSERT_TRUE(rplog::Setup(false));
  NginxStructs::NginxSingleMainConf site;
  site.ID = 5;
  site.AdvancedCaching = 1;
  site.Hosts = "a.test";
  site.BasePath = t("/etc/nginx");
  site.AdvancedCacheParams.WorkDir = "/home/nginx/caches/site5";
  site.AdvancedCacheParams.MaxSizeGigabytes = 1;
  site.AdvancedCacheParams.InactiveHour = 2;
  site.AdvancedCacheParams.TTLCache = 3600;
  const std::string server = ConfiguratorCaches::PerSiteExpertCache(site);
  const std::string ttl = ConfiguratorCaches::buildForceTTLLua(site);
  t.WriteConf("/nginx.conf", "include " + t("/etc/nginx/maps.d/expert-cache.5.map") +
                                 ";\nserver {\n\tlisten 127.0.0.1:18905;\n" + server +
                                 "\n\tlocation /ttl {\n\t\theader_filter_by_lua_file " + ttl +
                                 ";\n\t\treturn 200 \"t\";\n\t}\n\tlocation / {\n\t\treturn 200 "
                                 "\"$forced_cache_key5|$forced_cache_bypass5\";\n\t}\n}\n");
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx + " 2>&1");
  ASSERT_EQ(started, "") << started;

  struct Case {
    const char* method;
    const char* host;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "a.test", "/x?b=2&a=1&utm_source=x", "pgcache:v3:http://a.test/x?a=1&b=2|0"},
      {"GET", "a.test", "/style.CSS?b=2&a=1", "pgcache:v3:http://a.test/style.CSS|0"},
      {"GET", "a.test", "/y?x", "pgcache:v3:http://a.test/y?x|0"},
      {"GET", "a.test", "/z?zz=1&d=4&yy=2&c=3&b=2&xx=3&a=1",
       "pgcache:v3:http://a.test/z?a=1&b=2&c=3&d=4&xx=3&yy=2&zz=1|0"},
      {"GET", "a.test", "/r?b=2&b=1&a&TS=9", "pgcache:v3:http://a.test/r?a&b=1&b=2|0"},
      {"GET", "a.test", "/s%20p?q=a%20b", "pgcache:v3:http://a.test/s p?q=a%20b|0"},
      {"GET", "a.test", "/x?purge=1", "|1"},
      {"GET", "a.test", "/x?purge=2", "pgcache:v3:http://a.test/x?purge=2|0"},
      {"GET", "a.test", "/admin/users", "|1"},
      {"GET", "a.test", "/files/disk.ISO", "|1"},
      {"GET", "other.test", "/x?a=1", "pgcache:v3:http://other.test/x?a=1|0"},
      {"POST", "a.test", "/x?a=1", "|1"},
      {"POST", "a.test", "/a%0Ab", "|1"},
  };
  for (const auto& c : cases) {
    const std::string got = Capture("curl -s -X " + std::string(c.method) + " -H 'Host: " + c.host +
                                    "' 'http://127.0.0.1:18905" + c.target + "'");
    EXPECT_EQ(got, c.want) << c.method << " " << c.host << c.target;
  }
  Capture("curl -s -I -H 'Host: a.test' http://127.0.0.1:18905/head");

  // Forced TTLs only for the site's own host names.
  const std::string own =
      Capture("curl -s -D - -o /dev/null -H 'Host: a.test' http://127.0.0.1:18905/ttl");
  const std::string other =
      Capture("curl -s -D - -o /dev/null -H 'Host: other.test' http://127.0.0.1:18905/ttl");
  Capture(nginx + " -s quit 2>&1");
  EXPECT_TRUE(Has(own, "X-Accel-Expires: 3600\r\n")) << own;
  EXPECT_TRUE(Has(own, "Cache-Control: public, max-age=3600\r\n")) << own;
  EXPECT_FALSE(Has(other, "X-Accel-Expires")) << other;

  const std::string log = ReadFile(t("/var/log/nginx/error.log"));
  EXPECT_TRUE(Has(log, "START Cache -> 339")) << log;
  EXPECT_TRUE(Has(log, "SKIP Cache (PROTO) POST /x")) << log;
  EXPECT_FALSE(Has(log, "(PROTO) HEAD")) << log;
  EXPECT_TRUE(Has(log, "SKIP Cache (PURGE) /x")) << log;
  EXPECT_TRUE(Has(log, "SKIP Cache /admin/users")) << log;
  // A request value never breaks the log line.
  EXPECT_TRUE(Has(log, "SKIP Cache (PROTO) POST /a\\x0ab")) << log;
}

// Sites built through the pipeline, with the daemon's own hooks.
class CachesSiteTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    startup::RegisterHooks();
    SiteBuildTest::SetUp();
  }
  // The backend of the sites: a server on sitebuildtest::kBackendPort with
  // these locations.
  void WriteBackend(const std::string& locations) {
    testsupport::WriteFile(
        t("/etc/nginx/reverse.d/zz-backend.conf"),
        "server {\n\tlisten 127.0.0.1:" + std::to_string(sitebuildtest::kBackendPort) + ";\n" +
            locations + "}\n");
  }
  // `path` may hold a query: it goes in single quotes.
  static std::string Curl(const std::string& host, int port, const std::string& path,
                          const std::string& options = "") {
    return Capture("curl -s --max-time 60 -H 'Host: " + host + "' " + options +
                   " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  }
};

// The main configuration builds write PageSpeed's global files into their
// own tree; the file that carries the appliance's signing key is kept from
// other users, and the key stays out of the daemon log.
TEST_F(CachesSiteTest, MainBuildsWritePagespeedFiles) {
  const std::string key = sockets::GET_INFO_STR("PageSpeedUrlSigningKey");
  ASSERT_EQ(key.size(), 64u) << key;
  for (const char* base : {"/etc/nginx", "/etc/nginx-temp/builder"}) {
    const std::string conf = t(base) + "/pagespeed.conf";
    const std::string text = ReadFile(conf);
    EXPECT_TRUE(Has(text, "\tpagespeed UrlSigningKey \"" + key + "\";\n")) << base;
    EXPECT_TRUE(text.ends_with("\tinclude " + t(base) + "/pagespeed_libraries.conf;\n\n")) << text;
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0) << conf;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << conf;
    EXPECT_TRUE(ReadFile(t(base) + "/pagespeed_libraries.conf").starts_with("pagespeed Library "))
        << base;
  }
  rplog::Flush();
  EXPECT_FALSE(Has(ReadFile(t("/var/log/reverse-proxy.log")), key));
}

// The answers of the backend carry the id of the request that made them,
// so an answer served from the cache shows as a repeated id.
TEST_F(CachesSiteTest, MainCacheOnDiskKeepsCookiesAndPostsOutOfTheCache) {
  ASSERT_TRUE(Params::SetInfo("nginxCachesDir", "1", 0));
  ASSERT_TRUE(GlobalConfigs::Build(false));
  EXPECT_TRUE(Has(ReadFile(t("/etc/nginx/caches.conf")), "keys_zone=maincache:218m"));
  AddSite(7, "cache.test", 8087);
  Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (7,'cache_images','1')");
  auto built = SitesBuilder::Run(7, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  const std::string conf = ReadFile(t("/etc/nginx/reverse.d/0-7.conf"));
  ASSERT_TRUE(Has(conf, "\tproxy_cache maincache;")) << conf;
  WriteBackend(
      "\tlocation /cookie {\n\t\tadd_header Set-Cookie \"session=$request_id\";\n"
      "\t\treturn 200 \"cookie $request_id\";\n\t}\n"
      "\tlocation / {\n\t\treturn 200 \"$request_method $request_id\";\n\t}\n");
  Start();

  const std::string plain1 = Curl("cache.test", 8087, "/plain");
  const std::string plain2 = Curl("cache.test", 8087, "/plain");
  EXPECT_TRUE(plain1.starts_with("GET ")) << plain1;
  EXPECT_EQ(plain1, plain2);  // the cache works

  const std::string first = Curl("cache.test", 8087, "/cookie", "-D -");
  const std::string second = Curl("cache.test", 8087, "/cookie", "-D -");
  const std::string id = first.substr(first.rfind("cookie ") + 7);
  ASSERT_EQ(id.size(), 32u) << first;
  EXPECT_TRUE(Has(first, "Set-Cookie: session=" + id)) << first;
  EXPECT_FALSE(Has(second, id)) << "second client got the first one's answer:\n" << second;
  EXPECT_TRUE(Has(second, "Set-Cookie: session=")) << second;

  const std::string post1 = Curl("cache.test", 8087, "/plain", "-X POST -d a=1");
  const std::string post2 = Curl("cache.test", 8087, "/plain", "-X POST -d a=1");
  EXPECT_TRUE(post1.starts_with("POST ")) << post1;
  EXPECT_NE(post1, post2);

  // Browser caching of images, in its own location.
  const std::string image = Curl("cache.test", 8087, "/logo.png", "-D - -o /dev/null");
  EXPECT_TRUE(Has(image, "Cache-Control: public, max-age=604800\r\n")) << image;
}

// The main cache's headers reach the client, although the proxy location
// has header lines of its own; the backend's Cache-Control does not, and an
// error answer is not made cacheable for browsers.
TEST_F(CachesSiteTest, MainCacheHeadersReachTheClient) {
  ASSERT_TRUE(Params::SetInfo("nginxCachesDir", "1", 0));
  ASSERT_TRUE(GlobalConfigs::Build(false));
  AddSite(7, "cache.test", 8087);
  AddSite(8, "shown.test", 8088);
  Exec(
      "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES "
      "(8,'DisableHideHeadersDefault','1')");
  for (int id : {7, 8}) {
    auto built = SitesBuilder::Run(id, false, false, false);
    ASSERT_TRUE(built.result.ok) << built.result.error;
  }
  WriteBackend(
      "\tlocation /missing {\n\t\treturn 404;\n\t}\n"
      "\tlocation / {\n\t\tadd_header Cache-Control \"no-cache\";\n"
      "\t\treturn 200 \"$request_id\";\n\t}\n");
  Start();

  const struct {
    const char* name;
    const char* host;
    int port;
    const char* path;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"cached answer",
       "cache.test",
       8087,
       "/a",
       {" 200 ", "\r\nCache-Control: public, max-age=319200\r\n"},
       {"no-cache", "X-Cache-Status"}},
      {"error answer", "cache.test", 8087, "/missing", {" 404 "}, {"max-age"}},
      {"cache status shown, first",
       "shown.test",
       8088,
       "/b",
       {"\r\nX-Cache-Status: MISS\r\n", "\r\nCache-Control: public, max-age=319200\r\n"},
       {"no-cache"}},
      {"cache status shown, again", "shown.test", 8088, "/b", {"\r\nX-Cache-Status: HIT\r\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = Curl(c.host, c.port, c.path, "-D - -o /dev/null");
    for (const auto& h : c.has) EXPECT_TRUE(Has(head, h)) << h << "\n" << head;
    for (const auto& l : c.lacks) EXPECT_FALSE(Has(head, l)) << l << "\n" << head;
  }
}

// Two clients ask for the same path, one after the other; the backend's
// answer carries the id of the request that made it, so the second client
// served from the cache gets the first one's id. The site's cache ignores
// the backend's freshness headers, but never stores an answer meant for one
// client, and a request with credentials never takes a stored answer.
TEST_F(CachesSiteTest, MainCacheServesOthersOnlyAnonymousStorableAnswers) {
  ASSERT_TRUE(Params::SetInfo("nginxCachesDir", "1", 0));
  ASSERT_TRUE(GlobalConfigs::Build(false));
  AddSite(7, "cache.test", 8087);
  auto built = SitesBuilder::Run(7, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  WriteBackend(
      "\tlocation /private {\n\t\tadd_header Cache-Control \"private, max-age=600\";\n"
      "\t\treturn 200 \"$request_id\";\n\t}\n"
      "\tlocation /no-store {\n\t\tadd_header Cache-Control \"public, no-store\";\n"
      "\t\treturn 200 \"$request_id\";\n\t}\n"
      "\tlocation /no-cache {\n\t\tadd_header Cache-Control \"no-cache\";\n"
      "\t\treturn 200 \"$request_id\";\n\t}\n"
      "\tlocation /max-age {\n\t\tadd_header Cache-Control \"max-age=0\";\n"
      "\t\texpires epoch;\n\t\treturn 200 \"$request_id\";\n\t}\n"
      "\tlocation /set-cookie {\n\t\tadd_header Set-Cookie \"session=$request_id\";\n"
      "\t\treturn 200 \"$request_id\";\n\t}\n"
      "\tlocation / {\n\t\treturn 200 \"$request_id\";\n\t}\n");
  Start();

  const std::string basic = "-H 'Authorization: Basic YWxpY2U6c2VjcmV0'";
  const struct {
    const char* name;
    const char* path;
    std::string first, second;  // each client's own request options
    bool shared;                // the second client gets the first one's answer
  } cases[] = {
      {"no header", "/none", "", "", true},
      {"backend says no-cache", "/no-cache", "", "", true},
      {"backend says max-age=0 and expired", "/max-age", "", "", true},
      {"backend says private", "/private", "", "", false},
      {"backend says no-store", "/no-store", "", "", false},
      {"first client sends credentials", "/auth", basic, "", false},
      {"second client sends credentials", "/auth-later", "", basic, false},
      {"both send credentials", "/auth-both", basic, basic, false},
      {"cookie, and the answer sets one", "/set-cookie", "-b session=alice", "-b session=bob",
       false},
      {"cookie only", "/cookie", "-b session=alice", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = Curl("cache.test", 8087, c.path, c.first);
    const std::string second = Curl("cache.test", 8087, c.path, c.second);
    ASSERT_EQ(first.size(), 32u) << first;
    EXPECT_EQ(second == first, c.shared) << first << " then " << second;
  }
}

TEST_F(CachesSiteTest, ExpertCacheKeysTheNormalisedRequestAndBypassesPostsAndCredentials) {
  testsupport::StubHttpServer backend(sitebuildtest::kBackendPort);
  ASSERT_TRUE(backend.ok());
  AddSite(5, "a.test", 8085);
  Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (5,'AdvancedCaching','1')");
  auto built = SitesBuilder::Run(5, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  Start();

  const std::string work = t("/home/nginx/caches/site5");
  auto cached_keys = [&] {
    std::vector<std::string> keys;
    for (const auto& e : fs::recursive_directory_iterator(work)) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadFile(e.path());
      const auto at = text.find("\nKEY: ");
      if (at != std::string::npos)
        keys.push_back(text.substr(at + 6, text.find('\n', at + 6) - at - 6));
    }
    return keys;
  };
  EXPECT_EQ(Curl("a.test", 8085, "/y", "-X POST -d a=1"), "stub POST /y X-Real-IP=127.0.0.1\n");
  // An answer to a request with credentials is not stored.
  EXPECT_EQ(Curl("a.test", 8085, "/private", "-H 'Authorization: Basic YWxpY2U6c2VjcmV0'"),
            "stub GET /private X-Real-IP=127.0.0.1\n");
  EXPECT_EQ(Curl("a.test", 8085, "/x?b=2&a=1&utm_source=x"),
            "stub GET /x?b=2&a=1&utm_source=x X-Real-IP=127.0.0.1\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !cached_keys().empty(); }));
  EXPECT_EQ(cached_keys(), std::vector<std::string>{"pgcache:v3:http://a.test/x?a=1&b=2"});
}

// A memory cache is mounted at the wanted size first; the next build caps
// it at the memory less 500 MB and remounts it (emptying it), and a build
// that finds the size right leaves it alone.
TEST(CachesTmpfs, SecondBuildCapsTheMemoryCache) {
  std::string why;
  ASSERT_TRUE(testsupport::EnterPrivateMounts(&why)) << why;
  testsupport::TempRoot root;
  fs::create_directories(root("/home/zelmar/SQLITE"));
  ASSERT_TRUE(rplog::Setup(false));
  nginxsites::FixTables();
  const auto memory = static_cast<std::int64_t>(zelmarsys::TotalMemorymb());
  ASSERT_GT(memory, 1000);
  const std::int64_t gigabytes = memory / 1000 + 2;
  ASSERT_TRUE(Params::SetInfo("nginxCachesDir", "1", 0));
  ASSERT_TRUE(Params::SetInfo("nginxCacheMem", "1", 0));
  ASSERT_TRUE(Params::SetInfo("nginxCacheSize", std::to_string(gigabytes), 0));
  const std::string big = root("/home/nginx/BigCache");

  ConfiguratorCaches::Build(false);
  ASSERT_TRUE(futils::IsPartitionTmpfs(big));
  EXPECT_EQ(futils::MountTMPFSCurSize(big), gigabytes * 1000);
  EXPECT_TRUE(ReadFile(root("/etc/nginx/caches.conf"))
                  .starts_with("# Cache using a TMPFS partition\nproxy_cache_path " + big +
                               "/main keys_zone=maincache:218m levels=1:2 max_size=" +
                               std::to_string(gigabytes * 1000) + "m use_temp_path=off;\n"));
  testsupport::WriteFile(big + "/main/entry", "x");

  ConfiguratorCaches::Build(false);
  EXPECT_TRUE(futils::IsPartitionTmpfs(big));
  EXPECT_EQ(futils::MountTMPFSCurSize(big), memory - 500);
  EXPECT_FALSE(fs::exists(big + "/main/entry"));
  EXPECT_TRUE(fs::is_directory(big + "/main"));

  testsupport::WriteFile(big + "/main/entry", "x");
  ConfiguratorCaches::Build(false);
  EXPECT_TRUE(fs::exists(big + "/main/entry"));

  ASSERT_TRUE(Params::SetInfo("nginxCacheMem", "0", 0));
  ConfiguratorCaches::Build(false);
  EXPECT_FALSE(futils::IsPartitionTmpfs(big));
  dbpool::CloseAll();
}

}  // namespace
