// A DNS-over-HTTPS site built by its writer under the whole main
// configuration and tested by the real nginx with its njs modules; then
// served: a DNS query sent over HTTP to nginx is answered by a loopback
// dnsmasq through the njs filter of the shipped dns.js.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/nginxsites/doh.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using NginxStructs::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The shipped module file, beside the sources.
std::string ShippedDnsJs() {
  // RP_SOURCE_DIR comes from the build. lexically_normal folds the ".." by text alone, without
  // looking at the disk.
  return (std::filesystem::path(RP_SOURCE_DIR) / "../share/njs/dns.js").lexically_normal().string();
}

class DohNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    GlobalConfigs::RegisterHooks();
    RegisterDohHooks();
    // Has to come before the inserts below, which need the tables.
    FixTables();
    // ReadDoh and DNSJsPlugin ask this setting and not nginx itself, so the test has to state that
    // the module is there.
    sockets::SET_INFO_INT("NgxStreamJS", 1);
    // The appliance installs the module with nginx; the test root holds it.
    const std::string module = t(std::string(kDnsJsModule));
    std::filesystem::create_directories(std::filesystem::path(module).parent_path());
    // copy_file throws when the source is missing or the target exists, and it makes no
    // directories, hence the call before it.
    std::filesystem::copy_file(ShippedDnsJs(), module);
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // Type 15 with enabled=1 is what IsDOHSites counts; without this row the import file would be
    // removed and the stream server's js_filter would have no module.
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
                    "(7,'doh',15,1,'doh.example')"));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
                    "(7,0,'127.0.0.1',5353,1)"));
  }
  void TearDown() override {
    // The command still carries the -c and pid options it was started with, so the quit signal
    // finds this test's instance through its own pid file.
    if (!nginx_.empty()) Capture(nginx_ + " -s quit 2>&1");
    // The test for a positive pid matters: kill with pid 0 would signal the whole process group,
    // the test runner included.
    if (dnsmasq_pid_ > 0) ::kill(dnsmasq_pid_, SIGTERM);
    // The hook is global state and would otherwise stay set for the next test in this process.
    GlobalConfigs::DNSJsPlugin.Reset();
    dbpool::CloseAll();
  }

  // Repeats by hand the fields of the row inserted in SetUp, then takes the backends from the
  // database. It uses EXPECT because a function that returns a value cannot hold an ASSERT;
  // without a connection it returns the record with no backends.
  NginxSingleMainConf Site() {
    NginxSingleMainConf s;
    s.ID = 7;
    s.Type = 15;
    s.Servicename = "doh";
    s.Hosts = "doh.example";
    s.ServerNames = "\tserver_name doh.example;";
    s.ServerNamesAll = s.ServerNames;
    // Plain http on a loopback port, so curl needs no certificate.
    s.Listen_port_directive = "\tlisten 127.0.0.1:8053;";
    s.Proxy_http_version = "1.1";
    auto db = SqliteConns::NginxConnectRW();
    EXPECT_TRUE(db);
    if (db) s = Backends::GetBackends(*db, s);
    EXPECT_TRUE(s.BackendsLoaded);
    return s;
  }

  // "echo $!" prints the background process's pid, and --no-daemon keeps dnsmasq from forking away
  // from it. With --no-resolv and --no-hosts the one source of answers is the --address option:
  // doh.example is 10.9.8.7.
  void StartDnsmasq() {
    const std::string out = Capture(
        "dnsmasq --port=5353 --listen-address=127.0.0.1 --bind-interfaces --no-resolv "
        "--no-hosts --user=root --address=/doh.example/10.9.8.7 --no-daemon >" +
        t("/dnsmasq.log") + " 2>&1 & echo $!");
    dnsmasq_pid_ = std::stoi(out);
    // Bound on UDP and TCP: queries wait in its sockets from then on.
    ASSERT_TRUE(testsupport::WaitUntil([] {
      return Capture("ss -Hlnut 'sport = :5353' | grep -c '127.0.0.1:5353'") == "2\n";
    })) << ReadFile(t("/dnsmasq.log"));
  }

  nginxtest::NginxRoot t;
  std::string nginx_;
  pid_t dnsmasq_pid_ = 0;
};

