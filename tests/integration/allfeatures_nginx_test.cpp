// One reverse-proxy site with every per-site feature switched on, built
// through the daemon's own hooks into the live tree: nginx takes the
// features together, an ordinary visitor reaches the backend, and the
// address rules refuse on "/" before the challenge.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "daemon/startup/startup.h"
#include "features/ConfiguratorMaps/lists_test.h"
#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"

namespace {

using futils::PhpValue;
using maplists::List;

// Serialises the value in PHP's format, then wraps it in base64. Three of the parameters below
// take this form: csp_rules, FPermPolicy and header_rules. The list parameters go through List
// instead, and trap_files is plain JSON.
std::string Stored(const PhpValue& value) { return futils::Base64Encode(futils::PhpEncode(value)); }

class AllFeaturesTest : public sitebuildtest::SiteBuildTest {};

// The stages up to the nginx test use fatal checks, since each needs the one before it. The later
// text and visit checks carry on after a mismatch, so one run reports them all.
TEST_F(AllFeaturesTest, EverySiteFeatureTogetherPassesNginxAndServes) {
  // Lives to the end of the test, because the visits answered with 200 are proxied to it.
  testsupport::StubHttpServer backend(sitebuildtest::kBackendPort);
  ASSERT_TRUE(backend.ok());
  // Comes before the main builds and the site build so that the hooks are in place for all of
  // them.
  startup::RegisterHooks();
  WriteCountryDatabase();
  testsupport::PlaceRestyArchive(t.path());
  ASSERT_TRUE(Params::SetInfo("nginxCachesDir", "1", 0));
  ASSERT_TRUE(GlobalConfigs::Build(true));
  ASSERT_TRUE(GlobalConfigs::Build(false));

  AddSite(31, "all.test", 8131);
  Exec(
      "INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
      "(1,31,0,'127.0.0.5')");
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"GenericHarden", "1"},
           {"RestrictIFrames", "1"},
           {"XSSBrowser", "1"},
           {"ReferrerPolicy", "1"},
           {"EnableCSP", "1"},
           {"csp_rules", Stored(PhpValue::Map{{"1", PhpValue::Map{{"type", "script-src"},
                                                                  {"value", "cdn.example"}}}})},
           {"FilterPermPolicy", "1"},
           {"FPermPolicy", Stored(PhpValue::Map{{"deny:camera", "1"}})},
           {"header_rules", Stored(PhpValue::Map{{"1", PhpValue::Map{{"enable", "1"},
                                                                     {"header", "X-Custom"},
                                                                     {"header_value", "on"}}}})},
           {"FilterCountries", "1"},
           {"FCountries", List({{"FR", "1"}}, 60)},
           {"FilterUris", "1"},
           {"FUris", List({{"/private.html", "1"}}, 60)},
           {"LimitExtensions", "1"},
           {"AllowedExtensions", List({{".html", "1"}}, 60)},
           {"BulkRedirects", "1"},
           {"FBulkRedirectsData", List({{"/old||/new/", "1"}}, 60)},
           {"FilterUserAgents", "1"},
           {"FUserAgents", List({{"*scanner*", "1"}}, 60)},
           {"cache_images", "1"},
           {"AdvancedCaching", "1"},
           {"ReputationServiceBlack", "3"},
           {"FingerPrinting", "1"},
           {"JsBC", "1"},
           {"EnableTrapFiles", "1"},
           {"trap_files", R"({"/trap-here.html":1})"},
           {"gzip", "1"},
           {"OptimizeForLargeFiles", "1"},
       }) {
    // Key and value are bound to the placeholders, so the quotes inside the JSON of trap_files
    // need no escaping.
    Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (31,?,?)", {key, value});
  }
  // Runs only after the access rule and all parameter rows are stored, so that the build can pick
  // them up.
  auto built = SitesBuilder::Run(31, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  const std::string tested = TestLive();
  ASSERT_NE(tested.find("test is successful"), std::string::npos) << tested;
  // Joins the two files because a piece may stand in either; the order check below then compares
  // first positions in the joined text.
  const std::string conf = testsupport::ReadFile(t("/etc/nginx/reverse.d/0-31.conf")) +
                           testsupport::ReadFile(t("/etc/nginx/root-directives/31.conf"));
  for (const char* piece :
       {"return 444", "reputation.31.lua", "bdtect.31.lua", "$blocked_country31",
        "$forced_cache_key31", "proxy_cache\tforced_cache_site31;", "X-Custom", "block_ip_flag"}) {
    EXPECT_NE(conf.find(piece), std::string::npos) << piece << "\n" << conf;
  }
  // The server's checks in order: address rules, reputation, fingerprint.
  EXPECT_LT(conf.find("reputation.31.lua"), conf.find("bdtect.31.lua")) << conf;
  Start();

  // The answer is curl's status code as text. "000" means that no HTTP response arrived, as when
  // nginx closes the connection on "return 444".
  struct Visit {
    const char* from;
    const char* path;
    const char* answer;
  };
  for (const Visit& v :
       {Visit{"127.0.0.1", "/index.html", "200"}, Visit{"127.0.0.5", "/", "403"},
        Visit{"127.0.0.2", "/index.html", "000"}, Visit{"127.0.0.1", "/private.html", "000"},
        Visit{"127.0.0.1", "/old", "302"},
        // Not exempt from the challenge, unlike the loopback address.
        Visit{"127.0.0.6", "/index.html", "302"}, Visit{"127.0.0.1", "/trap-here.html", "500"}}) {
    // --interface sets the source address, so one machine can play several visitors within the
    // loopback range. The body is discarded and only the status code is compared.
    EXPECT_EQ(testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' --interface " +
                                   std::string(v.from) +
                                   " -H 'Host: all.test' http://127.0.0.1:8131" + v.path),
              v.answer)
        << v.from << " " << v.path;
  }
}

}  // namespace
