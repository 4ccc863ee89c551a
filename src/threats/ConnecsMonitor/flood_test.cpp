// Flood blocking and the AS lookups against dnsmasq and a stub of the
// blocking service on its unix socket; the ASN metrics; the exporter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "support/dnsfakes.h"
#include "support/support.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {
namespace {

using namespace std::chrono_literals;

// An empty value is stored as "!nil". The tests that set "" count on GET_INFO_STR giving it back
// as empty, as SetDefaultFloodBlockConfig writes its default in that case alone.
void SetSetting(const std::string& key, const std::string& value) {
  sockets::SetTemp("SET:" + key, value.empty() ? std::string("!nil") : value);
}

// The blocking service: records each request line and answers `status`.
class BlockStub {
 public:
  // The directory must exist and an old socket file must be gone, or bind fails. listen runs
  // before the thread starts, so a client can connect at once and waits in the queue until Serve
  // accepts it.
  explicit BlockStub(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before fd_ is closed, so Serve never polls a closed descriptor. The
  // socket file stays behind; with no listener, connecting to it is refused.
  ~BlockStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy, so a test can compare it while Serve goes on adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Atomic because the test changes it while the thread runs; the new value applies from the next
  // reply on.
  std::atomic<int> status{200};

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop see stop_ without a connection to wake it.
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // A GET has no body, so the blank line after the headers ends the request. It may arrive in
      // several reads.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // The line is stored before the reply is sent. Once blockViaSocket has its answer, Lines()
        // already holds the request and the tests need not wait for it.
        std::lock_guard lk(mu_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
      }
      // The length covers the two bytes of "ok". Closing after the reply makes curl connect anew
      // for the next request, which this loop, serving one connection at a time, depends on.
      const std::string reply = "HTTP/1.1 " + std::to_string(status.load()) +
                                " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

std::string TXT(const std::string& address, const std::string& answer) {
  std::string reversed;
  std::string rest = address;
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.rfind('.');
    reversed += (dot == std::string::npos ? rest : rest.substr(dot + 1)) + ".";
    rest = dot == std::string::npos ? "" : rest.substr(0, dot);
  }
  return "--txt-record=" + reversed + "asn.test," + answer;
}

class MonitorFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone must match the one in TXT(), or the lookups miss the records below.
    SetSetting("FloodBlockASNZone", "asn.test");
    // With the database off the AS numbers come from DNS, whose queries can be counted.
    SetSetting("EnableGeoipUpdate", "0");
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(
        root_.path(), "",
        std::vector<std::string>{
            "--log-queries", "--local=/asn.test/",
            TXT("203.0.113.7", "7552 | 203.0.113.0/24 | VN | apnic"),
            TXT("203.0.113.8", "7552 | 203.0.113.0/24"), TXT("203.0.113.9", "7552"),
            TXT("203.0.113.10", "7552"), TXT("203.0.113.11", "7552"), TXT("203.0.113.12", "7552"),
            TXT("203.0.113.13", "7552"), TXT("198.51.100.1", "15169 | 198.51.100.0/24"),
            TXT("198.51.100.2", "65001\"x")});
    ASSERT_TRUE(dns_->ok());
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
    // The path is kBlockSocket below the test's root, where blockViaSocket looks for it.
    stub_ = std::make_unique<BlockStub>(root_("/run/nfqueue.sock"));
  }
  // Later tests in the same process must not be sent to a server that is gone.
  void TearDown() override { ::unsetenv("REVERSE_PROXY_DNS_SERVER"); }

  // Without the second call a configuration loaded less than 30 seconds ago would still be in use.
  void Config(const std::string& json) {
    SetSetting("FloodBlockASNs", json);
    ForgetFloodBlockConfig();
  }
  // Counts from the log of dnsmasq, another process, which may write a line after the lookup has
  // returned. Tests that expect queries therefore wait for the count.
  int TxtQueries() {
    const std::string log = testsupport::ReadFile(root_("/dnsmasq.log"));
    int n = 0;
    for (auto at = log.find("query[TXT]"); at != std::string::npos;
         at = log.find("query[TXT]", at + 1)) {
      ++n;
    }
    return n;
  }

