/*
 * Tests the loader that turns a site id into a filled record, and its helpers for server names,
 * redirects and paths. The fixture builds a small nginx.db by hand, writes rows and parameters,
 * then calls Single and compares the fields. Parameters of site 0 act as global values that can
 * switch off those of a site. Loading also has effects on disk, so the tests read back the stored
 * cache settings and the backend snapshot. The helpers at the end are called directly on records
 * made in memory.
 */
#include "sites/Configs/Configs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "sites/Params/Params.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Configs {
namespace {

using NginxStructs::NginxSingleMainConf;
using testsupport::ReadFile;

// A private root with a small nginx.db: the three tables the loader reads.
class SingleTest : public ::testing::Test {
 protected:
  // The directories come first, because the statements below open nginx.db and Features writes a
  // file. Each test starts with empty tables and with the health check daemon switched on.
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/etc/zelmar-core"));
    Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)");
    Exec(
        "CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, servicename TEXT "
        "NOT NULL DEFAULT '', type INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT "
        "1, hosts TEXT, isDefault INTEGER NOT NULL DEFAULT 0, MaintenanceSite INTEGER NOT NULL "
        "DEFAULT 0, WebDirectory TEXT, WebContent TEXT, WebContentSize INTEGER NOT NULL DEFAULT "
        "0, phpengine INTEGER NOT NULL DEFAULT 0, slalatencyok INTEGER NOT NULL DEFAULT 0, "
        "latestlatency TEXT NOT NULL DEFAULT '', WebDirectoryChmod INTEGER NOT NULL DEFAULT 0, "
        "vitrification INTEGER NOT NULL DEFAULT 0)");
    Exec(
        "CREATE TABLE backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid INTEGER, "
        "hostname TEXT, port TEXT, weight TEXT, backup TEXT, down TEXT, fail_timeout TEXT, "
        "max_fails TEXT, ssl INTEGER NOT NULL DEFAULT 0, proxyproto INTEGER NOT NULL DEFAULT 0, "
        "enabled INTEGER NOT NULL DEFAULT 1)");
    sockets::SET_INFO_INT("EnableNginx", 1);
    // Switches the daemon on so that a site's own ActiveHealthCheckEnabled counts.
    // GlobalSwitchesGateTheSiteValues turns it off again to see the site value overruled.
    sockets::SET_INFO_INT("NginxActiveHealthCheckDaemonEnabled", 1);
    Features({});
  }
  void TearDown() override { dbpool::CloseAll(); }

  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Type is fixed at 2. The columns not named here take the defaults of the table, and a mode of 0
  // in WebDirectoryChmod stands for "not set".
  void Site(std::int64_t id, const std::string& name, const std::string& hosts,
            std::int64_t vitrification = 0, std::int64_t chmod = 0) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,hosts,WebDirectoryChmod,vitrification) "
        "VALUES (?,?,2,?,?,?)",
        id, name, hosts, chmod, vitrification));
  }
  // Adds a row and never replaces one, so a second call with the same key leaves two rows behind.
  // Site 0 holds the global values.
  void Param(std::int64_t site, const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE((*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
                            site, key, value));
  }
  void Backend(std::int64_t site, const std::string& host, const std::string& port,
               std::int64_t ssl = 0, std::int64_t enabled = 1) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (?,?,?,?,?)",
                    site, host, port, ssl, enabled));
  }
  // The build-feature map nginx would give: four filler keys keep it
  // from being asked again.
  void Features(std::map<std::string, std::string> extra) {
    // insert keeps a key that is already in the map, so the fillers cannot overwrite a feature
    // that a test passed in.
    extra.insert({{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}});
    ASSERT_TRUE(futils::GobFilePut(root_(std::string(nginxtools::kConfigureArgsFile)), extra));
  }
  // Loads with nothing but the ID set, which makes Single read the row of nginx_services.
  NginxSingleMainConf Load(std::int64_t id) {
    NginxSingleMainConf seed;
    seed.ID = id;
    return Single(seed);
  }
  std::string Snapshot(std::int64_t id) { return ReadFile(root_(BackendsSnapshotPath(id))); }

  testsupport::TempRoot root_;
};

