// The server file of a reverse-proxy site as text: entry order, staging and
// live differences, location / by JsBC and health check, the head error, and
// the hand-over of a showcase site. ForceNoCheck keeps nginx out of these;
// the nginx tests sit beside them.
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/DebugServer/DebugServer.h"
#include "mainconf/Vitrification/Vitrification.h"
#include "sites/nginxsites/sidefiles.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "storage/dbpool/dbpool.h"
#include "support/sitefixture.h"
#include "support/support.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace ConfiguratorReverseProxySingle {
namespace {

using testsupport::ReadFile;

using testsupport::Count;

NginxSingleMainConf Shop() {
  NginxSingleMainConf s = testsupport::LocalSite(7, 2, "shop", 8907);
  s.ServerNamesAll = s.ServerNames;
  s.Hosts = "shop.example";
  s.Proxy_http_version = "1.1";
  testsupport::OneBackend(s, "127.0.0.1", "8081");
  // Two spaces between the arguments: the rule must turn up byte for byte as the first line of
  // root-directives/7.conf.
  s.StubModulesRules = "\tsub_filter 'a'  'b';";
  // One code is enough to tell the trees apart: the live text gets an error_page 404 line, the
  // staging text none.
  s.TemplatesValidErrorCodes = std::vector<std::int64_t>{404};
  // With this set Build reports ok without running nginx, so ok says nothing here about the syntax
  // of the text. HeadErrorWritesThreeEntriesAndKeepsNothing turns it off again.
  s.ForceNoCheck = true;
  return s;
}

// Section writers and hooks are shared by the whole process, while the file tree belongs to one
// fixture object. Each test sets just the writers it needs, and TearDown takes them out again.
class ReverseProxyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  }
  void TearDown() override {
    // A section set by a test but missing from this list would stay in the next test's text. The
    // kGenericHarden writer also holds a reference to a local counter of its test, so it must be
    // gone before another build runs.
    sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kFingerPrinting, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kReputation, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kTrapFiles, nullptr);
    sitehooks::DebugServer.Reset();
    sitehooks::ModSecurityInConfig.Reset();
    // The pooled connections are closed here because TearDown runs before the fixture's members
    // are destroyed, so root still exists at this point.
    dbpool::CloseAll();
  }
  // Only the tree's directory goes through root; p is appended as plain text. So p needs its
  // leading slash, and it may carry more than a path: the tests pass
  // "/root-directives/7.conf;\n\t\tinclude " to build expected directive lines.
  std::string Live(std::string_view p) const { return root("/etc/nginx") + std::string(p); }
  // The same for the staging tree, with p again appended unchanged.
  std::string Staging(std::string_view p) const {
    return root("/etc/nginx-temp/builder") + std::string(p);
  }

  // Turns an absolute path into the one used below the test's own root. GoogleTest makes a new
  // fixture object for each test, so each has its own TempRoot.
  testsupport::TempRoot root;
};