  // Declared first and so destroyed last: the socket and the log of the two servers below lie in
  // this directory.
  testsupport::TempRoot root_;
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
  std::unique_ptr<BlockStub> stub_;
};

TEST(MonitorFlood, PrivateAddresses) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {{"10.1.2.3", true},
                        {"127.0.0.1", true},
                        {"::1", true},
                        {"169.254.1.1", true},
                        {"172.16.0.1", true},
                        {"172.32.0.1", false},
                        {"192.168.9.9", true},
                        {"fd00::5", true},
                        {"fe80::1", true},
                        {"::ffff:10.0.0.1", true},
                        {"203.0.113.7", false},
                        {"2001:db8::1", false},
                        {"1.2.3.4, 5.6.7.8", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(isPrivateIP(c.address), c.is_private) << c.address;
}

// The routes show each site's settings in their stored order.
TEST(MonitorFlood, ConfigRoutesKeepTheMemberOrder) {
  testsupport::TempRoot root;
  // Written as the settings file itself, not through the temporary cache, so the routes read it
  // from disk. The null site must survive the way through ParseConfig and back.
  testsupport::WriteFile(
      root("/etc/zelmar-core/settings/Daemons/FloodBlockASNs"),
      R"({"7":{"Enable":1,"ASNsToblock":["7552","45899"],"TTL":600},"10":null})");
  const std::string services =
      R"("services":{"10":null,"7":{"Enable":1,"ASNsToblock":["7552","45899"],"TTL":600}})";
  // Both ASNs come from site 7; the null site adds none. The answer lists "10" ahead of "7", the
  // reverse of the file.
  EXPECT_EQ(apiFloodBlockReload().body, R"~({"message":"flood block config reloaded (2 ASNs)",)~" +
                                            services + R"(,"status":true})");
  EXPECT_EQ(apiFloodBlockConfig().body, "{" + services + R"(,"status":true})");
}

TEST_F(MonitorFloodTest, DefaultConfigBlocksListedASOnceAndDedups) {
  // Empty, so that the next call has a reason to write the default.
  SetSetting("FloodBlockASNs", "");
  SetDefaultFloodBlockConfig();
  EXPECT_EQ(
      sockets::GET_INFO_STR("FloodBlockASNs"),
      R"({"7":{"Enable":1,"ASNsToblock":["45899","7552","17639","133481","132199","17552"],"TTL":28800}})");
  ForgetFloodBlockConfig();
  // The first call blocks and the two after it are skipped. Site 3 has no entry in the default
  // configuration, yet counts as skipped, because the dedup check comes before the configuration
  // is read.
  processFloodBlock("203.0.113.7", 7, 444);
  processFloodBlock("203.0.113.7", 7, 444);
  processFloodBlock("203.0.113.7", 3, 444);  // dedup is per address, not per site
  EXPECT_EQ(stub_->Lines(), std::vector<std::string>{
                                "GET /crowdsec/block/203.0.113.7/28800/flood-asn-444 HTTP/1.1"});
  EXPECT_EQ(Flood().blocked.load(), 1u);
  EXPECT_EQ(Flood().skipped.load(), 2u);
  EXPECT_EQ(DedupSize(), 1u);
  EXPECT_EQ(ASNCacheSize(), 1u);

  // Cleared 8 hours and a bit later, the address can be blocked again.
  futils::SetNowForTest(futils::Now() + 8h + 1min);
  cleanupFloodCaches();
  EXPECT_EQ(DedupSize(), 0u);
  EXPECT_EQ(ASNCacheSize(), 0u);

  // A non-empty setting is left alone, even an unreadable one.
  SetSetting("FloodBlockASNs", "{bad");
  SetDefaultFloodBlockConfig();
  EXPECT_EQ(sockets::GET_INFO_STR("FloodBlockASNs"), "{bad");
}

TEST_F(MonitorFloodTest, Decision) {
  // Sites 7, 8 and 10 must end up with the default TTL of 28800, from 0, a negative value and a
  // missing member. Site 9 has its keys in lower case, 10 blanks around the number and 11 a prefix
  // that must not match. Sites 12 to 15 are off in four different ways.
  Config(R"({"7":{"Enable":1,"ASNsToblock":["7552"],"TTL":0},
             "8":{"Enable":1,"ASNsToblock":["7552"],"TTL":-5},
             "9":{"enable":1,"asnstoblock":["7552"],"ttl":600},
             "10":{"Enable":1,"ASNsToblock":[" 7552 "]},
             "11":{"Enable":1,"ASNsToblock":["AS7552"]},
             "12":{"Enable":0,"ASNsToblock":["7552"]},
             "13":{"Enable":2,"ASNsToblock":["7552"]},
             "14":{"Enable":1},
             "15":null})");
  struct Case {
    const char* name;
    const char* address;
    std::int64_t site;
    const char* request;  // nullptr: nothing is sent
    // Expected increase of each counter, and of the TXT queries dnsmasq logs.
    int blocked, skipped, dns_fail, lookups;
  };
  const Case cases[] = {
      {"private", "10.1.2.3", 7, nullptr, 0, 0, 0, 0},
      {"loopback", "::1", 7, nullptr, 0, 0, 0, 0},
      {"link-local", "169.254.1.1", 7, nullptr, 0, 0, 0, 0},
      {"TTL 0", "203.0.113.8", 7, "/203.0.113.8/28800/", 1, 0, 0, 1},
      {"dedup hit", "203.0.113.8", 7, nullptr, 0, 1, 0, 0},
      {"TTL -5", "203.0.113.9", 8, "/203.0.113.9/28800/", 1, 0, 0, 1},
      {"TTL 600, keys in any case", "203.0.113.10", 9, "/203.0.113.10/600/", 1, 0, 0, 1},
      {"entry with blanks", "203.0.113.11", 10, "/203.0.113.11/28800/", 1, 0, 0, 1},
      {"entry AS7552", "203.0.113.12", 11, nullptr, 0, 0, 0, 1},
      {"Enable 0", "203.0.113.13", 12, nullptr, 0, 0, 0, 0},
      {"Enable 2", "203.0.113.13", 13, nullptr, 0, 0, 0, 0},
      {"no list", "203.0.113.13", 14, nullptr, 0, 0, 0, 0},
      {"null entry", "203.0.113.13", 15, nullptr, 0, 0, 0, 0},
      {"site not configured", "203.0.113.13", 99, nullptr, 0, 0, 0, 0},
      {"AS not listed", "198.51.100.1", 7, nullptr, 0, 0, 0, 1},
      {"no AS", "198.51.100.77", 7, nullptr, 0, 0, 1, 1},
      {"IPv6 without the database", "2001:db8::7", 7, nullptr, 0, 0, 1, 0},
      {"two addresses", "203.0.113.7, 203.0.113.8", 7, nullptr, 0, 0, 1, 0},
      {"path in the address", "203.0.113.7/../x", 7, nullptr, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = stub_->Lines().size();
    // The counters run on through the cases, so differences are compared.
    const auto blocked = Flood().blocked.load(), skipped = Flood().skipped.load(),
               dns_fail = Flood().dns_fail.load();
    const int queries = TxtQueries();
    processFloodBlock(c.address, c.site, 444);
    const auto after = stub_->Lines();
    if (c.request == nullptr) {
      EXPECT_EQ(after.size(), lines);
    } else {
      ASSERT_EQ(after.size(), lines + 1);
      EXPECT_EQ(after.back(),
                std::string("GET /crowdsec/block") + c.request + "flood-asn-444 HTTP/1.1");
    }
    EXPECT_EQ(Flood().blocked.load() - blocked, static_cast<std::uint64_t>(c.blocked));
    EXPECT_EQ(Flood().skipped.load() - skipped, static_cast<std::uint64_t>(c.skipped));
    EXPECT_EQ(Flood().dns_fail.load() - dns_fail, static_cast<std::uint64_t>(c.dns_fail));
    // Waits until the log has caught up; the exact comparison after it then catches a query too
    // many. With 0 expected the wait ends at once.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return TxtQueries() - queries >= c.lookups; }));
    EXPECT_EQ(TxtQueries() - queries, c.lookups);
  }
}

TEST_F(MonitorFloodTest, RefusedOrUnreachableBlockIsTriedAgain) {
  Config(R"({"7":{"Enable":1,"ASNsToblock":["7552"],"TTL":1}})");
  // 204 is a success in HTTP, but only 200 means blocked. Neither answer may put the address in
  // the dedup map, or the later attempts would be skipped and prove nothing.
  for (int status : {204, 500}) {
    stub_->status = status;
    processFloodBlock("203.0.113.7", 7, 444);
  }
  // The socket file is left without a listener, so curl fails to connect, a different path from a
  // refusal by status.
  stub_.reset();  // the service is gone
  processFloodBlock("203.0.113.7", 7, 444);
  EXPECT_EQ(Flood().blocked.load(), 0u);
  EXPECT_EQ(DedupSize(), 0u);
  // A new stub answers 200 again. The same address must now get through, which shows that the
  // three failures left nothing behind.
  stub_ = std::make_unique<BlockStub>(root_("/run/nfqueue.sock"));
  processFloodBlock("203.0.113.7", 7, 444);
  EXPECT_EQ(Flood().blocked.load(), 1u);
}

TEST_F(MonitorFloodTest, ASNMetricsCountRefusalsPerASAndSite) {
  // A fixed clock makes window_start and elapsed_sec in the answers exact.
  futils::SetNowForTest(
      TimePoint{std::chrono::seconds(futils::timestrZToInt("2025-03-01T12:00:00Z"))});
  // After the clock is set, so the window starts at noon of that day.
  ResetASNMetrics(futils::Now());
  recordASNMetric("203.0.113.7", 3, 404);
  recordASNMetric("203.0.113.7", 3, 444);
  recordASNMetric("203.0.113.8", 5, 403);
  // This address and the next must leave no trace in the answers below.
  recordASNMetric("10.0.0.1", 3, 403);       // private
  recordASNMetric("198.51.100.77", 3, 403);  // no AS
  futils::AdvanceNowForTest(90s);
  const Reply all = apiASNMetrics();
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"asns":[{"asn":"7552","unique_ips":2,"total_requests":3,"statuses":{)"
                      R"("403":{"requests":1,"unique_ips":1},"404":{"requests":1,"unique_ips":1},)"
                      R"("444":{"requests":1,"unique_ips":1}}}],"elapsed_sec":90,"status":true,)"
                      R"("window_start":"2025-03-01T12:00:00Z"})");
  EXPECT_EQ(apiASNMetricsByService("5").body,
            R"({"asns":[{"asn":"7552","unique_ips":1,"total_requests":1,"statuses":{)"
            R"("403":{"requests":1,"unique_ips":1}}}],"elapsed_sec":90,"service_id":5,)"
            R"("status":true,"window_start":"2025-03-01T12:00:00Z"})");
  // A negative number is still a valid id; it is echoed back instead of being refused.
  EXPECT_NE(apiASNMetricsByService("-1").body.find(R"("service_id":-1)"), std::string::npos);
  // The whole text must be an integer: "5x" is refused even though it starts with one.
  for (const char* bad : {"abc", "", "5x", "1.5"}) {
    const Reply r = apiASNMetricsByService(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"invalid serviceid","status":false})");
  }
}

TEST_F(MonitorFloodTest, ExporterBody) {
  const TimePoint noon{std::chrono::seconds(futils::timestrZToInt("2025-03-01T12:00:00Z"))};
  futils::SetNowForTest(noon);
  ResetASNMetrics(noon);
  {
    // The monitor's shared state is changed under its lock, as other threads may use it.
    std::unique_lock lk(Live().mu);
    Live().start = noon;
  }
  // Site 4 gets 4 requests from 2 clients: two legitimate, one illegitimate (404) and one server
  // error (500). Site 6 gets 206 and 410, which are in none of the three status lists, so its
  // class totals are 0 although both show up in the request counts. The clients are plain letters,
  // since these counts need no real address.
  for (auto [ip, site, status] : std::vector<std::tuple<const char*, int, int>>{{"a", 4, 200},
                                                                                {"a", 4, 200},
                                                                                {"b", 4, 404},
                                                                                {"b", 4, 500},
                                                                                {"c", 6, 206},
                                                                                {"c", 6, 410}}) {
    AddUpdate(connUpdate{ip, site, status});
  }
  // The AS text of this address contains a quote, which must come out as \" inside the label. The
  // lookup also leaves the one entry that the AS cache gauge below reports.
  recordASNMetric("198.51.100.2", 3, 403);
  // Half a second checks that the elapsed gauges keep their fraction.
  futils::AdvanceNowForTest(2500ms);
  const std::string body = PrometheusBody();
  // The whole text is compared, so the order of the metrics, their help lines and the blank lines
  // between the groups are fixed too. A change in the exporter's output has to be made here as
  // well.
  EXPECT_EQ(body,
            R"(# HELP reverseproxy_window_elapsed_seconds Seconds elapsed in current 10-min window
# TYPE reverseproxy_window_elapsed_seconds gauge
reverseproxy_window_elapsed_seconds 2.5

# HELP reverseproxy_window_requests_total Requests in current 10-min window
# TYPE reverseproxy_window_requests_total gauge
reverseproxy_window_requests_total{service_id="4",status="200"} 2
reverseproxy_window_requests_total{service_id="4",status="404"} 1
reverseproxy_window_requests_total{service_id="4",status="500"} 1
reverseproxy_window_requests_total{service_id="6",status="206"} 1
reverseproxy_window_requests_total{service_id="6",status="410"} 1

# HELP reverseproxy_window_unique_clients Unique client IPs in current 10-min window
# TYPE reverseproxy_window_unique_clients gauge
reverseproxy_window_unique_clients{service_id="4"} 2
reverseproxy_window_unique_clients{service_id="6"} 1

# HELP reverseproxy_window_legit_total Legitimate requests (200,201,202,204,301,302,304,307,308)
# TYPE reverseproxy_window_legit_total gauge

# HELP reverseproxy_window_illegit_total Illegitimate requests (400,401,403,404,405,429,444,499)
# TYPE reverseproxy_window_illegit_total gauge

# HELP reverseproxy_window_server_err_total Server error requests (408,500,502,503,504)
# TYPE reverseproxy_window_server_err_total gauge
reverseproxy_window_legit_total{service_id="4"} 2
reverseproxy_window_illegit_total{service_id="4"} 1
reverseproxy_window_server_err_total{service_id="4"} 1
reverseproxy_window_legit_total{service_id="6"} 0
reverseproxy_window_illegit_total{service_id="6"} 0
reverseproxy_window_server_err_total{service_id="6"} 0

# HELP reverseproxy_flood_blocked_total IPs blocked via flood ASN blocking
# TYPE reverseproxy_flood_blocked_total counter
reverseproxy_flood_blocked_total 0

# HELP reverseproxy_flood_skipped_total IPs skipped due to dedup
# TYPE reverseproxy_flood_skipped_total counter
reverseproxy_flood_skipped_total 0

# HELP reverseproxy_flood_dns_fail_total DNS lookup failures
# TYPE reverseproxy_flood_dns_fail_total counter
reverseproxy_flood_dns_fail_total 0

# HELP reverseproxy_flood_dropped_total Channel overflow drops
# TYPE reverseproxy_flood_dropped_total counter
reverseproxy_flood_dropped_total 0

# HELP reverseproxy_update_dropped_total Main update channel overflow drops
# TYPE reverseproxy_update_dropped_total counter
reverseproxy_update_dropped_total 0

# HELP reverseproxy_flood_channel_length Current flood block channel length
# TYPE reverseproxy_flood_channel_length gauge
reverseproxy_flood_channel_length 0

# HELP reverseproxy_flood_dedup_size IPs in dedup map
# TYPE reverseproxy_flood_dedup_size gauge
reverseproxy_flood_dedup_size 0

# HELP reverseproxy_flood_asn_cache_size IPs in ASN cache
# TYPE reverseproxy_flood_asn_cache_size gauge
reverseproxy_flood_asn_cache_size 1

# HELP reverseproxy_asn_window_elapsed_seconds Seconds elapsed in current ASN metrics window (resets hourly)
# TYPE reverseproxy_asn_window_elapsed_seconds gauge
reverseproxy_asn_window_elapsed_seconds 2.5

# HELP reverseproxy_asn_requests_total Total requests per ASN per service
# TYPE reverseproxy_asn_requests_total gauge

# HELP reverseproxy_asn_unique_ips Unique client IPs per ASN per service
# TYPE reverseproxy_asn_unique_ips gauge

# HELP reverseproxy_asn_legit_total Legitimate requests per ASN per service
# TYPE reverseproxy_asn_legit_total gauge

# HELP reverseproxy_asn_illegit_total Illegitimate requests per ASN per service
# TYPE reverseproxy_asn_illegit_total gauge

# HELP reverseproxy_asn_server_err_total Server error requests per ASN per service
# TYPE reverseproxy_asn_server_err_total gauge
reverseproxy_asn_requests_total{asn="65001\"x",service_id="3"} 1
reverseproxy_asn_unique_ips{asn="65001\"x",service_id="3"} 1
reverseproxy_asn_legit_total{asn="65001\"x",service_id="3"} 0
reverseproxy_asn_illegit_total{asn="65001\"x",service_id="3"} 1
reverseproxy_asn_server_err_total{asn="65001\"x",service_id="3"} 0
)");
}

TEST_F(MonitorFloodTest, ExporterFollowsItsSettingThroughTheRestartRoute) {
  // Derived from the process id, between 20000 and 39999, so test processes running side by side
  // rarely pick the same port.
  const int port = 20000 + ::getpid() % 20000;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  SetSetting("ConnectMonitorPrometheus", "1");
  SetSetting("ConnectMonitorPrometheusPort", std::to_string(port));
  EXPECT_EQ(apiPrometheusServerRestart().status, 200);
  // The headers are part of the output, and tr removes the carriage returns so that "\n\n" ends
  // them. An empty result means that nothing answered on the port.
  const auto scrape = [&](const std::string& path) {
    return testsupport::Capture("curl -si --max-time 10 " + url + path + " | tr -d '\\r'");
  };
  // The server may need a moment before it accepts connections.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !scrape("/metrics").empty(); }));
  const std::string metrics = scrape("/metrics");
  EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\n", 0), 0u) << metrics;
  EXPECT_NE(metrics.find("\nContent-Type: text/plain; version=0.0.4; charset=utf-8\n"),
            std::string::npos);
  // Skips the headers and the two newlines that end them.
  const std::string body = metrics.substr(metrics.find("\n\n") + 2);
  EXPECT_EQ(body.rfind("# HELP reverseproxy_window_elapsed_seconds Seconds elapsed in current "
                       "10-min window\n",
                       0),
            0u);
  int helps = 0;
  for (auto at = body.find("# HELP "); at != std::string::npos; at = body.find("# HELP ", at + 1)) {
    ++helps;
  }
  // 6 metrics for the 10-minute window, 8 for flood blocking and 6 for the AS window. It has to
  // grow with each metric added to the exporter.
  EXPECT_EQ(helps, 20);
  EXPECT_EQ(scrape("/").rfind("HTTP/1.1 404", 0), 0u);

  // The setting alone does not stop the server; the restart route reads it and leaves the port
  // closed.
  SetSetting("ConnectMonitorPrometheus", "0");
  apiPrometheusServerRestart();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return scrape("/metrics").empty(); }));
}

}  // namespace
}  // namespace ConnecsMonitor