// A site with a name and a host but no parameters of its own, so the numbers below are the
// loader's defaults.
TEST_F(SingleTest, FixtureSiteGetsTheDefaults) {
  Site(5, "shop", "www.example.com");
  NginxSingleMainConf r = Load(5);
  EXPECT_EQ(r.ConfError, "");
  EXPECT_EQ(r.Servicename, "shop");
  EXPECT_EQ(r.ServiceName2, "shop");
  EXPECT_EQ(r.Type, 2);
  // The row stores 0, which is replaced by 775.
  EXPECT_EQ(r.WebDirectoryChmod, 775);
  EXPECT_EQ(r.Inbound_anomaly_score_threshold, 5);
  EXPECT_EQ(r.Proxy_http_version, "1.0");
  EXPECT_EQ(r.ActiveHealthCheckFalls, 3);
  EXPECT_EQ(r.ActiveHealthCheckRaises, 2);
  EXPECT_EQ(r.ActiveHealthCheckTimeout, 3);
  EXPECT_EQ(r.ActiveHealthCheckInterval, 5);
  EXPECT_EQ(r.ActiveHealthCheckDNSDiscoveryDNSInterval, 30);
  EXPECT_EQ(r.ActiveHealthCheckHTTPUri, "/");
  EXPECT_EQ(r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightResponseTimeThreshold, 1);
  EXPECT_EQ(r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightFactor, 2);
  EXPECT_EQ(r.ActiveHealthCheckAdaptivePerformanceRemoveThreshold, 5);
  EXPECT_EQ(r.ActiveHealthCheckStickyCookieTime, 3600);
  EXPECT_EQ(r.ActiveHealthCheckWRRMaxRetries, 3);
  EXPECT_EQ(r.ActiveHealthCheckLeastConnMaxRetries, 3);
  EXPECT_EQ(r.ActiveHealthCheckARROutlierThreshold, 0.01);
  EXPECT_EQ(r.ActiveHealthCheckALREWMAAlpha, 0.3);
  EXPECT_EQ(r.ActiveHealthCheckALRDefaultRT, 500);
  EXPECT_EQ(r.ActiveHealthCheckALRFailurePenalty, 5000);
  EXPECT_EQ(r.ActiveHealthCheckALRQueueFactor, 1.0);
  EXPECT_EQ(r.ActiveHealthCheckALRAgePenaltyMax, 1.0);
  EXPECT_EQ(r.ActiveHealthCheckALRAgePenaltyWindow, 300);
  EXPECT_EQ(r.ActiveHealthCheckALRTieThreshold, 0.01);
  EXPECT_EQ(r.ActiveHealthCheckALRDefaultRTJitter, 0.1);
  EXPECT_EQ(r.Limit_conn, 0);
  EXPECT_EQ(r.TemplatesValidErrorCodes,
            (std::vector<std::int64_t>{403, 404, 496, 400, 500, 502, 503, 504, 405}));
  // An unset list is present but empty. That differs from a list without a value, which the white
  // list test below gets for a truncated text.
  ASSERT_TRUE(r.TrapFilesList.has_value());
  EXPECT_TRUE(r.TrapFilesList->empty());
  ASSERT_TRUE(r.JSBCWhite.has_value());
  EXPECT_TRUE(r.JSBCWhite->empty());
  EXPECT_EQ(r.ServerNames, "\tserver_name www.example.com;\n\tmore_set_headers 'Server: shop';");
  // The two times may be taken on either side of a second tick, so TimeTempString can be one
  // second behind CacheTime but not ahead of it.
  EXPECT_LE(std::stoll(r.TimeTempString), r.CacheTime);
  EXPECT_LE(r.CacheTime - std::stoll(r.TimeTempString), 1);

  // First load stores the advanced cache settings, indented.
  EXPECT_EQ(r.AdvancedCacheParams,
            (NginxStructs::AdvancedCacheParams{"/home/nginx/caches", "/home/nginx/caches/site5", 1,
                                               2, 3600}));
  Params::CleanInfos(5);
  // Compared as text, so the order of the keys and the indentation of two spaces are fixed as
  // well.
  EXPECT_EQ(Params::GETinfo("AdvancedCacheParams", 5),
            "{\n  \"Directory\": \"/home/nginx/caches\",\n  \"WorkDir\": "
            "\"/home/nginx/caches/site5\",\n  \"MaxSizeGigabytes\": 1,\n  \"InactiveTime\": 2,\n"
            "  \"TTLCache\": 3600\n}");
}