// One live build, looked at from three sides: the returned text against the file on disk, the
// order of the entries, and the body that location / includes.
TEST_F(ReverseProxyWriterTest, EntriesComeInTheirOrder) {
  // Gives the rewrite section a line that can be recognised, so that its place between the access
  // rules and the RemoveHeaders include can be checked below.
  sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives,
                              sitehooks::TextOnly([](const NginxSingleMainConf&) {
                                return std::string("\trewrite ^/old /new;");
                              }));
  const auto out = Build(false, Shop());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.base_path, root("/etc/nginx"));
  const std::string text = out.text;
  EXPECT_NE(ReadFile(Live("/root-directives/7.conf")).find("\tproxy_pass http://backends7;"),
            std::string::npos);
  EXPECT_EQ(ReadFile(Live("/reverse.d/0-7.conf")), text);
  ASSERT_EQ(text.rfind("# ", 0), 0u) << text;
  EXPECT_NE(text.find(" top section -------- "), std::string::npos);
  // The text stops at the brace, without a final newline, while the body file checked further down
  // ends with one.
  EXPECT_TRUE(text.ends_with("\n#\t End of Block\n}")) << text;

  // Inside one element the match is exact, so elements that span several lines also prove that
  // nothing stands between those lines. Between two elements other text may stand.
  const std::vector<std::string> order = {
      " top section -------- ",
      "server {",
      "\terror_page 404 /error_page.7.html;",
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------",
      "#\t ------------------- FILTERS END -------------------",
      "#\t ------------------- Web Application Firewall -------------------",
      "#\tWAF not available",
      "#\t ----------------------- ACCESS RULES",
      "#\n#\n#\t ----------------------- Rewrite Directives\n\trewrite ^/old /new;\n"
      "#\t ----------------------- END\n\tinclude " +
          Live("/root-directives/RemoveHeaders.7.conf;"),
      " - Browser Caching -",
      " FingerPrinting=0",
      "\tlocation / {",
      "\t\tsub_filter_once off;\n\t\tsub_filter_types text/xml text/css text/javascript "
      "application/x-javascript application/json;\n\n\t\tinclude " +
          Live("/root-directives/7.conf;\n\t\tinclude ") +
          Live("/root-directives/RemoveHeaders.7.conf;\n\t}\n\n\n") +
          "#\t ----------------------- Splitted backends:\n\n#\t End of Block\n}",
  };
  // Each search starts behind the previous match, so a part that exists only earlier in the text
  // counts as missing. If the first part, 22 characters long, is found at 30, the search for
  // "server {" starts at 52.
  std::size_t at = 0;
  for (const auto& part : order) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: [" << part << "]\n" << text;
    at = found + part.size();
  }
  // The byte count of the first line is the head's own length.
  const auto first_nl = text.find('\n');
  // The head runs from the character after the first newline up to the newline before error_page,
  // so the first line does not count itself. With first_nl at 60 and head_end at 560 the head is
  // characters 61 to 559, and the line must say 499 bytes. This holds only while the error pages
  // follow the head directly.
  const auto head_end = text.find("\n\terror_page 404");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(
      text.substr(0, first_nl)
          .ends_with(" top section -------- " + std::to_string(head_end - first_nl - 1) + " bytes"))
      << text.substr(0, first_nl);
  const std::string body = ReadFile(Live("/root-directives/7.conf"));
  // The sub_filter rules come first, then one newline, and the proxy body opens with a comment
  // line.
  EXPECT_EQ(body.rfind("\tsub_filter 'a'  'b';\n#\t", 0), 0u) << body;
  EXPECT_NE(body.find("\tproxy_pass http://backends7;\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\n")) << body;
  // The directory for refused files is made even when no test is run; the handed-over showcase
  // build below does not make it.
  EXPECT_TRUE(std::filesystem::is_directory(root("/etc/nginx-failed-config/reverse.d")));
}

TEST_F(ReverseProxyWriterTest, StagingHasNoErrorPagesAndOnlyThisSite) {
  // A file of another site, left over in the staging tree. The build must clear it away, or a test
  // of the staging tree would also judge site 99.
  testsupport::WriteFile(Staging("/reverse.d/0-99.conf"), "server {}\n");
  const auto staged = Build(true, Shop());
  EXPECT_EQ(staged.base_path, root("/etc/nginx-temp/builder"));
  EXPECT_EQ(staged.text.find("error_page"), std::string::npos);
  // The include has to name the staging copy of the body; with the live path a test would read the
  // body being served instead of the new one.
  EXPECT_NE(staged.text.find("\tinclude " + Staging("/root-directives/7.conf;")),
            std::string::npos);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(Staging("/reverse.d"))) {
    files.push_back(e.path().filename().string());
  }
  // Comparing the whole listing shows both that 0-99.conf is gone and that no helper file was left
  // beside the site's own.
  EXPECT_EQ(files, std::vector<std::string>{"0-7.conf"});

  // The same site built live, so the missing error pages above come from the staging flag and not
  // from the site's data.
  const auto live = Build(false, Shop());
  EXPECT_NE(live.text.find("\terror_page 404 /error_page.7.html;"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root("/etc/nginx/templates/error_page.404.7.html")));
}