namespace ConnecsMonitor {
namespace {

// A GeoLite2-ASN database with two networks, written by the MaxMind writer.
void WriteASNDatabase(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string script = path + ".pl";
  // Both networks are reserved for documentation, so the writer has to be told to keep such
  // ranges. One tree with ip_version 6 holds the IPv4 network as well. The number is a uint32, one
  // of the types lookupASNGeoIP accepts.
  testsupport::WriteFile(script, R"(use MaxMind::DB::Writer::Tree;
my %types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24,
  database_type => 'GeoLite2-ASN', languages => ['en'], description => {en => 'test'},
  remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{$_[0]} });
$tree->insert_network('198.51.100.0/24', {autonomous_system_number => 64500,
  autonomous_system_organization => 'Test One'});
$tree->insert_network('2001:db8::/32', {autonomous_system_number => 64501,
  autonomous_system_organization => 'Test Two'});
open my $fh, '>:raw', $ARGV[0] or die;
$tree->write_tree($fh);
)");
  // Warnings and errors of perl land in the captured text, so a missing module shows up here.
  // ASSERT leaves this helper alone; the calling test goes on.
  ASSERT_EQ(testsupport::Capture("perl " + script + " " + path + " 2>&1"), "");
}

TEST_F(MonitorFloodTest, DatabaseAnswersFirstAndDNSWhenItIsOffOrGone) {
  const std::string db = root_("/usr/local/share/GeoIP/GeoLite2-ASN.mmdb");
  // File and setting must both be in place before refreshGeoIPState, which opens the database only
  // if it finds the two.
  WriteASNDatabase(db);
  SetSetting("EnableGeoipUpdate", "1");
  refreshGeoIPState();
  const int queries = TxtQueries();
  EXPECT_EQ(lookupASN("198.51.100.5"), "64500");
  EXPECT_EQ(lookupASN("2001:db8::7"), "64501");
  EXPECT_EQ(lookupASN("203.0.113.7"), "7552");  // not in the database: DNS
  // One query for three lookups: the first two were answered by the database, which has no network
  // for 203.0.113.7.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TxtQueries() == queries + 1; }));

  // Without this the answers cached above would hide the change of source.
  ResetFloodState();
  std::filesystem::remove(db);
  refreshGeoIPState();
  EXPECT_EQ(lookupASN("2001:db8::7"), "");  // DNS knows no IPv6
  // The database held 64500 for this network, so 15169 proves that DNS gave the answer.
  EXPECT_EQ(lookupASN("198.51.100.1"), "15169");

  WriteASNDatabase(db);
  SetSetting("EnableGeoipUpdate", "0");
  refreshGeoIPState();
  ResetFloodState();
  EXPECT_EQ(lookupASN("198.51.100.5"), "");
}

