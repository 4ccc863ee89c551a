// The per-site response headers, the hardening block and the status server,
// each reached through the writers that call it: sites built from nginx.db
// into the live tree, served by the real nginx to a loopback stub backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "features/ConfiguratorHeaders/ConfiguratorHeaders.h"
#include "features/DebugServer/DebugServer.h"
#include "features/GenericHarden/GenericHarden.h"
#include "integration/sitebuild.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace {

using futils::PhpValue;
using sitebuildtest::kBackendPort;
using sitebuildtest::SiteBuildTest;

// Checks generated headers and hardening rules by what a client receives, not only by the text
// written. A test registers the hooks of its features, adds a site and its parameter rows, and
// then calls BuildAndStart; the rows must come first because the build reads them from the
// database. Rule maps are stored serialized and then base64-encoded, which Stored does for the
// rows. The last test starts no nginx: it runs the program itself on a prepared root and compares
// what it prints.
std::string Stored(const PhpValue& value) { return futils::Base64Encode(futils::PhpEncode(value)); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FeatureSiteTest : public SiteBuildTest {
 protected:
  // A plain insert that replaces nothing, so a test gives each key once per site. The values are
  // bound, so quotes, line breaks and semicolons reach the database unchanged.
  static void Parameter(int id, const std::string& key, const std::string& value) {
    Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
         {std::to_string(id), key, value});
  }
  // A live build of the site, then nginx on the live tree.
  SitesBuilder::Built BuildAndStart(int id) {
    // Because this returns a value it cannot use ASSERT, which needs a void function. It records
    // the failure and skips Start, so callers look at HasFailure() before they send requests to an
    // nginx that may not be running.
    auto built = SitesBuilder::Run(id, false, false, false);
    EXPECT_TRUE(built.result.ok) << built.result.error;
    if (built.result.ok) Start();
    return built;
  }
};

TEST_F(FeatureSiteTest, StatusServerAnswersOnTheSocketOfTheSite) {
  // Registered before the build, so that the build can reach the writer of the status server.
  DebugServer::RegisterHooks();
  AddSite(12, "a.test", 8112);
  const auto built = BuildAndStart(12);
  if (HasFailure()) return;
  // With an empty time the header check below would accept an X-Config-Time without a value.
  ASSERT_FALSE(built.site.TimeTempString.empty());

  // With --unix-socket curl connects to that file and never resolves the host x; the URL only
  // supplies a path, and an arbitrary one is answered.
  const std::string answer =
      testsupport::Capture("curl -si --unix-socket " + t("/run/nginx/status-servs/12.sock") +
                           " -H 'Host: a.test' http://x/any");
  const auto end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // The line breaks on both sides make the match exact: an ID of 120 would not pass for 12.
  EXPECT_TRUE(Has(answer, "\r\nX-Config-ID: 12\r\n")) << answer;
  EXPECT_TRUE(Has(answer, "\r\nX-Config-Time: " + built.site.TimeTempString + "\r\n")) << answer;
  // The four characters skipped are the blank line that ends the headers; the status server sends
  // nothing after it.
  EXPECT_EQ(answer.substr(end_of_head + 4), "");
}