// Each parameter is chosen for a conversion or a condition of its own. The checks follow in
// roughly the same order.
TEST_F(SingleTest, ParametersFollowTheirRules) {
  Site(6, "s", "a.example");
  Param(0, "NginxProxyProtocol", "0");
  Param(6, "NginxProxyProtocol", "1");
  Param(6, "ActiveHealthCheckALREWMAAlpha", "abc");
  Param(6, "ActiveHealthCheckALRQueueFactor", "-1");
  Param(6, "ActiveHealthCheckInterval", "10");
  Param(6, "ActiveHealthCheckFalls", "-4");
  Param(6, "EnableVitrification", "1");
  Param(6, "ActiveHealthCheckStickyCookieDomain", "example.com//");
  Param(6, "EnableCSP", "1");
  Param(6, "ModSecurityProtocols", "GET POST");
  Param(6, "RemotePath", "app");
  Param(6, "limit_conn", "true");
  Param(6, "proxy_http_version", "1.1");
  Param(6, "trap_files", R"({".env":1,"wp.php":0})");
  Param(6, "ActiveHealthCheckEnabled", "1");
  Param(6, "WebDavUser", "dav");
  Param(6, "AdvancedCacheParams", R"({"Directory":"/c","WorkDir":"/elsewhere","TTLCache":60})");
  NginxSingleMainConf r = Load(6);
  EXPECT_EQ(r.NginxProxyProtocol, 0);  // the global gate is off
  // "abc" is not a number, so the default of 0.3 is used.
  EXPECT_EQ(r.ActiveHealthCheckALREWMAAlpha, 0.3);
  // A negative number is still a number and is kept. Only text that cannot be read falls back to
  // the default.
  EXPECT_EQ(r.ActiveHealthCheckALRQueueFactor, -1);
  EXPECT_EQ(r.ActiveHealthCheckInterval, 10);
  // The interval was changed to 10, and the DNS discovery interval keeps its own default of 30.
  EXPECT_EQ(r.ActiveHealthCheckDNSDiscoveryDNSInterval, 30);
  EXPECT_EQ(r.ActiveHealthCheckFalls, -4);
  EXPECT_EQ(r.VitrificationEnabled, 0);  // column vitrification is 0
  // Both trailing slashes of "example.com//" are cut off.
  EXPECT_EQ(r.ActiveHealthCheckStickyCookieDomain, "example.com");
  EXPECT_EQ(r.EnableCSP, 1);
  // No parameter was stored for this field. Switching on EnableCSP sets it too.
  EXPECT_EQ(r.EnableCSPTests, 1);
  // One stored text, ModSecurityProtocols, fills two fields.
  EXPECT_EQ(r.AllowedProtos, "GET POST");
  EXPECT_EQ(r.ModSecurityProtocols, "GET POST");
  EXPECT_EQ(r.RemotePath, "/app/");
  // The parameter holds the word "true", which is read as 1. The test of the missing row stores 40
  // under the same key and gets 40.
  EXPECT_EQ(r.Limit_conn, 1);
  EXPECT_EQ(r.Proxy_http_version, "1.1");
  EXPECT_EQ(r.TrapFilesList, (NginxStructs::TextIntMap{{{".env", 1}, {"wp.php", 0}}}));
  EXPECT_EQ(r.ActiveHealthCheckEnabled, 1);
  EXPECT_EQ(r.WebDavUser, "dav");
  // A stored WorkDir is always replaced; the stored text stays as it was.
  EXPECT_EQ(r.AdvancedCacheParams, (NginxStructs::AdvancedCacheParams{"/c", "/c/site6", 1, 2, 60}));
}

// The counterpart to the gates above. With the global value and the vitrification column both at
// 1, the site's values get through, while a stopped daemon turns the site's health check off.
TEST_F(SingleTest, GlobalSwitchesGateTheSiteValues) {
  Site(7, "s", "a.example", /*vitrification=*/1);
  Param(0, "NginxProxyProtocol", "1");
  Param(7, "NginxProxyProtocol", "1");
  Param(7, "EnableVitrification", "1");
  Param(7, "ActiveHealthCheckEnabled", "1");
  sockets::SET_INFO_INT("NginxActiveHealthCheckDaemonEnabled", 0);
  NginxSingleMainConf r = Load(7);
  EXPECT_EQ(r.NginxProxyProtocol, 1);
  EXPECT_EQ(r.VitrificationEnabled, 1);
  EXPECT_EQ(r.ActiveHealthCheckEnabled, 0);
}