// An address without AS number is not asked about again for a while: while
// DNS has no answer, each refused request of that client would cost a query.
TEST_F(MonitorFloodTest, AddressWithoutASIsNotAskedAgainAtOnce) {
  ResetFloodState();
  const int queries = TxtQueries();
  // Three lookups, two queries: the repeated address is answered from the miss list, while its
  // neighbour .78 has to be asked about.
  EXPECT_EQ(lookupASN("198.51.100.77"), "");
  EXPECT_EQ(lookupASN("198.51.100.77"), "");
  EXPECT_EQ(lookupASN("198.51.100.78"), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TxtQueries() >= queries + 2; }));
  EXPECT_EQ(TxtQueries(), queries + 2);

  // Longer than kASNMissLife, so the miss no longer counts even though no cleanup has run.
  futils::AdvanceNowForTest(std::chrono::minutes(2));
  EXPECT_EQ(lookupASN("198.51.100.77"), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TxtQueries() >= queries + 3; }));
  // The clock stands still here; dropping the miss list is what brings the fourth query.
  ResetFloodState();
  EXPECT_EQ(lookupASN("198.51.100.77"), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TxtQueries() >= queries + 4; }));
  EXPECT_EQ(TxtQueries(), queries + 4);
  futils::ResetNowForTest();
}