TEST_F(FeatureSiteTest, HardeningClosesTheConnectionOnProbes) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  GenericHarden::RegisterHooks();
  AddSite(13, "h.test", 8113);
  Parameter(13, "GenericHarden", "1");
  BuildAndStart(13);
  if (HasFailure()) return;

  // No reply at all: curl's exit status 52 (connection closed) or 56 (reset:
  // the main configuration resets the connections that nginx ends with 444).
  const struct {
    const char* name;
    // Pasted into the shell line as it stands, so a value with special characters, like the user
    // agent with ${...}, brings its own single quotes.
    std::string options;
    std::string path;
    bool refused;
  } cases[] = {
      {"dot env", "", "/.env", true},
      {"DELETE is not allowed", "-X DELETE", "/", true},
      {"PATCH is not allowed", "-X PATCH", "/page", true},
      {"git metadata", "", "/.git/config", true},
      {"sql injection in the query", "", "/?id=1%20union%20all%20select%201", true},
      {"path traversal in the query", "", "/?file=../../etc/passwd", true},
      {"log4shell in the user agent", "-A '${jndi:ldap://x/a}'", "/", true},
      {"a plain page", "", "/index.html", false},
      {"OPTIONS is allowed", "-X OPTIONS", "/", false},
  };
  for (const auto& c : cases) {
    // The output is the status and then curl's exit code, as in "200 0". A connection closed
    // without a reply gives "000 52" or "000 56", which tells it apart from an error page that
    // nginx would send.
    const std::string got =
        testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -H 'Host: h.test' " +
                             c.options + " 'http://127.0.0.1:8113" + c.path + "'; echo \" $?\"");
    if (c.refused) {
      EXPECT_TRUE(got == "000 52\n" || got == "000 56\n") << c.name << ": " << got;
    } else {
      // The allowed requests prove that the block does not simply close every connection.
      EXPECT_EQ(got, "200 0\n") << c.name;
    }
  }
}

TEST_F(FeatureSiteTest, HeaderRulesReachTheClientWithEveryFeatureOn) {
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  // Every feature of these packages on one site: nginx takes them together.
  ConfiguratorHeaders::RegisterHooks();
  GenericHarden::RegisterHooks();
  DebugServer::RegisterHooks();
  AddSite(14, "s.test", 8114);
  // The values hold the edge cases. The second CSP rule is disabled, while the others have no
  // enable key and still count. Among the header rules, REMOVE deletes a header instead of setting
  // it, the third value holds characters that end a directive or escape a quote, and the fourth
  // name tries to add a directive of its own.
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"GenericHarden", "1"},
           {"RestrictIFrames", "1"},
           {"XSSBrowser", "1"},
           {"ReferrerPolicy", "1"},
           {"EnableCSP", "1"},
           {"csp_rules",
            Stored(PhpValue::Map{
                {"1", PhpValue::Map{{"type", "script-src"}, {"value", "cdn.example"}}},
                {"2", PhpValue::Map{{"type", "img-src"}, {"value", "self"}, {"enable", "0"}}},
                {"3", PhpValue::Map{{"type", "img-src"}, {"value", "data:"}}}})},
           {"CSPTestContent", "default-src \"self\"\nreport-uri https://r.example/csp"},
           {"FilterPermPolicy", "1"},
           {"FPermPolicy", Stored(PhpValue::Map{{"deny:camera", "1"}, {"self:usb", "1"}})},
           {"header_rules",
            Stored(PhpValue::Map{{"1", PhpValue::Map{{"enable", "1"},
                                                     {"header", "X-Custom"},
                                                     {"header_value", "\"two words\""}}},
                                 {"2", PhpValue::Map{{"enable", "1"},
                                                     {"header", "Content-Type"},
                                                     {"header_value", "REMOVE"}}},
                                 {"3", PhpValue::Map{{"enable", "1"},
                                                     {"header", "X-Quoted"},
                                                     {"header_value", "a;b}c\\"}}},
                                 {"4", PhpValue::Map{{"enable", "1"},
                                                     {"header", "X-Bad;add_header X-Pwned 1"},
                                                     {"header_value", "v"}}}})},
       }) {
    Parameter(14, key, value);
  }
  const auto built = BuildAndStart(14);
  if (HasFailure()) return;
  // The security block stands in the site's server block.
  const std::string security = ConfiguratorHeaders::Security(built.site);
  // The prefix of each stored key picks the allow list: deny:camera becomes camera=() and self:usb
  // becomes usb=(self).
  EXPECT_TRUE(Has(security, "\tmore_set_headers \"Permissions-Policy: camera=(),usb=(self)\";"))
      << security;
  // The file must hold the same text that Security returns for the built record, as whole lines.
  EXPECT_TRUE(
      Has(testsupport::ReadFile(t("/etc/nginx/reverse.d/0-14.conf")), "\n" + security + "\n"));

  // The proxy location has add_header lines of its own: the security headers
  // of the server block still reach the client, each once.
  const std::string answer =
      testsupport::Capture("curl -si -H 'Host: s.test' http://127.0.0.1:8114/page");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  for (const char* header : {
           "\r\nX-Content-Type-Options: nosniff\r\n",
           "\r\nX-Frame-Options: SAMEORIGIN\r\n",
           "\r\nX-XSS-Protection: 1; mode=block\r\n",
           "\r\nReferrer-Policy: strict-origin-when-cross-origin\r\n",
           "\r\nContent-Security-Policy: script-src 'self' cdn.example;img-src data:\r\n",
           "\r\nContent-Security-Policy-Report-Only: default-src 'self' report-uri "
           "https://r.example/csp\r\n",
           "\r\nPermissions-Policy: camera=(),usb=(self)\r\n",
           "\r\nX-Custom: two words\r\n",
           "\r\nX-Quoted: a;b}c\\\r\n",
           "\r\nX-service-id: 14\r\n",
       }) {
    const std::string line(header);
    const auto at = answer.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << answer;
    // The name keeps its colon, so Content-Security-Policy: does not match the Report-Only header.
    // Searching from one past the first hit finds only a second copy.
    const std::string name = line.substr(0, line.find(':') + 1);
    EXPECT_EQ(answer.find(name, at + 1), std::string::npos) << "twice: " << line << "\n" << answer;
  }
  // The REMOVE rule must take away the type the client would otherwise see.
  EXPECT_FALSE(Has(answer, "Content-Type:")) << answer;
  // The rule with the unusable name is left out whole; no part of it may become a header.
  EXPECT_FALSE(Has(answer, "X-Pwned")) << answer;
  // The stub's echo at the end shows that the reply came through the proxy location and that its
  // body is untouched.
  EXPECT_TRUE(answer.ends_with("stub GET /page X-Real-IP=127.0.0.1\n")) << answer;
  EXPECT_TRUE(Has(testsupport::Capture("curl -si --unix-socket " +
                                       t("/run/nginx/status-servs/14.sock") + " http://x/"),
                  "\r\nX-Config-ID: 14\r\n"));
}

