// Rewrites, compression, transfer tuning and buffering in the server file of
// a reverse-proxy site, written by the site writer into each tree and
// tested by the real nginx; a running nginx applies the rules in entry
// order and compresses the chosen types.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorGZIP/ConfiguratorGZIP.h"
#include "features/LargeFiles/LargeFiles.h"
#include "features/ProxyBuffering/ProxyBuffering.h"
#include "features/RewriteDirectives/RewriteDirectives.h"
#include "features/SysGuard/SysGuard.h"
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/nginxconf.h"
#include "support/support.h"

namespace RewriteDirectives {
namespace {

using futils::PhpValue;
using NginxStructs::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

// nginx listens on the first port and forwards to the stub backend on the second. Both are fixed,
// so two tests that open them can't run at the same time.
constexpr int kPort = 8941;
constexpr int kBackendPort = 18941;

// The key is the entry number as text. As in the stored list, replace is the expression to match
// and pattern the target.
struct Rule {
  const char* key;
  const char* replace;
  const char* pattern;
  const char* flag;
};

// Encodes the rules the way the site record stores them, a PHP-serialized map in Base64, so the
// tests also run the decoding. Each rule is enabled.
std::string List(const std::vector<Rule>& rules) {
  PhpValue::Map map;
  for (const auto& r : rules) {
    map[r.key] = PhpValue::Map{
        {"enable", 1}, {"replace", r.replace}, {"pattern", r.pattern}, {"flag", r.flag}};
  }
  return futils::Base64Encode(futils::PhpEncode(map));
}

// Directive lines of a server file as nginx reads them, comments gone.
std::vector<std::string> Directives(const std::string& text) {
  // Refused rules leave comments behind, so raw texts would differ; parsed directives compare
  // equal as long as nginx would see the same ones.
  std::string error;
  auto entries = testsupport::ReadNginxConf(text, error);
  EXPECT_TRUE(entries.has_value()) << error << "\n" << text;
  std::vector<std::string> out;
  // EXPECT_TRUE doesn't end the function, so a text that can't be parsed has to return here before
  // entries is used.
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string line = e.where;
    // Starts at 1 because the first argument is the directive's own name, which the location
    // already ends with, as in "server>gzip [on]".
    for (std::size_t i = 1; i < e.args.size(); ++i) line += " [" + e.args[i] + "]";
    out.push_back(line);
  }
  return out;
}

// Counts by prefix, so "server>aio" matches whatever arguments follow. Searching backwards from
// position 0 can only match at the start of the line.
std::size_t Count(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(start, 0) == 0;
  return n;
}

// Sets up a temporary nginx root with the real tables and the hooks of the tuning features, so
// that the site writer produces a server file as it would for a stored site.
class TuningNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    sockets::SET_INFO_INT("EnableNginx", 1);
    GlobalConfigs::RegisterHooks();
    nginxsites::RegisterHooks();
    // The tables must exist before the backend row is inserted below.
    nginxsites::FixTables();
    SysGuard::RegisterHooks();
    ConfiguratorGZIP::RegisterHooks();
    LargeFiles::RegisterHooks();
    ProxyBuffering::RegisterHooks();
    // Without a qualifier this is the RewriteDirectives function, as the test lives in that
    // namespace.
    RegisterHooks();
    auto rw = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(rw);
    db = *rw;
    // The service id 41 has to equal the ID that Site sets; that is how the backend belongs to the
    // site.
    ASSERT_TRUE(db->Exec(
        "INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES (41,0,'127.0.0.1',?,1)",
        kBackendPort));
  }
  void TearDown() override {
    // The section writers are shared by the whole process, so they are cleared to keep later tests
    // in the same program from picking them up.
    for (auto section :
         {sitehooks::Section::kGZIP, sitehooks::Section::kLargeFiles,
          sitehooks::Section::kProxyBuffering, sitehooks::Section::kRewriteDirectives}) {
      sitehooks::SetSectionWriter(section, nullptr);
    }
    sitehooks::SysGuard.Reset();
    db.reset();
    dbpool::CloseAll();
  }

  // A reverse-proxy site with every tuning feature on. The load guard stays
  // out: this nginx has no sysguard module, and the setting says so.
  NginxSingleMainConf Site(const std::vector<Rule>& rules) {
    NginxSingleMainConf s;
    s.ID = 41;
    s.Type = 2;
    s.Servicename = "tuned";
    s.ServerNames = "\tserver_name tuned.example;";
    s.ServerNamesAll = s.ServerNames;
    s.Hosts = "tuned.example";
    s.Listen_port_directive = "\tlisten 127.0.0.1:" + std::to_string(kPort) + ";";
    s.Proxy_http_version = "1.1";
    // Asked for on purpose: the first test expects a warning in the log and no sysguard directive.
    s.Sysguard = 1;
    s.Gzip = 1;
    s.Gzip_min_length = 1;
    // One type is enabled with the number 1 and the other with the text "true"; both are expected
    // in gzip_types.
    s.Gzip_types_data = futils::Base64Encode(futils::PhpEncode(PhpValue::Map{
        {"1", PhpValue::Map{{"mime", "text/plain"}, {"enable", 1}}},
        {"2", PhpValue::Map{{"mime", "application/vnd.api+json"}, {"enable", "true"}}}}));
    s.OptimizeForLargeFiles = 1;
    s.ProxyBuffering = 1;
    // Gives the 8k head buffer, and the total of 256 gives 256 / 4 = 64 buffers of 4k, as the
    // first test expects.
    s.ProxyBufferSize = 8;
    s.ProxyBuffers = 256;
    s.Default_page = "index.html";
    s.Rewrite_rules = List(rules);
    return Backends::GetBackends(db, s);
  }

  std::string Log() {
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }

  nginxtest::NginxRoot t;
  NginxStructs::DbHandle db;
};