// location / holds exactly one access_by_lua*: the gate line alone, or the
// gate merged in front of the proxy body's own check in the include. (With
// server-level checks, see ServerLevelChecksRunFirstInLocationRoot.)
TEST_F(ReverseProxyWriterTest, LocationRootAccessByJsBC) {
  struct Case {
    const char* name;
    std::int64_t jsbc;
    std::int64_t lb_method;
    std::string after_types;  // what follows the sub_filter_types line
    bool body_has_gate;
    // Number of access_by_lua_block entries in root-directives/7.conf, whether they hold one check
    // or several merged ones.
    std::size_t body_blocks;
  };
  const std::string gate = "\t\taccess_by_lua_file " + root("/etc/nginx/lua/access_gate.lua") + ";";
  // Method 3 brings a cookie check into the body. The gate is on its own in the second row, so it
  // stays a line in location /. In the last row there are two checks, so both move into one block
  // and a comment takes the gate's place.
  const Case cases[] = {
      {"challenge off: an empty line", 0, 0, "\n\t\tinclude ", false, 0},
      {"challenge on: the gate line", 1, 0, gate + "\n\t\tinclude ", false, 0},
      {"challenge off, cookie check: body alone", 0, 3, "\n\t\tinclude ", false, 1},
      {"challenge on, cookie check: merged into the body", 1, 3, "#\t\t", true, 1},
  };
  for (const auto& c : cases) {
    auto s = Shop();
    s.JsBC = c.jsbc;
    s.LBMethod = c.lb_method;
    const auto out = Build(false, s);
    const std::string text = out.text;
    const std::string types = "application/x-javascript application/json;\n" + c.after_types;
    EXPECT_NE(text.find(types), std::string::npos) << c.name << "\n" << text;
    const std::string body = ReadFile(Live("/root-directives/7.conf"));
    // Looks for the Lua assignment and not just for the path, because that is how a file check is
    // written once it is part of a merged block.
    EXPECT_EQ(body.find("local path = \"" + root("/etc/nginx/lua/access_gate.lua") + "\"") !=
                  std::string::npos,
              c.body_has_gate)
        << c.name << "\n"
        << body;
    EXPECT_EQ(Count(body, "access_by_lua_block"), c.body_blocks) << c.name << "\n" << body;
    // Cuts out location / up to the first brace behind exactly one tab. Blocks inside the location
    // close with a different indent, so they do not end the cut early.
    const auto loc = text.find("\tlocation / {");
    const std::string location = text.substr(loc, text.find("\n\t}", loc) - loc);
    // nginx reads the include as part of the location, so the two counts add up to one context.
    // The rows give jsbc + body_blocks of 0, 1, 1 and 2, and the expected total is 0, 1, 1 and 1.
    EXPECT_EQ(Count(location, "access_by_lua") + Count(body, "access_by_lua"),
              c.jsbc + c.body_blocks > 0 ? 1u : 0u)
        << c.name;
  }
}