// The running monitor's once-a-minute tasks, on the daemon's clock, with the
// log in its file so that a test can wait for a line.
class MonitorMinuteTest : public MonitorFloodTest {
 protected:
  void SetUp() override {
    // The base class comes first, so DNS and the blocking service are ready before a test calls
    // Start.
    MonitorFloodTest::SetUp();
    ASSERT_TRUE(rplog::Setup(false));
    // The tests drive the clock themselves: nothing that waits for a minute to pass runs until
    // they move it.
    futils::SetNowForTest(
        TimePoint{std::chrono::seconds(futils::timestrZToInt("2025-03-01T12:03:00Z"))});
    start_ = futils::Now();
  }
  void TearDown() override {
    // The monitor is stopped while the DNS setting of the base class still stands, so its threads
    // do not outlive what they use.
    Stop();
    MonitorFloodTest::TearDown();
  }
  std::string Log() { return testsupport::ReadFile(root_("/var/log/reverse-proxy.log")); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Tests set the clock to offsets from here, so their steps do not add up small errors.
  TimePoint start_;
};

TEST_F(MonitorMinuteTest, ReporterLogsEachMinuteThatChangedACounter) {
  // The test sets up no rules of its own: the block below depends on the monitor putting the
  // default configuration, which lists AS 7552 for site 7, in place of the empty setting.
  SetSetting("FloodBlockASNs", "");
  Start();
  // One after the other: two workers that take the same address at once may
  // both block it.
  Record("203.0.113.7", 7, 444);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Flood().blocked.load() == 1; }));
  Record("203.0.113.7", 7, 444);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Flood().skipped.load() == 1; }));
  // The clock has not moved since Start, so no minute has passed and no report may be there yet.
  EXPECT_EQ(Count(Log(), "flood-stats/60s"), 0);

  futils::SetNowForTest(start_ + 61s);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Log().find(
               "flood-stats/60s: blocked=1 skipped=1 dns_fail=0 dropped=0 "
               "chan=0/100000 asn_cache=1 dedup=1\"") != std::string::npos;
  })) << Log();

  // A quiet minute logs nothing. The reporter empties the caches after its
  // report, so empty caches mean this minute's report has been decided.
  futils::SetNowForTest(start_ + 8h + 2min);
  ASSERT_TRUE(testsupport::WaitUntil([] { return DedupSize() == 0 && ASNCacheSize() == 0; }));
  EXPECT_EQ(Count(Log(), "flood-stats/60s"), 1) << Log();

  // The line gives the minute's increase, not the totals.
  Record("203.0.113.7/../x", 7, 444);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Flood().dns_fail.load() == 1; }));
  futils::SetNowForTest(start_ + 8h + 3min + 1s);
  // blocked and skipped are 0 here although both totals stand at 1.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Log().find(
               "flood-stats/60s: blocked=0 skipped=0 dns_fail=1 dropped=0 "
               "chan=0/100000 asn_cache=0 dedup=0\"") != std::string::npos;
  })) << Log();
  EXPECT_EQ(Count(Log(), "flood-stats/60s"), 2);
}

