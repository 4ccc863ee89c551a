// The per-site filters (countries, addresses, URLs, extensions, redirects,
// User-Agents) built through the whole site pipeline and served by a
// running nginx: what a client gets, and the block flag the access log
// carries for that request alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sockets/settings.h"
#include "features/ConfiguratorGeoIP/ConfiguratorGeoIP.h"
#include "features/ConfiguratorMaps/lists_test.h"
#include "features/ConfiguratorURLsFilter/ConfiguratorURLsFilter.h"
#include "features/ConfiguratorUserAgents/ConfiguratorUserAgents.h"
#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"

namespace {

using maplists::List;
using sitebuildtest::kBackendPort;

// A request from one address to one site, its answer and the flag logged.
struct Visit {
  const char* from;
  int port;
  const char* path;
  const char* answer;
  const char* flag;
};

class FiltersNginxTest : public sitebuildtest::SiteBuildTest {
 protected:
  void SetUp() override {
    SiteBuildTest::SetUp();
    ASSERT_TRUE(backend_.ok());
    ConfiguratorGeoIP::RegisterHooks();
    ConfiguratorURLsFilter::RegisterHooks();
    ConfiguratorUserAgents::RegisterHooks();
  }

  // The GeoIP2 lookup of the main configuration, on a database of two
  // addresses written here.
  void CountryDatabase() {
    WriteCountryDatabase();
    ASSERT_TRUE(GlobalConfigs::Build(true));
    ASSERT_TRUE(GlobalConfigs::Build(false));
  }

  static void Param(int id, const std::string& key, const std::string& value) {
    Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
         {std::to_string(id), key, value});
  }
  void Build(int id) {
    auto built = SitesBuilder::Run(id, false, false, false);
    ASSERT_TRUE(built.result.ok) << built.result.error;
  }

  // The status, or "closed" when nginx closed the connection without an
  // answer (444: curl reads nothing, or a reset).
  static std::string Get(const std::string& from, int port, const std::string& path,
                         const std::string& agent = "test") {
    const std::string out = testsupport::Capture(
        "curl -s -o /dev/null -w '%{http_code}' -A '" + agent + "' --interface " + from +
        " http://127.0.0.1:" + std::to_string(port) + path + "; printf ' %s' $?");
    if (out == "000 52" || out == "000 56") return "closed";
    return out.substr(0, out.find(' '));
  }

  // Catches nginx's access log; the workers do not run as root.
  std::unique_ptr<testsupport::SyslogCatcher> AccessLog() {
    auto log = std::make_unique<testsupport::SyslogCatcher>(t.path(), "/run/nginx/syslog.sock");
    ::chmod(t("/run/nginx/syslog.sock").c_str(), 0666);
    return log;
  }

  // Starts nginx with its access log caught, then makes each visit.
  void ExpectVisits(const char* flag, const std::vector<Visit>& visits) {
    auto log = AccessLog();
    Start();
    for (const Visit& v : visits) {
      EXPECT_EQ(Get(v.from, v.port, v.path), v.answer) << v.path;
      EXPECT_EQ(Flag(*log, v.path, flag), v.flag) << v.path;
    }
  }

  // The value of `flag` in the access-log line of the request for `path`.
  static std::string Flag(testsupport::SyslogCatcher& log, const std::string& path,
                          const std::string& flag) {
    const std::string request = "\"request\":\"GET " + path + " HTTP/1.1\"";
    std::string line;
    testsupport::WaitUntil([&] {
      for (const auto& l : log.Lines()) {
        if (l.find(request) != std::string::npos) line = l;
      }
      return !line.empty();
    });
    const std::string key = "\"" + flag + "\":\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return "no log line for " + path + ": " + line;
    return line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size());
  }

  testsupport::StubHttpServer backend_{kBackendPort};
};