TEST_F(ReverseProxyWriterTest, HealthCheckBlocksByMethod) {
  // Stops where the statement of the balancing method goes. A method without one leaves just this
  // indent on its line, which the "empty statement line" row pins down.
  const std::string log_head =
      "\t\tlog_by_lua_block {\n          local backend_metrics = require \"backend_metrics\"\n"
      "            backend_metrics.log_request()\n\t\t  ";
  const std::string sticky =
      "\t\theader_filter_by_lua_block {\n            local sticky_response = require "
      "\"sticky_response\"\n            sticky_response.handle()\n        }";
  struct Case {
    const char* name;
    std::int64_t enabled, method, sticky_cookie;
    std::string want;  // what follows the RemoveHeaders include of location /
  };
  // The first row sets a method and the cookie flag with the check off, to show that neither
  // writes anything then. The two rows with method 9 differ only in the cookie flag, and only the
  // flag brings the response block.
  const Case cases[] = {
      {"check off", 0, 2, 1, "\n\t}\n"},
      {"round robin release", 1, 2, 0,
       "\n" + log_head +
           "local balancer = require \"balancer\"\n            balancer.release_connection()\n"
           "      }\n\t}\n"},
      {"adaptive 7", 1, 7, 0,
       "\n" + log_head +
           "local adaptive  = require \"balancer_adaptive\"\n\t\t\tadaptive.record_response()\n"
           "            adaptive.release_connection()\n      }\n\t}\n"},
      {"adaptive 8", 1, 8, 0,
       "\n" + log_head +
           "local adaptive  = require \"balancer_adaptive\"\n\t\t\tadaptive.record_response()\n"
           "            adaptive.release_connection()\n      }\n\t}\n"},
      {"other method: empty statement line", 1, 5, 0, "\n" + log_head + "\n      }\n\t}\n"},
      {"sticky without cookie set", 1, 9, 0, "\n" + log_head + "\n      }\n\t}\n"},
      {"sticky with cookie set", 1, 9, 1, "\n" + log_head + "\n      }\n" + sticky + "\n\t}\n"},
  };
  for (const auto& c : cases) {
    auto s = Shop();
    s.ActiveHealthCheckEnabled = c.enabled;
    s.ActiveHealthChekLBMethod = c.method;
    s.ActiveHealthCheckStickyCookieSet = c.sticky_cookie;
    const std::string text = Build(false, s).text;
    // The two tabs matter: the server level includes the same file behind a single tab, and
    // earlier, so a search without them would stop at the wrong place.
    const std::string include = "\t\tinclude " + Live("/root-directives/RemoveHeaders.7.conf;");
    const auto at = text.find(include);
    ASSERT_NE(at, std::string::npos) << c.name;
    // Compares just as many characters as the row expects. Each row runs to the closing brace of
    // the location, so an extra block before it would fail.
    EXPECT_EQ(text.substr(at + include.size(), c.want.size()), c.want) << c.name << "\n" << text;
  }
}

TEST_F(ReverseProxyWriterTest, DenyAccessReplacesHardening) {
  // Counts the calls, to show that with DenyAccess on the hardening writer is not even asked,
  // rather than asked and its text dropped.
  int calls = 0;
  sitehooks::SetSectionWriter(
      sitehooks::Section::kGenericHarden, sitehooks::TextOnly([&calls](const NginxSingleMainConf&) {
        ++calls;
        return std::string("\tif ($request_method !~ ^(GET|POST)$) { return 405; }");
      }));
  auto s = Shop();
  s.DenyAccess = 1;
  std::string text = Build(false, s).text;
  EXPECT_EQ(calls, 0);
  EXPECT_NE(text.find("#\t ------------------- FILTERS END -------------------\n\tdeny all;\n"
                      "#\t ------------------- Web Application Firewall"),
            std::string::npos)
      << text;
  s.DenyAccess = 0;
  text = Build(false, s).text;
  // One call in total after two builds: none from the first, exactly one from the second.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(text.find("\tdeny all;"), std::string::npos);
  EXPECT_NE(text.find("FILTERS END -------------------\n\tif ($request_method"), std::string::npos);
}