// Entry 10 comes before 2 here, and both match "/order". Sorting by number makes "/two" win,
// whereas list order or text order would give "/ten". The others cover braces in an expression, a
// list that becomes two rules, captures and arguments in a target, and "#" inside a word.
const std::vector<Rule> kRules = {
    {"10", "^/order$", "/ten", "redirect"},
    {"2", "^/order$", "/two", "redirect"},
    {"3", "^/a{2}$", "/double-a", "permanent"},
    {"4", "list:^/l1$, ^/l2$", "/listed", "redirect"},
    {"5", "^/v/(.*)$", "/var?x=$1&z=${arg_y}", "redirect"},
    {"6", "^/page#top$", "/anchor#top", "redirect"},
};

// The probes of every shape nginx would read as more than the rule: none
// adds, drops or changes a directive, and each is logged.
TEST_F(TuningNginxTest, AllOnPassesAndProbesAddNoDirective) {
  std::vector<Rule> probed = kRules;
  // Apart from rule 22, which tests the flag itself, the flags are empty and default to "last", so
  // each rule is refused for its source or target. In order they hold a semicolon in the source,
  // one in the target, extra words after the flag, a trailing backslash, a lone quote, and a line
  // break with a brace.
  const std::vector<Rule> probes = {
      {"20", "^/x; return 200", "/y", ""},
      {"21", "^/x", "/y; return 200", ""},
      {"22", "^/x", "/y", "last; return 200"},
      {"23", "^/x\\", "/y", ""},
      {"24", "^/x\"", "/y", ""},
      {"26", "^/x\n}", "/y", ""},
  };
  probed.insert(probed.end(), probes.begin(), probes.end());
  // The main configuration is rebuilt for each tree before the site writer runs there.
  for (bool staging : {true, false}) {
    ASSERT_TRUE(GlobalConfigs::Build(staging));
    const auto plain = ConfiguratorReverseProxySingle::Build(staging, Site(kRules));
    ASSERT_TRUE(plain.ok) << plain.error << "\n" << plain.text;
    const auto out = ConfiguratorReverseProxySingle::Build(staging, Site(probed));
    ASSERT_TRUE(out.ok) << out.error << "\n" << out.text;
    const auto directives = Directives(out.text);
    // The whole directive list must match the one made without the extra rules, so a changed or
    // reordered directive fails as well as an added one.
    EXPECT_EQ(directives, Directives(plain.text));
    // Matched as prefixes and expected exactly once, so a directive written twice fails too.
    for (const char* line :
         {"server>gzip [on]", "server>gzip_types [text/plain] [application/vnd.api+json]",
          "server>sendfile [on]", "server>tcp_nopush [on]", "server>tcp_nodelay [on]",
          "server>proxy_buffer_size [8k]", "server>proxy_buffers [64] [4k]",
          "server>rewrite [^/$] [/index.html] [permanent]",
          "server>rewrite [^/a{2}$] [/double-a] [permanent]"}) {
      EXPECT_EQ(Count(directives, line), 1u) << line << "\n" << out.text;
    }
    EXPECT_EQ(Count(directives, "server>aio"), 0u);  // no file-aio in Debian's nginx
    EXPECT_EQ(Count(directives, "server>sysguard"), 0u);
  }
  // Read once after both rounds; a message from either tree is enough.
  const std::string log = Log();
  for (const char* logged :
       {"rewrite rule 20 of site 41 left out: source value holds", "rewrite rule 21 of site 41",
        "rewrite rule 22 of site 41", "rewrite rule 23 of site 41", "rewrite rule 24 of site 41",
        "rewrite rule 26 of site 41", "Sysguard module not supported"}) {
    EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
  }
}