TEST_F(DohNginxTest, StagingBuildPassesNginxTestWithItsStreamServer) {
  // The site's file is tested as part of a whole nginx configuration, so the main files must exist
  // first.
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string base = t("/etc/nginx-temp/builder");
  // Written after the main build, so its absence further down comes from building the site in
  // staging mode.
  testsupport::WriteFile(base + "/reverse.d/0-99.conf", "# another site's staging file");

  const auto built = ReverseDOH(true, Site());
  EXPECT_TRUE(built.ok) << built.error << "\n" << built.text;
  // ReverseDOH works on its own copy of the record, so the port it stored cannot be seen in the
  // caller's; reading once more into a local record shows it.
  auto seen = Site();  // the record as the build's read leaves it
  ASSERT_TRUE(ReadDoh(true, seen, base + "/reverse.d/0-7.conf"));
  EXPECT_EQ(seen.DNSDOHPort, 10007);
  EXPECT_FALSE(std::filesystem::exists(base + "/reverse.d/0-99.conf"));

  const std::string site = ReadFile(base + "/reverse.d/0-7.conf");
  EXPECT_EQ(site, built.text);
  EXPECT_TRUE(Has(site, "server 127.0.0.223:10007;")) << site;
  EXPECT_TRUE(Has(site,
                  "\tlocation / {\n\t\treturn 404;\n\t}\n\n\n\tlocation /dns-query {\n"
                  "\t\tproxy_set_header Connection \"\";\n\t\tinclude " +
                      base +
                      "/root-directives/7.conf;\n\t\tproxy_pass http://dohloop7;\n"
                      "\t}\n#\t End of Block\n}"))
      << site;
  // Custom error pages belong to the live build only.
  EXPECT_FALSE(Has(site, "error_page")) << site;

  const std::string stream = ReadFile(base + "/upstream.d/0-7.conf");
  EXPECT_TRUE(Has(stream, "upstream backends7 {")) << stream;
  EXPECT_TRUE(Has(stream,
                  "server {\n\tlisten 127.0.0.223:10007;\n\tjs_filter "
                  "dns.filter_doh_request;\n"))
      << stream;
  EXPECT_TRUE(Has(stream, "\tproxy_pass backends7;\n\t}")) << stream;
  EXPECT_TRUE(std::filesystem::exists(base + "/upstream.d/00-js.conf"));
  // A staging build must leave the live tree alone.
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/reverse.d/0-7.conf")));
}

TEST_F(DohNginxTest, DenyAccessReplacesTheHardeningBlock) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  auto s = Site();
  s.DenyAccess = 1;
  const auto built = ReverseDOH(true, s);
  EXPECT_TRUE(built.ok) << built.error;
  // The expected text runs from the end of the filters straight to the firewall heading with "deny
  // all;" as the only line between, which shows that no hardening text was added beside it.
  EXPECT_TRUE(Has(built.text,
                  "FILTERS END -------------------\n\tdeny all;\n#\t ------------------- Web "
                  "Application Firewall"))
      << built.text;
}