// Server-level checks of the filters and of fingerprinting become one block.
TEST_F(ReverseProxyWriterTest, ServerLevelAccessChecksAreMerged) {
  // The reputation section gives no text of its own, only an access check for the server level.
  sitehooks::SetSectionWriter(sitehooks::Section::kReputation, [](const NginxSingleMainConf&) {
    return nginxsites::SectionTexts{
        "", {}, {nginxsites::LuaFileCheck("/etc/nginx/lua/reputation.7.lua")}};
  });
  // Brings both kinds of check at once: an access block inside the text of its own location, which
  // must stay there, and a server-level check in the third field, which must be merged.
  sitehooks::SetSectionWriter(sitehooks::Section::kFingerPrinting, [](const NginxSingleMainConf&) {
    return nginxsites::SectionTexts{
        "\tlocation /fingerprint/ {\n\t\taccess_by_lua_block {\n\t\t\tngx.exit(204)\n\t\t}\n\t}",
        {},
        {nginxsites::LuaBlockCheck({"\t\tngx.var.fp = 1"})}};
  });
  const std::string text = Build(false, Shop()).text;
  // The newline and single tab limit the count to the server level; the block in the fingerprint
  // location sits behind two tabs.
  EXPECT_EQ(Count(text, "\n\taccess_by_lua"), 1u) << text;
  // The merged block stands in the filters section, although the second check comes from a later
  // one. The file check keeps its loaded chunk in package.loaded and loads it only once. The
  // inline check is wrapped in a local function, so a return in it ends that check and not the
  // whole block.
  EXPECT_NE(text.find("\taccess_by_lua_block {\n\t\tdo\n"
                      "\t\t\tlocal path = \"/etc/nginx/lua/reputation.7.lua\"\n"
                      "\t\t\tlocal check = package.loaded[path]\n\t\t\tif not check then\n"
                      "\t\t\t\tcheck = assert(loadfile(path))\n"
                      "\t\t\t\tpackage.loaded[path] = check\n\t\t\tend\n\t\t\tcheck()\n"
                      "\t\tend\n\t\tdo\n\t\t\tlocal function check()\n\t\tngx.var.fp = 1\n"
                      "\t\t\tend\n\t\t\tcheck()\n\t\tend\n\t}\n"
                      "#\t ------------------- FILTERS END"),
            std::string::npos)
      << text;
  // The location's own block stays in its location.
  EXPECT_NE(text.find("\tlocation /fingerprint/ {\n\t\taccess_by_lua_block {"), std::string::npos);
}

// nginx runs location /'s own access handler instead of the server's: with
// the gate on, the server's checks run first in the include's block.
TEST_F(ReverseProxyWriterTest, ServerLevelChecksRunFirstInLocationRoot) {
  sitehooks::SetSectionWriter(sitehooks::Section::kReputation, [](const NginxSingleMainConf&) {
    return nginxsites::SectionTexts{
        "", {}, {nginxsites::LuaFileCheck("/etc/nginx/lua/reputation.7.lua")}};
  });
  auto s = Shop();
  s.JsBC = 1;
  // Makes three checks for location /: reputation from the server level, the gate from JsBC and
  // the cookie check from the balancing method.
  s.LBMethod = 3;
  const std::string text = Build(false, s).text;
  const std::string body = ReadFile(Live("/root-directives/7.conf"));
  const auto reputation = body.find("local path = \"/etc/nginx/lua/reputation.7.lua\"");
  // The gate's path lies below the test root because the build makes it; the reputation path above
  // stands exactly as the section writer gave it.
  const auto gate = body.find("local path = \"" + root("/etc/nginx/lua/access_gate.lua") + "\"");
  const auto cookie = body.find("if ngx.var.cookie_exists7 == \"0\" then");
  ASSERT_NE(reputation, std::string::npos) << body;
  ASSERT_NE(gate, std::string::npos) << body;
  ASSERT_NE(cookie, std::string::npos) << body;
  EXPECT_LT(reputation, gate);
  EXPECT_LT(gate, cookie);
  EXPECT_EQ(Count(body, "access_by_lua"), 1u) << body;
  const auto loc = text.find("\tlocation / {");
  const std::string location = text.substr(loc, text.find("\n\t}", loc) - loc);
  EXPECT_EQ(Count(location, "access_by_lua"), 0u) << location;
  // The server keeps its own check for every other location.
  EXPECT_NE(text.find("\n\taccess_by_lua_file /etc/nginx/lua/reputation.7.lua;\n"),
            std::string::npos);
}