// The one-shot action prints the policy lines of a site from nginx.db.
TEST(DumpCsp, PrintsThePolicyOfTheSite) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  // Creates the tables that the inserts below need.
  nginxsites::FixTables();
  {
    // The handle lives in a block of its own, so it is given back before the pool is closed.
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
                    "(7,'s7',2,1,'a.test')"));
    for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
             {"EnableCSP", "1"},
             {"CSPTestContent", "default-src 'none'"},
             {"csp_rules", Stored(PhpValue::Map{{"1", PhpValue::Map{{"type", "img-src"},
                                                                    {"value", "i.example"}}}})}}) {
      ASSERT_TRUE((*db)->Exec(
          "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (7,?,?)", key, value));
    }
  }
  // The program is a separate process that opens the database file itself, so the test lets go of
  // its own connections first.
  dbpool::CloseAll();
  testsupport::StubHostPrograms(root);
  // The variable points the program at the test's root. Standard error is dropped and the exit
  // status is appended, so one comparison covers both the printed lines and the result code.
  EXPECT_EQ(testsupport::Capture("REVERSE_PROXY_ROOT=" + root.path() +
                                 " " RP_BINARY_DIR
                                 "/reverse-proxy -nginx-dump-csp 7 2>/dev/null; echo rc=$?"),
            "\tmore_set_headers \"Content-Security-Policy-Report-Only: default-src 'none'\";\n"
            "\tmore_set_headers \"Content-Security-Policy img-src 'self' i.example\";\n"
            "rc=0\n");
}

}  // namespace