// Without caching on disk a site caches through srcache into Redis, which
// needs the Redis server and the srcache, redis and redis2 modules.
TEST_F(SingleTest, CacheModuleRuleKeepsCgicacheOnlyWithServerAndModules) {
  // want is the Cgicache value after loading. The site always asks for 1, so a 0 can only come
  // from the rule.
  struct Case {
    const char* name;
    std::int64_t caches_dir, redis_server, cache_redis;
    std::vector<std::string> modules;
    std::int64_t want;
  };
  const std::vector<std::string> all = {"srcache-nginx-module", "ngx_http_redis",
                                        "redis2-nginx-module"};
  // The first case meets every condition and the next four each take away one. The last has no
  // server and no modules, but the caches directory alone is enough to keep the value.
  const Case cases[] = {
      {"server and modules", 0, 1, 1, all, 1},
      {"no srcache", 0, 1, 1, {"ngx_http_redis", "redis2-nginx-module"}, 0},
      {"no redis", 0, 1, 1, {"srcache-nginx-module", "redis2-nginx-module"}, 0},
      {"no redis2", 0, 1, 1, {"srcache-nginx-module", "ngx_http_redis"}, 0},
      {"server off", 0, 0, 1, all, 0},
      {"caches dir set", 1, 0, 0, {}, 1},
  };
  Site(8, "s", "a.example");
  Param(8, "Cgicache", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params::CleanInfos(0);
    auto db = SqliteConns::NginxConnectRW();
    // Param only inserts, so the global row of the previous case has to go first. Otherwise the
    // rows would pile up and an old value could win.
    ASSERT_TRUE((*db)->Exec("DELETE FROM service_parameters WHERE serviceid=0"));
    Param(0, "nginxCachesDir", std::to_string(c.caches_dir));
    sockets::SET_INFO_INT("EnableRedisServer", c.redis_server);
    sockets::SET_INFO_INT("NginxCacheRedis", c.cache_redis);
    std::map<std::string, std::string> features;
    for (const auto& m : c.modules) features[m] = "1.0";
    // Writes the whole feature map again, so a module of an earlier case does not carry over.
    Features(features);
    NginxSingleMainConf r = Load(8);
    EXPECT_EQ(r.Cgicache, c.want);
  }
}

// A seed with Hosts set is taken as already read. The row and the SLA file both hold other values
// here, which shows that neither replaces the seed.
TEST_F(SingleTest, SeededHostsSkipTheRow) {
  Site(9, "from-row", "row.example");
  std::filesystem::create_directories(root_("/home/nginx/slauris"));
  testsupport::WriteFile(root_("/home/nginx/slauris/9"), "  /health\n");
  NginxSingleMainConf seed;
  seed.ID = 9;
  // This field alone decides that the row is skipped. The other seeded fields are then kept
  // because nothing overwrites them.
  seed.Hosts = "seed.example";
  seed.Type = 9;
  seed.Servicename = "seeded";
  seed.SlaUris = "kept";
  NginxSingleMainConf r = Single(seed);
  EXPECT_EQ(r.Type, 9);
  EXPECT_EQ(r.Servicename, "seeded");
  // Derived texts are still built, here from the seeded name and not from the one in the row.
  EXPECT_EQ(r.ServiceName2, "seeded");
  EXPECT_EQ(r.SlaUris, "kept");
  EXPECT_EQ(r.ServerNamesAll, "\tserver_name seed.example;");

  NginxSingleMainConf loaded = Load(9);
  // Without a seed the file is read and its surrounding blanks and line break are trimmed: "
  // /health\n" becomes "/health".
  EXPECT_EQ(loaded.SlaUris, "/health");
  EXPECT_EQ(loaded.Hosts, "row.example");
}

// Site 11 has a parameter but no row in nginx_services. The failed row read is reported in the
// record and does not stop the later steps.
TEST_F(SingleTest, MissingRowIsReportedAndParametersStillLoad) {
  Param(11, "limit_conn", "40");
  NginxSingleMainConf r = Load(11);
  EXPECT_FALSE(r.ConfOK);
  // Compared in full, so the wording is part of what callers can rely on.
  EXPECT_EQ(r.ConfError, "sql: no rows in result set");
  EXPECT_EQ(r.Limit_conn, 40);
  EXPECT_EQ(r.ActiveHealthCheckInterval, 5);
  // The mode defaults to 775 here as well, although no row supplied the 0 that it normally
  // replaces.
  EXPECT_EQ(r.WebDirectoryChmod, 775);
}