// The head fails on the empty server names, and the build must end there: an error text, no body
// file, and no nginx test.
TEST_F(ReverseProxyWriterTest, HeadErrorWritesThreeEntriesAndKeepsNothing) {
  auto s = Shop();
  s.ServerNames.clear();
  // The check is on and the live nginx.conf is broken, so a test would fail and leave its files in
  // the failed-configuration directory. That they are missing at the end shows that no test was
  // run.
  s.ForceNoCheck = false;
  testsupport::WriteFile(Live("/nginx.conf"), "broken;\n");
  const auto out = Build(false, s);
  const std::string text = out.text;
  EXPECT_FALSE(out.ok);
  // The error text opens with a hash and a tab, where a normal file opens with a hash and a space.
  EXPECT_EQ(text.rfind("#\t", 0), 0u);
  EXPECT_NE(text.find(" No ServerNames for this site \n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" END WITH ERROR\n")) << text;
  EXPECT_EQ(text.find("location / {"), std::string::npos);
  EXPECT_EQ(text.find("top section"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Live("/root-directives/7.conf")));
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-failed-config/nginx.conf")));
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-failed-config/reverse.d/0-7.conf")));
}

// A section's side files are written by the site writer, below the tree
// being built or, named from the root, outside it. One that cannot be
// written fails the site's build, and the live tree keeps its server file.
TEST_F(ReverseProxyWriterTest, SectionSideFilesAreWrittenAndAFailedOneFailsTheSite) {
  sitehooks::SetSectionWriter(sitehooks::Section::kTrapFiles, [](const NginxSingleMainConf&) {
    // The first name is relative and lands in the tree being built, so it is written once per
    // tree. The second starts with a slash and goes to the same place from both.
    return nginxsites::SectionTexts{
        "\t# traps", {{"maps.d/Trap.7.map", "map {}\n"}, {"/etc/nginx/lua/trap.7.lua", "-- 7\n"}}};
  });
  for (const bool staging : {true, false}) {
    SCOPED_TRACE(staging ? "staging" : "live");
    const auto tree = [&](std::string_view p) { return staging ? Staging(p) : Live(p); };
    const auto out = Build(staging, Shop());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_NE(out.text.find("\n\t# traps\n"), std::string::npos);
    EXPECT_EQ(ReadFile(tree("/maps.d/Trap.7.map")), "map {}\n");
    EXPECT_EQ(ReadFile(root("/etc/nginx/lua/trap.7.lua")), "-- 7\n");
    // The absolute name must not be hung below the tree as well.
    EXPECT_FALSE(std::filesystem::exists(tree("/etc/nginx/lua/trap.7.lua")));
  }

  const std::string served = ReadFile(Live("/reverse.d/0-7.conf"));
  std::filesystem::remove(Live("/maps.d/Trap.7.map"));
  // A directory with something in it takes the map's place, so no file can be written or renamed
  // onto that name, whatever rights the test runs with.
  std::filesystem::create_directories(Live("/maps.d/Trap.7.map/in-the-way"));
  auto shop = Shop();
  // Another server name makes the new text differ from the served one. With the same text the last
  // comparison would hold even if the file had been overwritten.
  shop.ServerNames = "\tserver_name shop2.example;";
  shop.ServerNamesAll = shop.ServerNames;
  const auto out = Build(false, shop);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find("Trap.7.map"), std::string::npos) << out.error;
  EXPECT_EQ(ReadFile(Live("/reverse.d/0-7.conf")), served);
}

// The site's own files (cookie map, header-hiding file, status server, WAF
// loader) come back from the read step; the build writes them, a failed
// head's build too, and one that cannot be written fails the build.
TEST_F(ReverseProxyWriterTest, ReadLeavesTheSiteFilesToTheWriter) {
  // The status server and WAF loader files come from hooks, which this fixture leaves empty by
  // default, so the real functions are put in here.
  sitehooks::DebugServer.Set(&DebugServer::Build);
  sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
  const std::vector<std::string> files = {
      "/maps.d/CookieBackend.7.map", "/root-directives/RemoveHeaders.7.conf",
      "/root-directives/ServerDebug.7.conf", "/modsecurities/loader-7.conf"};
  auto s = Shop();
  s.LBMethod = 3;
  // Read expects BasePath to be set already, which Build does for itself. A copy gets it, so that
  // Build below starts from the plain site.
  auto read = s;
  read.BasePath = root("/etc/nginx");
  (void)Read(false, read);
  // Checked before the first build, while the tree is still new; after it the files would exist
  // anyway.
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(Live(f))) << f;

  ASSERT_TRUE(Build(false, s).ok);
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(Live(f))) << f;
  EXPECT_NE(ReadFile(Live("/maps.d/CookieBackend.7.map")).find("$cookie_exists7"),
            std::string::npos);

  // A failed head: the head's files are written all the same, and the
  // cookie map goes with the cookie balancing.
  s.LBMethod = 2;
  s.ServerNames.clear();
  // Left by the build above. It is removed first, so finding it again proves that the failed
  // head's build wrote it.
  std::filesystem::remove(Live("/root-directives/RemoveHeaders.7.conf"));
  EXPECT_NE(Build(false, s).text.find("No ServerNames for this site"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Live("/root-directives/RemoveHeaders.7.conf")));
  // This file also came from the first build and was not removed by hand, so the build itself has
  // to delete a map that is no longer needed.
  EXPECT_FALSE(std::filesystem::exists(Live("/maps.d/CookieBackend.7.map")));

  // A status server file that cannot be written fails the build.
  s = Shop();
  // The file has to go first, since a directory cannot be made under the name of a regular file.
  std::filesystem::remove(Live("/root-directives/ServerDebug.7.conf"));
  std::filesystem::create_directories(Live("/root-directives/ServerDebug.7.conf/in-the-way"));
  const auto blocked = Build(false, s);
  EXPECT_FALSE(blocked.ok);
  EXPECT_NE(blocked.error.find("ServerDebug.7.conf"), std::string::npos) << blocked.error;
}

