/*
 * Builds site records in memory and compares the nginx text that Backends makes of them, often
 * down to the last blank and line break. Records come from B and Site, which fill in by hand what
 * the loader would have set, so no test needs a database. Most tests then change a few fields and
 * call Build or one of its pieces. Tests that also expect a warning derive from LogTest, which
 * sends the log below a temporary root; the named-location tests add a header hook that is reset
 * after each test.
 */
#include "sites/Backends/Backends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/log/log.h"
#include "sites/sitehooks/upstreams.h"
#include "support/support.h"

namespace Backends {
namespace {

using NginxStructs::NginxBackendsDirectories;
using NginxStructs::NullString;

// An enabled backend, plain unless `ssl` is 1. The options (weight, backup, timeouts) keep the
// record's defaults, so a server line built from it carries none until a test sets them.
NginxBackends B(const std::string& host, const std::string& port, std::int64_t ssl = 0) {
  NginxBackends b;
  b.Hostname = host;
  b.Port = port;
  b.SSL = ssl;
  b.Enabled = 1;
  return b;
}

// Stands in for the loader: it sets BackendsLoaded, the counters and the split decision from the
// rows given. A test that changes Type or Backends afterwards must set the derived fields itself,
// since nothing here recomputes them.
NginxSingleMainConf Site(std::int64_t id, std::vector<NginxBackends> backends) {
  NginxSingleMainConf r;
  r.ID = id;
  r.Type = 2;
  r.BackendsLoaded = true;
  // Only SSL equal to 1 counts as TLS, any other value as plain. One backend on port 80 and one on
  // 443 with `ssl` 1 give the counts 1 and 1, hence a split site; two plain ones give 0 and 2 and
  // one pool.
  for (const auto& b : backends) (b.SSL == 1 ? r.BackendsCountOfSSL : r.BackendsCountOfHTP)++;
  r.BackendsMustSplitted = r.BackendsCountOfSSL > 0 && r.BackendsCountOfHTP > 0;
  // Moved last, because the counting loop above still reads the vector.
  r.Backends = std::move(backends);
  // Loader defaults of the health check.
  r.ActiveHealthCheckFalls = 3;
  r.ActiveHealthCheckRaises = 2;
  r.ActiveHealthCheckTimeout = 3;
  r.ActiveHealthCheckInterval = 5;
  r.ActiveHealthCheckDNSDiscoveryDNSInterval = 30;
  r.ActiveHealthCheckHTTPUri = "/";
  return r;
}

// The text between the caller-tag comment and the end, without the tag.
std::string Body(const std::string& text) {
  // Text with no upstream block comes back whole, so a failed comparison shows what was built
  // instead of an empty string.
  const auto at = text.find("upstream ");
  return at == std::string::npos ? text : text.substr(at);
}

// The root is a member, so it exists before SetUp opens the log and outlives the test body. Tests
// that read log lines need this fixture.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rplog::Setup(false)); }
  std::string Log() {
    // Without the flush, lines still waiting to be written could be missing from the file read
    // next.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  testsupport::TempRoot root_;
};

TEST(BuildTest, OnePoolKeepsLoadOrderAndOptions) {
  auto first = B("10.0.0.1", "8080");
  first.Weight = NullString{"5", true};
  first.Backup = NullString{"1", true};
  first.FailTimeout = NullString{"7", true};
  // The bad number costs the backend only this option: the server line stays and has no max_fails.
  first.MaxFails = NullString{"x", true};  // not a number: 0
  auto r = Site(12, {first, B("10.0.0.2", "8081")});
  const auto out = Build(r);
  EXPECT_EQ(Body(out.text),
            "upstream backends12 {\n\tzone backends12 64k;\n"
            "\tserver 10.0.0.1:8080 weight=5 fail_timeout=7s backup;\n"
            "\tserver 10.0.0.2:8081;\n\n\n}\n");
  // Body cuts off everything before the block, so the two leading line breaks and the start of the
  // tag comment are checked here.
  EXPECT_EQ(out.text.rfind("\n\n# ", 0), 0u) << out.text;
}

// Each backend is tried twice: alone, where the whole output shrinks to one comment line with no
// upstream block, and beside a usable one, where it must not take the pool down with it.
TEST(BuildTest, UnusableBackendsAreSkipped) {
  struct Case {
    const char* name;
    NginxBackends backend;
  };
  const Case cases[] = {
      {"port 0", B("10.0.0.1", "0")},
      {"port not a number", B("10.0.0.1", "http")},
      {"two-letter host", B("ab", "80")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(Site(3, {c.backend})).text, "#\tNo upstream backend servers as been defined.")
        << c.name;
    // With a usable one beside it only the usable one is written.
    const auto text = Build(Site(3, {c.backend, B("10.0.0.9", "80")})).text;
    EXPECT_EQ(text.find("10.0.0.1"), std::string::npos) << c.name;
    EXPECT_NE(text.find("\tserver 10.0.0.9:80;"), std::string::npos) << c.name;
  }
}

// A ";" in a host would end the server directive early and leave the rest as a directive of its
// own. The refused host therefore shows up only in a comment inside the pool and in the log, while
// its neighbour is still written.
TEST_F(LogTest, HostThatIsNoNginxTokenIsLeftOutWithWarning) {
  const auto text = Build(Site(2, {B("a;b", "80"), B("10.0.0.3", "80")})).text;
  EXPECT_EQ(text.find("server a;b"), std::string::npos) << text;
  EXPECT_NE(text.find("#\t"), std::string::npos);
  EXPECT_NE(text.find("backend [a;b] left out"), std::string::npos) << text;
  EXPECT_NE(text.find("\tserver 10.0.0.3:80;"), std::string::npos);
  EXPECT_NE(Log().find("backend [a;b] is not a valid nginx host name"), std::string::npos);
  // Only refused backends: no pool at all.
  EXPECT_EQ(Build(Site(2, {B("x y.lan", "80")})).text,
            "#\tNo upstream backend servers as been defined.");
}

TEST(BuildTest, SplitPoolsCarryTheCheckOnlyOnTheTlsPool) {
  auto r = Site(7, {B("10.0.0.1", "80"), B("10.0.0.2", "443", 1)});
  r.ActiveHealthCheckEnabled = 1;
  r.HealthCheckTypeSelected = 1;
  // Set to show that it is ignored: with the health check on, the expected plain pool below has no
  // keepalive line.
  r.BackEndsKeepAlive = 5;
  const auto text = Build(r).text;
  const auto http = text.find("upstream backendsHTTP7 {");
  const auto ssl = text.find("upstream backendsSSL7 {");
  ASSERT_NE(http, std::string::npos) << text;
  ASSERT_NE(ssl, std::string::npos) << text;
  EXPECT_LT(http, ssl);
  // Cut from the head of the plain pool to the head of the TLS pool, so the exact comparison also
  // proves that no check line or balancer slipped in between. It relies on the plain pool coming
  // first, asserted just above.
  const std::string plain = text.substr(http, ssl - http);
  EXPECT_EQ(plain, "upstream backendsHTTP7 {\n\tzone backends7 64k;\n\tserver 10.0.0.1:80;\n}\n\n");
  EXPECT_NE(text.find("# HEALTHCHECK:", ssl), std::string::npos);
  EXPECT_NE(text.find("get_healthy_servers_with_config(\"backendsSSL7\")"), std::string::npos);
}

// Both layouts apply to this record: the backends are mixed and the port map is on. Only the split
// pools may appear, and no map variable.
TEST(BuildTest, SplitLayoutWinsOverThePortMap) {
  auto r = Site(8, {B("10.0.0.1", "80"), B("10.0.0.2", "443", 1)});
  r.MapBackendsByPort = 1;
  const auto text = Build(r).text;
  EXPECT_NE(text.find("upstream backendsHTTP8 {"), std::string::npos) << text;
  EXPECT_NE(text.find("upstream backendsSSL8 {"), std::string::npos);
  EXPECT_EQ(text.find("backend_upstream_8"), std::string::npos);
}

// Rows one and three share port 8080 and land in one pool although the 8081 row stands between
// them.
TEST(BuildTest, OnePoolPerPortWithItsOwnZoneAndTheMap) {
  auto r = Site(9, {B("10.0.0.1", "8080"), B("10.0.0.2", "8081"), B("10.0.0.3", "8080")});
  r.MapBackendsByPort = 1;
  const auto text = Build(r).text;
  EXPECT_NE(text.find("upstream backends9_8080 {\n\tzone backends9_8080 64k;\n"
                      "\tserver 10.0.0.1:8080; \n\n\tserver 10.0.0.3:8080; \n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("upstream backends9_8081 {\n\tzone backends9_8081 64k;\n"),
            std::string::npos);
  // The map has no default line, so nginx gives the variable an empty value for a server port
  // outside the list.
  EXPECT_NE(text.find("map $server_port $backend_upstream_9 {\n\t 8080 backends9_8080;\n"
                      "\t 8081 backends9_8081;\n}"),
            std::string::npos)
      << text;
}

TEST(UpstreamHeadersTest, ZoneKeepAliveAndMethod) {
  struct Case {
    const char* name;
    std::int64_t type, zone, keepalive, rqs, hour, timeout, method, check;
    const char* want;
  };
  // Zone sizes below 32 fall back to 64, and 32 itself is kept. Each keep-alive line needs the one
  // before it: with 10, 0, 1 and 60 only "keepalive 10;" is written, as the request count of 0
  // ends the chain. The check silences keep-alive and method on an HTTP site, but a stream site
  // keeps its method.
  const Case cases[] = {
      {"zone 0", 2, 0, 0, 0, 0, 0, 0, 0, "\tzone backends4 64k;"},
      {"zone 31", 2, 31, 0, 0, 0, 0, 0, 0, "\tzone backends4 64k;"},
      {"zone 32", 2, 32, 0, 0, 0, 0, 0, 0, "\tzone backends4 32k;"},
      {"keep-alive chain", 2, 64, 10, 100, 1, 60, 1, 0,
       "\tzone backends4 64k;\n\tkeepalive 10;\n\tkeepalive_requests 100;\n\tkeepalive_time 1;\n"
       "\tkeepalive_timeout 60;\n\tleast_conn;"},
      {"chain stops at the first 0", 2, 64, 10, 0, 1, 60, 2, 0,
       "\tzone backends4 64k;\n\tkeepalive 10;\n\tip_hash;"},
      {"cookie hash", 2, 64, 0, 0, 0, 0, 3, 0,
       "\tzone backends4 64k;\n\thash $cookie_lbsessionid consistent;"},
      {"address hash", 2, 64, 0, 0, 0, 0, 4, 0,
       "\tzone backends4 64k;\n\thash $binary_remote_addr consistent;"},
      {"unknown method", 2, 64, 0, 0, 0, 0, 9, 0, "\tzone backends4 64k;"},
      {"check on: zone alone", 2, 64, 10, 100, 0, 0, 1, 1, "\tzone backends4 64k;"},
      {"stream: no keep-alive, address hash", 5, 64, 10, 100, 1, 1, 2, 0,
       "\tzone backends4 64k;\n\thash $remote_addr consistent;"},
      {"stream: no cookie hash", 15, 64, 0, 0, 0, 0, 3, 0, "\tzone backends4 64k;"},
      {"stream: binary address hash", 5, 64, 0, 0, 0, 0, 4, 0,
       "\tzone backends4 64k;\n\thash $binary_remote_addr consistent;"},
      {"stream with check keeps its method", 5, 64, 0, 0, 0, 0, 1, 1,
       "\tzone backends4 64k;\n\tleast_conn;"},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf r;
    r.ID = 4;
    r.Type = c.type;
    r.LBZone = c.zone;
    r.BackEndsKeepAlive = c.keepalive;
    r.BackEndsKeepAliveRQS = c.rqs;
    r.BackEndsKeepAliveHour = c.hour;
    r.BackEndsKeepAliveTimeOut = c.timeout;
    r.LBMethod = c.method;
    r.ActiveHealthCheckEnabled = c.check;
    // Two addresses, so that the zone is due in every case; with a single one it would vanish from
    // the expected texts.
    r.Backends = {B("10.0.0.1", "80"), B("10.0.0.2", "80")};
    EXPECT_EQ(upstreamHeaders(r), c.want) << c.name;
  }
}

// The zone only where the workers have a pool's state to share.
TEST(UpstreamHeadersTest, ZoneOnlyWherePeersHaveStateToShare) {
  struct Case {
    const char* name;
    std::vector<NginxBackends> backends;
    std::int64_t method, check;
    const char* want;
  };
  // What counts is the number of usable peers, not of rows: port 0 and the host "ab" are skipped,
  // which leaves one address and no zone. Two ports of one address are two peers. A host name
  // keeps the zone even alone, as it may resolve to several addresses, and so does the health
  // check.
  const Case cases[] = {
      {"one address", {B("10.0.0.1", "80")}, 0, 0, ""},
      {"one address, least_conn", {B("10.0.0.1", "80")}, 1, 0, "\tleast_conn;"},
      {"one address beside unusable rows",
       {B("10.0.0.1", "80"), B("10.0.0.2", "0"), B("ab", "80")},
       0,
       0,
       ""},
      {"two addresses", {B("10.0.0.1", "80"), B("10.0.0.2", "80")}, 0, 0, "\tzone backends4 64k;"},
      {"two ports of one address",
       {B("10.0.0.1", "80"), B("10.0.0.1", "81")},
       0,
       0,
       "\tzone backends4 64k;"},
      {"one host name", {B("web.lan", "80")}, 0, 0, "\tzone backends4 64k;"},
      {"one address under the health check", {B("10.0.0.1", "80")}, 0, 1, "\tzone backends4 64k;"},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf r;
    r.ID = 4;
    r.Type = 2;
    r.LBMethod = c.method;
    r.ActiveHealthCheckEnabled = c.check;
    r.Backends = c.backends;
    EXPECT_EQ(upstreamHeaders(r), c.want) << c.name;
  }
}

// A lone server without a zone: nginx takes the pool.
TEST(BuildTest, OneAddressPoolHasNoZone) {
  EXPECT_EQ(Body(Build(Site(3, {B("10.0.0.1", "80")})).text),
            "upstream backends3 {\n\tserver 10.0.0.1:80;\n\n\n}\n");
}

TEST(BuildTest, StreamPoolHasNoBalancerBlock) {
  auto r = Site(5, {B("10.0.0.1", "53"), B("10.0.0.2", "853", 1)});
  // Changed after Site has already marked the record as split (one plain, one TLS backend), so the
  // test shows that the stream type overrides that mark.
  r.Type = 5;
  r.BackEndsKeepAlive = 10;
  r.ActiveHealthCheckEnabled = 1;
  const auto text = Build(r).text;
  EXPECT_NE(text.find("upstream backends5 {"), std::string::npos) << text;  // never split
  EXPECT_EQ(text.find("balancer_by_lua_block"), std::string::npos);
  EXPECT_EQ(text.find("keepalive"), std::string::npos);
}

TEST(HealthCheckLineTest, Forms) {
  struct Case {
    const char* name;
    void (*set)(NginxSingleMainConf&);
    const char* want;
  };
  // Type 0 is tcp, 1 http, 2 https and 4 grpc. The tcp form ends its fixed part with a blank even
  // when nothing follows, which is why tcp_expect comes after two. In the full form the slow_rises
  // and slow_falls values repeat the rises and falls of the check, 2 and 3.
  const Case cases[] = {
      {"off", [](NginxSingleMainConf& r) { r.ActiveHealthCheckEnabled = 0; }, ""},
      {"http with uri only",
       [](NginxSingleMainConf& r) {
         r.HealthCheckTypeSelected = 1;
         r.ActiveHealthCheckHTTPUri = "/health";
       },
       "# HEALTHCHECK: type=http interval=5 timeout=3 rises=2 falls=3 uri=/health"},
      {"tcp without send or expect", [](NginxSingleMainConf& r) { r.HealthCheckTypeSelected = 0; },
       "# HEALTHCHECK: type=tcp interval=5 timeout=3 rises=2 falls=3 "},
      {"tcp with expect: two blanks",
       [](NginxSingleMainConf& r) { r.ActiveHealthCheckTCPExpected = "OK"; },
       "# HEALTHCHECK: type=tcp interval=5 timeout=3 rises=2 falls=3  tcp_expect=OK"},
      {"grpc without service", [](NginxSingleMainConf& r) { r.HealthCheckTypeSelected = 4; },
       "# HEALTHCHECK: type=grpc interval=5 timeout=3 rises=2 falls=3"},
      {"all options",
       [](NginxSingleMainConf& r) {
         r.HealthCheckTypeSelected = 2;
         r.ActiveHealthCheckHTTPUri = "/h";
         r.ActiveHealthCheckHTTPExpectedStatus = "200";
         r.ActiveHealthCheckOverwritePort = 8443;
         r.ActiveHealthCheckOverwriteInterface = "eth0";
         r.ActiveHealthCheckInitialDown = 1;
         r.ActiveHealthCheckPersistent = 1;
         r.ActiveHealthCheckEnableDNSDiscovery = 1;
         r.ActiveHealthCheckDNSDiscoveryDNS = "svc.lan";
         r.ActiveHealthCheckDNSDiscoveryDNSType = 2;
         r.ActiveHealthCheckDNSDiscoveryDNSResolver = "10.0.0.53";
         r.ActiveHealthCheckEnableAdaptivePerformanceTracking = 1;
         r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightResponseTimeThreshold = 100;
         r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightFactor = 2;
         r.ActiveHealthCheckAdaptivePerformanceRemoveThreshold = 900;
       },
       "# HEALTHCHECK: type=https interval=5 timeout=3 rises=2 falls=3 port=8443 bind=eth0 "
       "initial_down persistent dns-discovery=svc.lan dns-interval=30 dns-type=SRV "
       "dns-resolver=10.0.0.53 uri=/h expected_status=200 response_time_threshold=100ms "
       "slow_action=adjust_weight weight_adjustment_factor=2 slow_rises=2 slow_falls=3 "
       "response_time_threshold_critical=900ms slow_action_critical=remove slow_rises_critical=2 "
       "slow_falls_critical=3"},
      {"line breaks cannot escape the comment",
       [](NginxSingleMainConf& r) {
         r.HealthCheckTypeSelected = 1;
         // A kept line break would end the "#" comment and turn "}" and the server line into live
         // configuration. Each break becomes a blank, so everything stays on the comment line.
         r.ActiveHealthCheckHTTPUri = "/x\n}\nserver 1.2.3.4:80;";
       },
       "# HEALTHCHECK: type=http interval=5 timeout=3 rises=2 falls=3 uri=/x } server "
       "1.2.3.4:80;"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no option leaks into the next one.
    auto r = Site(1, {});
    r.ActiveHealthCheckEnabled = 1;
    // Runs after the check is switched on, which lets the "off" case switch it off again.
    c.set(r);
    EXPECT_EQ(HealthCheckLine(r), c.want) << c.name;
  }
}

// The backend has fail_timeout and max_fails and the site asks for least_conn, yet none of them is
// written. The expected text runs from the opening brace to the balancer without a gap, so any
// extra line would fail it.
TEST(BuildTest, CheckOnDropsPassiveChecksAndKeepsTheZoneAlone) {
  auto b = B("10.0.0.1", "80");
  b.FailTimeout = NullString{"10", true};
  b.MaxFails = NullString{"3", true};
  auto r = Site(6, {b});
  r.ActiveHealthCheckEnabled = 1;
  r.HealthCheckTypeSelected = 1;
  r.ActiveHealthCheckHTTPUri = "/health";
  r.LBMethod = 1;
  const auto text = Build(r).text;
  EXPECT_NE(text.find("{\n\tzone backends6 64k;\n\tserver 10.0.0.1:80;\n# HEALTHCHECK: type=http "
                      "interval=5 timeout=3 rises=2 falls=3 uri=/health\nbalancer_by_lua_block"),
            std::string::npos)
      << text;
}

TEST(BuildTest, DirectorySubPools) {
  auto r = Site(3, {B("10.0.0.1", "80")});
  NginxBackendsDirectories a;
  // Address and name in one field: the server line takes the part before the parenthesis. As that
  // part is an IP address, the header name comes from inside, "app.lan". For "web.lan(other)" the
  // part before is already a name, so it serves as both and "other" is dropped.
  a.Hostname = "10.0.0.5(app.lan)";
  a.Port = "8080";
  a.Directory_id = 41;
  a.UseSSL = 1;
  a.Root = "/app";
  NginxBackendsDirectories b;
  b.Hostname = "web.lan(other)";
  b.Port = "80";
  b.Directory_id = 2;
  NginxBackendsDirectories bad;
  bad.Hostname = "x;y";
  bad.Port = "80";
  // The same directory as the usable `b`, so the refusal must leave a comment in that pool, after
  // the good server line, and not remove the pool.
  bad.Directory_id = 2;
  r.BackendsDir = std::vector{a, b, bad};
  const auto out = Build(r);
  EXPECT_NE(out.text.find("upstream SubBackends3_41{\n\tserver 10.0.0.5:8080;\n}"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("upstream SubBackends3_2{\n\tserver web.lan:80;\n#\t"),
            std::string::npos);
  EXPECT_EQ(out.text.find("x;y:80;"), std::string::npos);
  EXPECT_EQ(out.record.Directories_backends_headers->at(41), "app.lan");
  EXPECT_EQ(out.record.Directories_backends_headers->at(2), "web.lan");
  EXPECT_EQ(out.record.Directories_backends_root->at(41), "/app");
  EXPECT_EQ(out.record.Directories_backends_options->at(41).at("UseSSL"), 1);
  EXPECT_TRUE(out.record.Directories_backends_names->empty());
  // Without a separator both names would read SubBackends341.
  EXPECT_NE(SubBackendsName(3, 41), SubBackendsName(34, 1));
}

// The backend list is empty, which for the type 2 sites above means no pool at all; type 19 gets
// its fixed local server regardless.
TEST(BuildTest, MattermostPoolIsFixed) {
  auto r = Site(19, {});
  r.Type = 19;
  EXPECT_EQ(Build(r).text, "upstream backends19 {\n\tserver 127.0.0.1:8065;\n\tkeepalive 32;\n}");
}

TEST(DynamicDestinationTest, RewritesTheExtension) {
  struct Case {
    std::int64_t ext;
    const char* dst;
    const char* host;
    const char* rewritten;
  };
  const Case cases[] = {
      {1, "www.example.com", "$dynaPrefix.www.$dynaExt", "www.$dynaExt"},
      {1, "intranet", "$dynaPrefix.intranet.$dynaExt", "intranet.$dynaExt"},
      {1, "a.b", "$dynaPrefix.a.b.$dynaExt", "a.b.$dynaExt"},
      {0, "www.example.com", "$dynaPrefix.www.example.com", "www.example.com"},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf r;
    r.FSDynamicsExt = c.ext;
    r.FSDynamicsDst = c.dst;
    const auto out = DynamicDestinationVars(r);
    EXPECT_EQ(out.host, c.host) << c.dst;
    EXPECT_EQ(out.record.FSDynamicsDst, c.rewritten) << c.dst;
  }
}

class AsLocationTest : public LogTest {
 protected:
  // The hook is shared by the whole process and the lambda set in the test refers to a local
  // variable of it. Left in place, a later call would write through a dangling reference.
  void TearDown() override { sitehooks::SetHeaders.Reset(); }
};

TEST_F(AsLocationTest, NamedLocationsOfSplitAndDynamicBackends) {
  bool forced = false;
  // Replaces the header writer with one fixed line, so the expected text depends on AsLocation
  // alone, and records the `force` argument it was called with.
  sitehooks::SetHeaders.Set([&](bool force, const NginxSingleMainConf&) {
    forced = force;
    return std::string("\tproxy_set_header X-Real-IP $remote_addr;");
  });
  auto r = Site(7, {B("10.0.0.1", "80"), B("10.0.0.2", "443", 1)});
  r.RemotePath = "/app/";
  EXPECT_EQ(AsLocation(r),
            "\tlocation @https_backend7 {\n\t\tproxy_pass https://backendsSSL7/app/;\n"
            "\tproxy_set_header X-Real-IP $remote_addr;\n\t}\n"
            "\tlocation @http_backend7 {\n\t\tproxy_pass http://backendsHTTP7/app/;\n"
            "\tproxy_set_header X-Real-IP $remote_addr;\n\t}");
  EXPECT_TRUE(forced);

  // The same split record turned dynamic: the target is now the rewritten host instead of a pool
  // name. The path is emptied so that the ";" follows the host directly.
  r.ForwardServersDynamics = 1;
  r.FSDynamicsExt = 1;
  r.FSDynamicsDst = "www.example.com";
  r.RemotePath = "";
  const auto text = AsLocation(r);
  EXPECT_NE(text.find("\t\tproxy_pass https://$dynaPrefix.www.$dynaExt;"), std::string::npos);
  EXPECT_NE(text.find("\t\tproxy_pass http://$dynaPrefix.www.$dynaExt;"), std::string::npos);

  // The ";" would close proxy_pass and let "return 200" stand as a directive, so the location is
  // not written for such a destination.
  r.FSDynamicsDst = "evil;return 200";
  EXPECT_EQ(AsLocation(r).find("@https_backend"), std::string::npos);

  EXPECT_EQ(AsLocation(Site(8, {B("10.0.0.1", "80")})), "");  // nothing to dispatch
}

// The record is marked as split but not as loaded. Type 4 returns empty without complaint, while
// type 2 returns empty and logs the alert.
TEST_F(AsLocationTest, ConsoleSiteAndUnloadedBackends) {
  auto r = Site(4, {B("10.0.0.1", "80"), B("10.0.0.2", "443", 1)});
  r.Type = 4;
  r.BackendsLoaded = false;
  EXPECT_EQ(AsLocation(r), "");
  // Must come before the second call: the log only grows, and that call writes the very line that
  // has to be absent here.
  EXPECT_EQ(Log().find("ALERT"), std::string::npos);
  r.Type = 2;
  EXPECT_EQ(AsLocation(r), "");
  EXPECT_NE(Log().find("ALERT: Backends was not loaded before this function!"), std::string::npos);
}

}  // namespace
}  // namespace Backends