// Only 0 is replaced by 775, and a stored 755 stays.
TEST_F(SingleTest, WebDirectoryModeKeepsNonZeroValues) {
  Site(12, "s", "a.example", 0, 755);
  EXPECT_EQ(Load(12).WebDirectoryChmod, 755);
}

TEST_F(SingleTest, BrowserChallengeWhiteList) {
  struct Case {
    const char* name;
    const char* value;
    size_t entries;
  };
  // In the two entries case, enabled comes once as the text "1" and once as the number 0, and both
  // are accepted. The boolean in the last case is an error: reading stops at the second entry and
  // the first one is kept.
  const Case cases[] = {
      {"single character", "x", 0},
      {"empty list", "[]", 0},
      {"two entries", R"([{"item":"1.2.3.4","enabled":"1"},{"item":"b","enabled":0}])", 2},
      {"error keeps the entries before it", R"([{"item":"a"},{"item":"b","enabled":true}])", 1},
  };
  // Each case gets a site of its own, so the rows of one cannot reach the next. After four cases
  // the truncated text below uses site 24.
  std::int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site(id, "s", "a.example");
    Param(id, "JSBCWHite", c.value);
    NginxSingleMainConf r = Load(id++);
    // Present even when empty: a single character and an empty list both give a list with no
    // entries.
    ASSERT_TRUE(r.JSBCWhite.has_value());
    EXPECT_EQ(r.JSBCWhite->size(), c.entries);
  }
  // A truncated text is logged; the seed's list is kept.
  Site(id, "s", "a.example");
  Param(id, "JSBCWHite", R"([{"item":"a")");
  NginxSingleMainConf seed;
  seed.ID = id;
  testing::internal::CaptureStderr();
  NginxSingleMainConf r = Single(seed);
  std::string log = testing::internal::GetCapturedStderr();
  // The seed had no list and the text could not be parsed, so the field still has no value.
  EXPECT_FALSE(r.JSBCWhite.has_value());
  EXPECT_NE(log.find("invalid character"), std::string::npos) << log;
}

// The seven rows of site 30 cover the ways to decide SSL. A URL's scheme wins over its port, a
// bare host on port 443 gets SSL, and port 80 forces plain even when the column says 1. The
// disabled row and "httpbin:8080" are dropped, which leaves five, and site 31's row must not
// appear.
TEST_F(SingleTest, BackendsAndTheirSnapshot) {
  Site(30, "s", "a.example");
  Backend(30, "https://10.1.1.1:8443", "8443");
  Backend(30, "http://web.example:443/", "443");
  Backend(30, "10.0.0.3", "443");
  Backend(30, "10.0.0.4", "80", /*ssl=*/1);
  Backend(30, "10.0.0.5", "80", 0, /*enabled=*/0);
  Backend(30, "https://[::1]:8443", "8443");
  Backend(30, "httpbin:8080", "8080");  // looks like a URL, names no host
  Backend(31, "10.9.9.9", "80");
  NginxSingleMainConf r = Load(30);
  ASSERT_TRUE(r.Backends.has_value());
  ASSERT_EQ(r.Backends->size(), 5u);
  EXPECT_EQ(*r.BackendsOf, (std::vector<std::string>{"10.1.1.1:8443", "web.example:443",
                                                     "10.0.0.3:443", "10.0.0.4:80", "::1:8443"}));
  std::vector<std::int64_t> ssl;
  for (const auto& b : *r.Backends) ssl.push_back(b.SSL);
  // In row order: https scheme 1, http scheme 0 despite port 443, port 443 gives 1, port 80 gives
  // 0, https scheme 1.
  EXPECT_EQ(ssl, (std::vector<std::int64_t>{1, 0, 1, 0, 1}));
  EXPECT_EQ(r.BackendsCountOfSSL, 3);
  EXPECT_EQ(r.BackendsCountOfHTP, 2);
  // Three SSL and two plain backends add up to the five entries. As both counts are above zero,
  // the flag is set.
  EXPECT_TRUE(r.BackendsMustSplitted);
  EXPECT_TRUE(r.BackendsLoaded);
  EXPECT_EQ((*r.Backends)[0].Enabled, 1);
  EXPECT_NE((*r.Backends)[0].Function, "");

  std::string snap = Snapshot(30);
  // The ordered type keeps the keys as they stand in the file. The plain json type would sort them
  // and hide a change of order.
  auto j = nlohmann::ordered_json::parse(snap);
  ASSERT_EQ(j.size(), 5u);
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "hostname", "port", "weight", "backup", "down",
                                            "fail_timeout", "max_fails", "proxyproto", "ssl",
                                            "enabled", "function"}));
  // The weight column was never filled, and a database NULL is written as an object with Valid set
  // to false, not as a JSON null.
  EXPECT_EQ(j[0]["weight"].dump(), R"({"String":"","Valid":false})");
  EXPECT_EQ(snap.find('\n'), std::string::npos);

  // A second load of the returned record does not repeat entries.
  NginxSingleMainConf again = Single(r);
  EXPECT_EQ(again.BackendsOf->size(), 5u);
}