TEST_F(ReverseProxyWriterTest, ForceNoCheckPassesABrokenFile) {
  sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives,
                              sitehooks::TextOnly([](const NginxSingleMainConf&) {
                                // The open brace would fail any nginx syntax test, so an ok result
                                // can only mean that none was run.
                                return std::string("\tnot_a_directive {");
                              }));
  const auto out = Build(false, Shop());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.error, "");
  EXPECT_NE(out.text.find("\tnot_a_directive {"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-failed-config/nginx.conf")));
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-failed-config/reverse.d/0-7.conf")));
}

TEST_F(ReverseProxyWriterTest, ShowcaseSiteIsHandedOver) {
  for (bool staging : {true, false}) {
    auto s = Shop();
    s.VitrificationEnabled = 1;
    const auto out = Build(staging, s);
    // Built a second time directly, into the same tree and from the same site, so the two results
    // must agree in text, tree and outcome.
    const auto direct = Vitrification::Build(staging, s);
    EXPECT_EQ(out.text, direct.text);
    EXPECT_EQ(out.base_path, direct.base_path);
    EXPECT_EQ(out.ok, direct.ok);
    EXPECT_EQ(out.text.find("proxy_pass"), std::string::npos);
    // A line of the showcase text itself, so that two equal but empty or failed results could not
    // pass.
    EXPECT_NE(out.text.find("\tif ($known_host7 = 0) { return 404; }"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx-failed-config")));
  }
}

}  // namespace
}  // namespace ConfiguratorReverseProxySingle