// Fixed ports: the live main configuration's status server on 1842.
class TuningNginxTestSerial : public TuningNginxTest {};

TEST_F(TuningNginxTestSerial, RulesApplyInEntryOrderAndTypesAreCompressed) {
  // The backend must be up before the requests, since "/other" matches no rule and gets its 200
  // from there.
  testsupport::StubHttpServer backend(kBackendPort);
  ASSERT_TRUE(backend.ok());
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const auto out = ConfiguratorReverseProxySingle::Build(false, Site(kRules));
  ASSERT_TRUE(out.ok) << out.error << "\n" << out.text;
  // The pid file is placed under the temporary root. The quit command further down repeats the
  // same options, so it reaches this nginx and not another one on the machine.
  const std::string nginx = "nginx -e " + t("/var/log/nginx/startup.log") + " -c " +
                            t("/etc/nginx/nginx.conf") + " -g 'pid " + t("/run/nginx.pid") + ";'";
  const std::string started = Capture(nginx + " 2>&1");
  // A successful start prints nothing, so any output is shown as the reason for the failure.
  ASSERT_EQ(started, "") << started;
  // curl doesn't follow redirects here and prints the status and the target instead. Without a
  // redirect the target is empty, which leaves the blank at the end of "200 ".
  auto get = [](const std::string& path, const std::string& headers = "") {
    return Capture("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " + headers +
                   " -H 'Host: tuned.example' 'http://127.0.0.1:" + std::to_string(kPort) + path +
                   "'");
  };
  // "permanent" answers 301 and "redirect" 302. The root goes to the default page set by Site, not
  // to one of kRules.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "301 http://tuned.example:8941/index.html"},
      {"/order", "302 http://tuned.example:8941/two"},
      {"/aa", "301 http://tuned.example:8941/double-a"},
      {"/l1", "302 http://tuned.example:8941/listed"},
      {"/l2", "302 http://tuned.example:8941/listed"},
      // nginx appends the request's own arguments to a target that has some.
      {"/v/abc?y=2", "302 http://tuned.example:8941/var?x=abc&z=2&y=2"},
      {"/other", "200 "},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(get(path), want) << path;
  // Prints only the response headers and drops the body. Site sets the minimum length to 1, so
  // even a very short answer qualifies for compression.
  const std::string compressed = Capture(
      "curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' -H 'Host: tuned.example' "
      "http://127.0.0.1:" +
      std::to_string(kPort) + "/other");
  // Stops nginx before the last check, so a failure there doesn't leave it running on the fixed
  // port.
  Capture(nginx + " -s quit 2>&1");
  EXPECT_NE(compressed.find("Content-Encoding: gzip"), std::string::npos) << compressed;
}

}  // namespace
}  // namespace RewriteDirectives