TEST_F(SingleTest, SnapshotIsReplacedWholeAndSiteZeroIsRefused) {
  Site(32, "s", "a.example");
  Backend(32, "10.0.0.1", "80");
  Backend(32, "10.0.0.2", "80");
  Load(32);
  // The inode number identifies the file behind the path. It tells whether the snapshot was left
  // alone or replaced by another file.
  struct stat before {};
  ASSERT_EQ(::stat(root_(BackendsSnapshotPath(32)).c_str(), &before), 0);
  Load(32);
  struct stat same {};
  ASSERT_EQ(::stat(root_(BackendsSnapshotPath(32)).c_str(), &same), 0);
  EXPECT_EQ(before.st_ino, same.st_ino);  // unchanged text: not written again
  // A third backend changes the text, so this time the snapshot has to be written.
  Backend(32, "10.0.0.3", "80");
  Load(32);
  struct stat after {};
  ASSERT_EQ(::stat(root_(BackendsSnapshotPath(32)).c_str(), &after), 0);
  // A new file renamed over the old one, never rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // Indexing a missing key of a mutable value adds it as null, so this check catches an absent
  // hostname as well as an empty one.
  EXPECT_FALSE(nlohmann::json::parse(Snapshot(32))[1]["hostname"].is_null());

  testing::internal::CaptureStderr();
  // ID 0 names no site. The backends are not loaded and the refusal goes to the log, while the
  // snapshot for 0 is still written and holds just "null".
  NginxSingleMainConf zero = Load(0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(zero.BackendsLoaded);
  EXPECT_EQ(Snapshot(0), "null");
  EXPECT_NE(log.find("ID==0 REFUSED!! From"), std::string::npos) << log;
}

TEST_F(SingleTest, WebDavPasswordStaysOutOfFilesAndLogs) {
  Site(40, "dav", "dav.example");
  // Gives the site a backend, so that the load writes a snapshot with real content for the search
  // below.
  Backend(40, "10.0.0.1", "80");
  Param(40, "WebDavEnabled", "1");
  Param(40, "WebDavPassword", "Pa55-secret");
  testing::internal::CaptureStderr();
  // Both streams are captured, since a log line could appear on either.
  testing::internal::CaptureStdout();
  NginxSingleMainConf r = Load(40);
  std::string log = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.WebDavPassword, "Pa55-secret");  // the site writer needs it
  EXPECT_EQ(log.find("Pa55-secret"), std::string::npos);
  // The record keeps the password in memory, but its JSON form must leave it out, whatever the
  // record is later written to.
  EXPECT_EQ(NginxStructs::Marshal(r).find("Pa55-secret"), std::string::npos);
  // Walks the whole tree and not just the known snapshot, so a file added there later is covered
  // too.
  for (const auto& f :
       std::filesystem::recursive_directory_iterator(root_("/home/zelmar/configs"))) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(f.path().string()).find("Pa55-secret"), std::string::npos) << f.path();
  }
  std::string logfile = root_("/var/log/reverse-proxy.log");
  // This fixture does not set up the log, so the file may not exist. It is only searched when it
  // does.
  if (futils::FileExists(logfile)) {
    EXPECT_EQ(ReadFile(logfile).find("Pa55-secret"), std::string::npos);
  }
}