// Both refusals happen in ReadDoh, before a text exists, so the result must hold the error and no
// text, and the file of an earlier build must be gone.
TEST_F(DohNginxTest, RefusedBuildsLeaveNoSiteFile) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::int64_t stream_js;
    const char* error;
  } cases[] = {
      {"stream njs missing", 7, 0, "Stream JS module not compiled"},
      {"loop port beyond 65535", 70000, 1, "DoH loop port out of range"},
  };
  // The first case removes this file. The second has the module but fails on its port before
  // ReadDoh reaches DNSJsPlugin, so it does not write the file anew and the check after the loop
  // holds.
  testsupport::WriteFile(t("/etc/nginx/upstream.d/00-js.conf"), "stale");
  for (const auto& c : cases) {
    sockets::SET_INFO_INT("NgxStreamJS", c.stream_js);
    auto s = Site();
    s.ID = c.id;
    testsupport::WriteFile(t("/etc/nginx/reverse.d/0-" + std::to_string(c.id) + ".conf"), "old");
    const auto built = ReverseDOH(false, s);
    EXPECT_FALSE(built.ok) << c.name;
    EXPECT_EQ(built.error, c.error) << c.name;
    EXPECT_FALSE(
        std::filesystem::exists(t("/etc/nginx/reverse.d/0-" + std::to_string(c.id) + ".conf")))
        << c.name;
    EXPECT_TRUE(built.text.empty()) << c.name;
  }
  // Without the module the import file goes too.
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/upstream.d/00-js.conf")));
}

// RFC 8484: POST with an application/dns-message body and GET with
// ?dns=<base64url>, both answered by the site's DNS server.
TEST_F(DohNginxTest, AnswersDnsQueriesOverHttp) {
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const auto built = ReverseDOH(false, Site());
  ASSERT_TRUE(built.ok) << built.error << "\n" << built.text;

  StartDnsmasq();
  // A failed ASSERT inside StartDnsmasq leaves only that helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  // All paths point into the test root, and -e covers what nginx logs before it has read its
  // configuration. TearDown uses the same string again.
  nginx_ = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
           " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx_ + " 2>&1");
  // nginx has bound its ports before it returns.
  ASSERT_EQ(started, "") << started;

  // id 0x1234, recursion desired, one question: doh.example A IN.
  const std::string query(
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x03"
      "doh"
      "\x07"
      "example"
      "\x00\x00\x01\x00\x01",
      29);
  // The query holds zero bytes, so its length is given: 12 for the header, 4 and 8 for the two
  // labels with their length bytes, 1 for the root and 4 for type and class make 29. The literal
  // is split after \x03 and \x07 because the "d" and "e" that follow would be read as further hex
  // digits.
  testsupport::WriteFile(t("/query.bin"), query);
  const std::string post =
      Capture("curl -s -H 'Content-Type: application/dns-message' --data-binary @" +
              t("/query.bin") + " -w '%{http_code} %{content_type}' -o " + t("/post.bin") +
              " http://127.0.0.1:8053/dns-query");
  // The checks below want id 0x1234 in both answers, so the parameter has to carry the same query
  // as the POST body.
  const std::string get = Capture("curl -s -o " + t("/get.bin") +
                                  " -w '%{http_code}' 'http://127.0.0.1:8053/dns-query?dns="
                                  "EjQBAAABAAAAAAAAA2RvaAdleGFtcGxlAAABAAE'");
  const std::string other = Capture(
      "curl -s -o /dev/null -w '%{http_code}' "
      "http://127.0.0.1:8053/anything");

  EXPECT_EQ(post, "200 application/dns-message")
      << ReadFile(t("/var/log/nginx/error.log")) << ReadFile(t("/dnsmasq.log"));
  EXPECT_EQ(get, "200");
  EXPECT_EQ(other, "404");
  for (const char* answer : {"/post.bin", "/get.bin"}) {
    const std::string a = ReadFile(t(answer));
    // Stops before the indexing below, which needs these bytes to exist. An answer repeats the
    // question and adds at least the four address bytes.
    ASSERT_GE(a.size(), 4u + query.size()) << answer;
    EXPECT_EQ(a.substr(0, 2), "\x12\x34") << answer;
    // The low four bits of the fourth byte are the DNS response code.
    EXPECT_EQ(static_cast<unsigned char>(a[3]) & 0x0f, 0) << answer;  // NOERROR
    EXPECT_EQ(a.substr(a.size() - 4), "\x0a\x09\x08\x07") << answer;  // 10.9.8.7
  }
}

}  // namespace
}  // namespace nginxsites