TEST_F(FiltersNginxTest, CountryFiltersOfTwoSitesFlagOnlyTheirOwnRefusals) {
  CountryDatabase();
  AddSite(21, "a.test", 8121);
  AddSite(22, "b.test", 8122);
  for (const auto& [id, country] : {std::pair{21, "FR"}, std::pair{22, "DE"}}) {
    Param(id, "FilterCountries", "1");
    Param(id, "FCountries", List({{country, "1"}}));
    Build(id);
  }
  ExpectVisits("block_country", {
                                    {"127.0.0.2", 8121, "/fr-to-a", "closed", "1"},
                                    {"127.0.0.2", 8122, "/fr-to-b", "200", "0"},
                                    {"127.0.0.3", 8121, "/de-to-a", "200", "0"},
                                    {"127.0.0.3", 8122, "/de-to-b", "closed", "1"},
                                });
}

TEST_F(FiltersNginxTest, AddressRulesOfTwoSitesFlagOnlyTheirOwnRefusals) {
  AddSite(23, "a.test", 8123);
  AddSite(24, "b.test", 8124);
  Exec(
      "INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
      "(1,23,0,'127.0.0.2'),(1,24,0,'127.0.0.3')");
  Build(23);
  Build(24);
  ExpectVisits("block_ip", {
                               {"127.0.0.2", 8123, "/2-to-a", "403", "1"},
                               {"127.0.0.2", 8124, "/2-to-b", "200", "0"},
                               {"127.0.0.3", 8124, "/3-to-b", "403", "1"},
                           });
}

// Entries nginx could not take stand in the lists beside good ones: the
// site still builds, and the good entries work.
TEST_F(FiltersNginxTest, UrlExtensionRedirectAndAgentFiltersOfASite) {
  AddSite(25, "c.test", 8125);
  Param(25, "FilterUris", "1");
  Param(25, "FUris",
        List({{"/private.html", "1"},
              {"/PRIVATE.html", "1"},
              {"/a\"b; }", "1"},
              {"default", "1"},
              {"~(", "1"}}));
  Param(25, "LimitExtensions", "1");
  Param(25, "AllowedExtensions", List({{"*.html", "1"}, {".png", "1"}, {"x$y", "1"}}, 50));
  Param(25, "BulkRedirects", "1");
  Param(25, "FBulkRedirectsCode", "301");
  Param(25, "FBulkRedirectsData", List({{"/old||/new/", "1"}, {"/v||/$bad", "1"}}));
  Param(25, "FilterUserAgents", "1");
  Param(25, "FUserAgents",
        List({{"strict:BadBot/1.0", "1"},
              {"*scanner*", "1"},
              {"tail\\", "1"},
              {"~*(", "1"},
              {"say \"hi\"", "1"}}));
  Build(25);
  auto log = AccessLog();
  Start();

  struct Case {
    const char* path;
    const char* agent;
    const char* answer;
    const char* flag;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{
           {"/private.html", "test", "closed", "block_url", "1"},
           {"/public.html", "test", "200", "block_url", "0"},
           {"/run.exe", "test", "closed", "block_ext", "1"},
           {"/img.PNG", "test", "200", "block_ext", "0"},
           {"/dir/", "test", "200", "block_ext", "0"},
           {"/old", "test", "301", "block_ext", "0"},
           {"/a.png", "BadBot/1.0", "closed", "block_url", "0"},
           {"/b.png", "BadBot/1.0 extra", "200", "block_url", "0"},
           {"/c.png", "My SCANNER v2", "closed", "block_url", "0"},
       }) {
    EXPECT_EQ(Get("127.0.0.1", 8125, c.path, c.agent), c.answer) << c.path;
    EXPECT_EQ(Flag(*log, c.path, c.flag), c.value) << c.path;
  }
  EXPECT_EQ(
      testsupport::Capture("curl -s -o /dev/null -w '%{redirect_url}' http://127.0.0.1:8125/old"),
      "http://127.0.0.1:8125/new/");
}

}  // namespace