// The schema the appliance creates: a site row as the console writes it
// loads without a read failure.
TEST(SingleSchema, LoadsASiteFromTheCreatedSchema) {
  // Uses its own root and not the fixture, whose hand-made tables would stand in for the ones
  // FixTables creates.
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  nginxsites::FixTables();
  {
    // The inner block lets go of the writing handle before the site is loaded.
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // The latency columns the row query reads are not made by FixTables.
    (void)(*db)->Exec(
        "ALTER TABLE nginx_services ADD COLUMN slalatencyok INTEGER NOT NULL DEFAULT 0");
    (void)(*db)->Exec(
        "ALTER TABLE nginx_services ADD COLUMN latestlatency TEXT NOT NULL DEFAULT ''");
    // Sets only a few columns and leaves the others to the defaults of the created schema. A
    // column the loader cannot read would show up in ConfError.
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID,type,enabled,servicename,hosts) VALUES "
                    "(4,2,1,'w','w.example')"));
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO backends (serviceid,hostname,port,enabled) VALUES (4,'10.0.0.9','8080',1)"));
  }
  NginxSingleMainConf seed;
  seed.ID = 4;
  NginxSingleMainConf r = Single(seed);
  EXPECT_EQ(r.ConfError, "");
  EXPECT_EQ(r.Servicename, "w");
  ASSERT_TRUE(r.BackendsOf.has_value());
  // The port is stored as the text '8080' and joined to the host unchanged.
  EXPECT_EQ(*r.BackendsOf, std::vector<std::string>{"10.0.0.9:8080"});
  // There is no TearDown here, so the handles are closed by hand before root goes out of scope.
  dbpool::CloseAll();
}

