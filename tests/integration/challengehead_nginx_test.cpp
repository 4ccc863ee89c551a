// The browser-challenge head and trap paths of a reverse-proxy site built
// from nginx.db through the daemon's hooks: the head's variables and the
// gate in location / work together in a running nginx, and exempt items or
// trap paths that would add directives are left out with a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/futils/gentext.h"
#include "daemon/startup/startup.h"
#include "integration/sitebuild.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "support/support.h"

namespace {

using testsupport::Capture;

// Stores challenge and trap parameters for one site, builds it through the startup hooks, and
// checks the result first as text and then as behaviour. The order matters: hooks and main
// configuration come first, the parameter rows must be in place before the site build reads them,
// and nginx starts only after its own test passed. The requests then come from different loopback
// addresses, because the gate decides by client address and path.
class ChallengeHeadTest : public sitebuildtest::SiteBuildTest {
 protected:
  std::string DaemonLog() const {
    // Without the flush, lines still held in the logger could be missing from the file.
    rplog::Flush();
    return testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  }
  static std::string Code(const std::string& from, const std::string& path,
                          const std::string& extra = "") {
    // The result is status, space, redirect URL, so a reply without a redirect ends in a space, as
    // in "200 ". The -g flag keeps curl from expanding braces in the path, and the quoting keeps
    // the shell from splitting "/a;}" at its semicolon.
    return Capture("curl -g -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 20 " +
                   extra + " --interface " + from + " -H 'Host: gate.test' " +
                   futils::ShellQuote("http://127.0.0.1:8133" + path));
  }
};

TEST_F(ChallengeHeadTest, PipelineSiteChallengesWithoutCookieAndTrapsItsPaths) {
  testsupport::StubHttpServer backend(sitebuildtest::kBackendPort);
  ASSERT_TRUE(backend.ok());
  // nginx's workers (www-data) walk down to the scripts.
  ::chmod(t.path().c_str(), 0755);
  startup::RegisterHooks();
  ASSERT_TRUE(GlobalConfigs::Build(true));
  ASSERT_TRUE(GlobalConfigs::Build(false));

  AddSite(33, "gate.test", 8133);
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"JsBC", "1"},
           {"JSBCWHite",
            R"([{"item":"x\";","description":"probe","enabled":1,"service_id":33},)"
            R"({"item":"127.0.0.3","description":"","enabled":"1","service_id":"33"},)"
            R"({"item":"127.0.0.4","description":"off","enabled":0,"service_id":33}])"},
           {"EnableTrapFiles", "1"},
           {"trap_files",
            R"({"/a;} location / { return 200; }":1,"/wp-login.php":1,"regex:\\.env$":1})"},
       }) {
    // Bound values let the JSON keep its quotes and backslashes unchanged.
    Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (33,?,?)", {key, value});
  }
  auto built = SitesBuilder::Run(33, false, false, false);
  ASSERT_TRUE(built.result.ok) << built.result.error;
  const std::string tested = TestLive();
  ASSERT_NE(tested.find("test is successful"), std::string::npos) << tested;

  const std::string conf = testsupport::ReadFile(t("/etc/nginx/reverse.d/0-33.conf"));
  EXPECT_NE(conf.find("\tset $bd_exempt_ips     \"127.0.0.1,127.0.0.3\";"), std::string::npos)
      << conf;
  // Equal first and last positions mean that the text occurs at most once; the next check shows
  // that the comment was written.
  EXPECT_EQ(conf.find("return 200"), conf.rfind("return 200")) << "only in the comment\n" << conf;
  EXPECT_NE(conf.find("#\ttrap path left out:"), std::string::npos) << conf;
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("Invalid IP [x\\\";]: left out"), std::string::npos) << log;
  EXPECT_NE(log.find("trap path of site 33 left out"), std::string::npos) << log;

  Start();
  // A probe path that had become a trap would give 500, so its 302 shows that it falls through to
  // the ordinary gate.
  const struct {
    const char* name;
    const char* from;
    const char* path;
    std::string want;
  } visits[] = {
      {"no pass cookie", "127.0.0.6", "/", "302 http://127.0.0.1:8133/challenge.html"},
      {"the challenge page", "127.0.0.6", "/challenge.html", "200 "},
      {"exempt address", "127.0.0.3", "/", "200 "},
      {"exempt entry switched off", "127.0.0.4", "/", "302 http://127.0.0.1:8133/challenge.html"},
      {"safe prefix", "127.0.0.6", "/public/a", "200 "},
      {"trap path", "127.0.0.6", "/wp-login.php", "500 "},
      {"trap pattern", "127.0.0.6", "/x/.env", "500 "},
      {"probe path is no location", "127.0.0.6", "/a;}",
       "302 http://127.0.0.1:8133/challenge.html"},
  };
  for (const auto& v : visits) EXPECT_EQ(Code(v.from, v.path), v.want) << v.name;
  // The head always exempts the loopback address itself.
  EXPECT_EQ(Code("127.0.0.1", "/"), "200 ");
}

}  // namespace