TEST_F(MonitorMinuteTest, GeoIPDatabaseIsCheckedEveryMinute) {
  const std::string db = root_("/usr/local/share/GeoIP/GeoLite2-ASN.mmdb");
  Start();
  // Start has run with the setting at 0, so no database may be open.
  EXPECT_EQ(lookupASNGeoIP("198.51.100.5"), "");

  // Switched on with the file in place: taken up within the next minute.
  WriteASNDatabase(db);
  // Set after the file is complete, so the minute task cannot open one that is half written.
  SetSetting("EnableGeoipUpdate", "1");
  futils::SetNowForTest(start_ + 61s);
  // Asks the database directly: lookupASN might answer from its caches or DNS and hide whether the
  // file was opened.
  ASSERT_TRUE(testsupport::WaitUntil([] { return lookupASNGeoIP("198.51.100.5") == "64500"; }));
  EXPECT_EQ(Count(Log(), "GeoIP ASN enabled"), 1);

  // The file gone: closed a minute later, the lookups fall back to DNS.
  std::filesystem::remove(db);
  // Another 61 seconds after the last step, enough for the next check.
  futils::SetNowForTest(start_ + 122s);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Log().find("GeoIP ASN file removed, falling back to DNS") != std::string::npos;
  })) << Log();
  EXPECT_EQ(lookupASNGeoIP("198.51.100.5"), "");
  // The database gave 64500 for this network; 15169 can come from DNS alone.
  EXPECT_EQ(lookupASN("198.51.100.1"), "15169");
}

}  // namespace
}  // namespace ConnecsMonitor
