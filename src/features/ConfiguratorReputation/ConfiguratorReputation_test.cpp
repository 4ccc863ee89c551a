// The reputation check's files and lines: what the check being off
// removes, the HTTP library unpacked from the appliance's archive, and
// scripts that luajit compiles for every shape of the site's settings.
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/sections.h"
#include "support/support.h"

namespace ConfiguratorReputation {
namespace {

using testsupport::ReadFile;

// Turns the npos convention of find into a bool, so a match at position 0 also counts as found.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test its own NginxRoot and takes paths through t(...), so expected texts that hold a
// path have to be built through t as well. Site 7 starts with deny rule 3, which keeps the check
// on until a test sets the rule to 0.
class ReputationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/etc/nginx/maps.d"));
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    // A failure here is fatal, and GoogleTest then skips the test body.
    ASSERT_TRUE(rplog::Setup(false));
    site.ID = 7;
    site.BasePath = t("/etc/nginx");
    site.ReputationServiceBlack = 3;
  }
  std::string Lib() const { return t("/usr/share/nginx/lualib/resty/http.lua"); }
  // Build, its files written as the site writer does.
  std::string Built() const { return testsupport::Written(site.BasePath, Build(site)); }

  nginxtest::NginxRoot t;
  NginxStructs::NginxSingleMainConf site;
};

TEST_F(ReputationTest, UnpacksTheLibraryAndWritesTheSiteFiles) {
  testsupport::PlaceRestyArchive(t.path());
  // The library has to be missing at first. Otherwise finding it after Build would not show that
  // Build unpacked it.
  ASSERT_FALSE(std::filesystem::exists(Lib()));
  EXPECT_EQ(Built(), "\taccess_by_lua_file " + t("/etc/nginx/lua/reputation.7.lua") + ";");
  EXPECT_TRUE(Has(ReadFile(Lib()), "request_uri"));
  // The ID 7 stands in the file name and in the dictionary name LuaCache7 alike, so the
  // dictionaries of two sites do not collide in one nginx configuration.
  EXPECT_EQ(ReadFile(t("/etc/nginx/maps.d/lua.shared.7.map")), "lua_shared_dict LuaCache7 10m;");
  EXPECT_EQ(ReadFile(t("/etc/nginx/maps.d/00_lua.map")), LuaMapText(false));
  // The check above accepts whatever LuaMapText returns, so this one pins the end of that text:
  // the root's lualib directory, then ";;", which Lua replaces with its default path.
  EXPECT_TRUE(Has(LuaMapText(false), ";" + t("/usr/share/nginx/lualib") + "/?.lua;;\";"));
}

TEST_F(ReputationTest, OffRemovesTheSiteFilesAndStillWritesTheSearchPath) {
  struct Case {
    const char* name;
    std::int64_t black;
    bool archive;
    bool library_issue;
  };
  // Reaches the off state in two ways: deny rule 0 with the archive in place, and deny rule 3 with
  // neither library nor archive. The second adds the library line to the expected text; the rest
  // is the same.
  for (const Case& c : {Case{"rule 0", 0, true, false}, Case{"no library", 3, false, true}}) {
    SCOPED_TRACE(c.name);
    // Both rounds share one root, so a library unpacked in the first would still be there in the
    // second and hide the missing archive.
    std::filesystem::remove(Lib());
    if (c.archive) testsupport::PlaceRestyArchive(t.path());
    if (!c.archive) std::filesystem::remove_all(t("/usr/share/zelmar-core"));
    for (const char* f : {"/etc/nginx/maps.d/lua.shared.7.map", "/etc/nginx/lua/reputation.7.lua",
                          "/etc/nginx/maps.d/00_lua.map"}) {
      // Planted content makes the outcome visible: the two site files must disappear, and "old" in
      // the search-path file must be replaced.
      testsupport::WriteFile(t(f), "old");
    }
    site.ReputationServiceBlack = c.black;
    const std::string text = Built();
    EXPECT_EQ(text, std::string("#\t----------------- REPUTATION -----------------\n") +
                        (c.library_issue ? "#\tLUA Library issue!\n" : "") +
                        "#\tReputation rule is set to 0, aborting\n"
                        "#\t----------------------------------------------");
    EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/maps.d/lua.shared.7.map")));
    EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/lua/reputation.7.lua")));
    EXPECT_EQ(ReadFile(t("/etc/nginx/maps.d/00_lua.map")), LuaMapText(false));
  }
}

// The service's address, both routes with their rules, and a redirect
// target that would end a Lua string early or span lines.
TEST_F(ReputationTest, ScriptsCompileAndAskTheConfiguredRoutes) {
  struct Case {
    const char* name;
    std::int64_t port_setting;
    std::int64_t white;
    std::int64_t redir;
    std::string url;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"defaults",
       0,
       0,
       0,
       "",
       {"http://127.0.0.1:9503/reputation/", "ask(\"reverse-black\", 3)", "ngx.status = 450",
        "<!-- Access Denied. -->"},
       {"reverse-white", "ngx.redirect"}},
      {"allow list first",
       9600,
       5,
       0,
       "",
       {"http://127.0.0.1:9600/reputation/", "ask(\"reverse-white\", 5)"},
       {}},
      {"redirect",
       0,
       0,
       1,
       "https://x.example/\"]] os.exit()\n--",
       {"ngx.redirect(" + futils::LuaQuote("https://x.example/\"]] os.exit()\n--") + ")"},
       {"ngx.status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is a setting outside the site struct and outlives a round, so each round sets it,
    // with 0 giving the default 9503. The reset after the loop keeps 9600 or any later value from
    // reaching other tests.
    sockets::SET_INFO_INT("ActiveDirectoryRestPort", c.port_setting);
    site.ReputationServiceWhite = c.white;
    site.ReputationServiceRedir = c.redir;
    site.ReputationServiceURL = c.url;
    const std::string script = Script(site);
    for (const auto& h : c.has) EXPECT_TRUE(Has(script, h)) << h << "\n" << script;
    for (const auto& h : c.lacks) EXPECT_FALSE(Has(script, h)) << h << "\n" << script;
    if (c.white > 0) {
      // Position in the text stands for order of execution here: the allow-list question must come
      // before the deny-list one.
      EXPECT_LT(script.find("reverse-white"), script.find("reverse-black"));
    }
    const std::string file = t("/check.lua");
    testsupport::WriteFile(file, script);
    // "luajit -bl" compiles the script and lists its bytecode without running it, so nothing is
    // asked or redirected. The listing is discarded, and "ok" is printed when the exit status is
    // 0.
    EXPECT_EQ(testsupport::Capture("luajit -bl " + file + " >/dev/null 2>&1 && echo ok"), "ok\n");
  }
  sockets::SET_INFO_INT("ActiveDirectoryRestPort", 0);
}

}  // namespace
}  // namespace ConfiguratorReputation