// Entries are split at "||" and trimmed. In "b.example>a.example" the part before ">" is a
// redirect source, which goes into the line with all names but not into the main block.
TEST(ServerNames, FromTheHostList) {
  struct Case {
    const char* name;
    const char* hosts;
    std::int64_t is_default;
    const char* main;
    const char* all;
    bool error;
  };
  // Entries of one or two characters such as "x" and "ab" are dropped. With no host left the
  // result is an error, unless the site is the default one, which then gets the catch-all name
  // "_". A lone redirect still fills the line with all names but leaves main empty.
  const Case cases[] = {
      {"host and redirect", " a.example || b.example>a.example ", 0,
       "\tserver_name a.example;\n\tmore_set_headers 'Server: web';",
       "\tserver_name a.example b.example;", false},
      {"short entries ignored", "ab||a.example||x", 0,
       "\tserver_name a.example;\n\tmore_set_headers 'Server: web';", "\tserver_name a.example;",
       false},
      {"empty", "  ", 0, "", "", true},
      {"empty default", "", 1, "\tserver_name _;\n\tmore_set_headers 'Server: web';",
       "\tserver_name _;", false},
      {"only a redirect", "*>a.example", 0, "", "\tserver_name *;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxSingleMainConf r;
    r.Hosts = c.hosts;
    r.IsDefault = c.is_default;
    r.Servicename = "web";
    ServerNames n = buildservernames(r);
    EXPECT_EQ(n.main, c.main);
    EXPECT_EQ(n.all, c.all);
    EXPECT_EQ(!n.error.empty(), c.error);
    if (c.error) {
      EXPECT_NE(n.error.find(" no host defined for this service"), std::string::npos);
    }
  }
}

// Host entries and the service name are console text: each name is one
// quoted value or left out with a comment, the Server header one quoted value
// or a comment.
TEST(ServerNames, HostileHostsAndServiceNamesStayValues) {
  // main_has is only part of the main lines, because a refused name adds a comment in front of
  // them. The line with all names is compared in full.
  struct Case {
    const char* name;
    const char* hosts;
    const char* service;
    const char* main_has;  // in the main lines
    const char* all;
  };
  // A semicolon can stand inside a quoted value, so that host is kept in double quotes. A line
  // break, a "$" or ".." makes the name drop out, with a comment giving the reason. In the service
  // name a single quote is escaped with a backslash, while a line break replaces the whole header
  // with a comment.
  const Case cases[] = {
      {"semicolon in a host", "a.example||b.example;add_header X-Pwned 1", "web",
       "\tserver_name a.example \"b.example;add_header X-Pwned 1\";\n"
       "\tmore_set_headers 'Server: web';",
       "\tserver_name a.example \"b.example;add_header X-Pwned 1\";"},
      {"line break in a host", "a.example||b.example\nadd_header X-Pwned 1;", "web",
       " server name left out: value holds a line break\n\tserver_name a.example;\n",
       "\tserver_name a.example;"},
      {"variable in a host", "$hostname||a.example", "web",
       " server name left out: value holds \"$\"\n\tserver_name a.example;\n",
       "\tserver_name a.example;"},
      {"bad redirect source", "a.example||b..example>a.example", "web",
       " server name left out: server name holds \"..\"\n\tserver_name a.example;\n",
       "\tserver_name a.example;"},
      {"quote in the service name", "a.example", "x'; add_header X-Pwned 1; more_set_headers 'a",
       "\tmore_set_headers 'Server: x\\'; add_header X-Pwned 1; more_set_headers \\'a';",
       "\tserver_name a.example;"},
      {"line break in the service name", "a.example", "x\nadd_header X-Pwned 1;",
       "\tserver_name a.example;\n#\t", "\tserver_name a.example;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxSingleMainConf r;
    r.Hosts = c.hosts;
    r.Servicename = c.service;
    ServerNames n = buildservernames(r);
    // A refused name is no error as long as one usable host is left.
    EXPECT_EQ(n.error, "");
    EXPECT_NE(n.main.find(c.main_has), std::string::npos) << n.main;
    EXPECT_EQ(n.all, c.all);
    // No line of a value (the comments of refused ones included).
    EXPECT_EQ(n.main.find("\nadd_header"), std::string::npos) << n.main;
  }
}

// The service name holds a "$", which nginx would read as a variable. Only the header is lost: the
// catch-all server_name line stays, followed by a comment in place of the header.
TEST(ServerNames, RefusedServiceNameLeavesTheCatchAllWithoutServerHeader) {
  NginxSingleMainConf r;
  r.IsDefault = 1;
  r.Servicename = "$host";
  ServerNames n = buildservernames(r);
  EXPECT_TRUE(n.main.starts_with("\tserver_name _;\n#\t")) << n.main;
  EXPECT_NE(n.main.find("Server header left out: value holds \"$\""), std::string::npos);
  EXPECT_EQ(n.main.find("more_set_headers"), std::string::npos);
}

// The same host list is an error when the site is not the default. Here the site falls back to
// "_", and the redirect source "*" is missing from the line with all names too.
TEST(ServerNames, OnlyARedirectOnADefaultSiteKeepsTheCatchAll) {
  NginxSingleMainConf r;
  r.Hosts = "*>a.example";
  r.IsDefault = 1;
  r.Servicename = "web";
  ServerNames n = buildservernames(r);
  EXPECT_EQ(n.error, "");
  EXPECT_EQ(n.all, "\tserver_name _;");
  EXPECT_NE(n.main.find("virtual host: [*>a.example]"), std::string::npos);
  EXPECT_NE(
      n.main.find("WARNING : No Hosts defined for this service after cleaning but is default"),
      std::string::npos);
  // The comments come first and the two directives last, so the end of the text is checked
  // separately from the messages before it.
  EXPECT_TRUE(n.main.ends_with("\n\tserver_name _;\n\tmore_set_headers 'Server: web';"));
}

// The plain host gives no entry. b.example is listed twice and the later target, d.example, wins.
// The source "*" becomes a pattern that matches any name, where nginx takes a leading "~" as the
// sign of a regular expression.
TEST(ServerNames, RedirectMap) {
  NginxSingleMainConf r;
  r.Hosts = "a.example|| b.example>a.example ||*>c.example||b.example>d.example";
  r = buildRedirectservernames(r);
  EXPECT_EQ(r.RedirectsServerNames,
            (NginxStructs::TextTextMap{{{"b.example", "d.example"}, {"~^.*$", "c.example"}}}));
}

// A missing slash is added at either end and one already there is not doubled: "/a" gives "/a/"
// and "a/b/" gives "/a/b/". A text of one character is too short and gives the empty string.
TEST(RemotePath, IsNormalisedToSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"x", ""}, {"xy", "/xy/"}, {"/a/", "/a/"}, {"/a", "/a/"}, {"a/b/", "/a/b/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(parseRemotePath(in), out) << in;
}

}  // namespace
}  // namespace Configs
