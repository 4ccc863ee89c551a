// The fingerprint check's files and the Lua syslog module: what switching
// the check off removes and keeps, and the module's lines and results run
// by luajit against real unix sockets.
#include "features/nginx/FingerPrinting/FingerPrinting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "support/sections.h"
#include "support/support.h"

namespace FingerPrinting {
namespace {

using testsupport::Capture;
using testsupport::ReadFile;

// Plain substring search, so dots and brackets in the part have no special meaning.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FingerPrintingTest : public ::testing::Test {
 protected:
  // Places the HTTP library's archive in the temporary root before any Build, which needs the
  // library for the check script. Site 9 gets a staging base path, so the tests can tell that the
  // Lua files still land in the live directory.
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    testsupport::PlaceRestyArchive(t.path());
    site.ID = 9;
    site.BasePath = t("/etc/nginx-temp/builder");
    // Build only compares this with 0, so 2 switches the check on just as 1 would.
    site.FingerPrinting = 2;
  }
  std::string Module() const { return t("/usr/share/nginx/lualib/syslog_unix.lua"); }
  // Build, its files written as the site writer does.
  std::string Built() const { return testsupport::Written(site.BasePath, Build(site)); }

  // Runs `body` in luajit with the root's lualib on the search path.
  std::string Lua(const std::string& body) const {
    // Error output is joined to the result below, so a Lua failure shows up in the failed
    // comparison instead of as an empty string.
    const std::string file = t("/run.lua");
    testsupport::WriteFile(
        file, "package.path = " + futils::LuaQuote(t("/usr/share/nginx/lualib") + "/?.lua;") +
                  " .. package.path\n" + body);
    return Capture("luajit " + file + " 2>&1");
  }

  nginxtest::NginxRoot t;
  NginxStructs::NginxSingleMainConf site;
};

// Follows one site from on to off. The first Built call writes both scripts, and the later ones
// must remove them and leave the shared module.
TEST_F(FingerPrintingTest, OnWritesLiveScriptsAndOffRemovesThemButKeepsTheModule) {
  const std::string on = Built();
  for (const char* kind : {"bdtect", "splash"}) {
    const std::string file = t("/etc/nginx/lua/") + kind + ".9.lua";
    EXPECT_TRUE(Has(on, file)) << on;
    // luajit -bl has to compile the file to list its bytecode, so a brace wrongly escaped in the
    // C++ format string is caught here without running nginx.
    EXPECT_EQ(Capture("luajit -bl " + file + " >/dev/null 2>&1 && echo ok"), "ok\n") << kind;
  }
  // Checked before WafOn, so the two halves show the directive both absent and present.
  EXPECT_FALSE(Has(on, "modsecurity off;"));
  testsupport::WafOn();
  site.ModuleModSecurity = true;
  EXPECT_TRUE(Has(Built(), "\tlocation /fingerprint/splash {\n\tmodsecurity off;\n"));
  EXPECT_TRUE(Has(ReadFile(t("/usr/share/nginx/lualib/resty/http.lua")), "request_uri"));

  site.FingerPrinting = 0;
  // Built runs again in the next check, so removal is also tried on files that are already gone.
  EXPECT_TRUE(Built().starts_with("#\t")) << Built();
  EXPECT_TRUE(Has(Built(), " FingerPrinting is disabled"));
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/lua/bdtect.9.lua")));
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx/lua/splash.9.lua")));
  EXPECT_TRUE(std::filesystem::exists(Module()));
}

TEST_F(FingerPrintingTest, ExistingModuleIsNeverRewritten) {
  std::filesystem::create_directories(t("/usr/share/nginx/lualib"));
  // The content is valid Lua but not the real module, so any rewrite by CheckSyslogModule or Build
  // would show.
  testsupport::WriteFile(Module(), "return {}");
  CheckSyslogModule();
  (void)Built();
  EXPECT_EQ(ReadFile(Module()), "return {}");
  // Once the file is gone, the same call has to write the full source, which rules out that it
  // simply does nothing.
  std::filesystem::remove(Module());
  CheckSyslogModule();
  EXPECT_EQ(ReadFile(Module()), kSyslogModule);
}

// The number in angle brackets is the syslog priority, facility times 8 plus severity. local0 with
// info is 16 * 8 + 6 = 134, and daemon with err is 3 * 8 + 3 = 27. An unknown or absent facility
// counts as user (1), and an unknown level as info, giving 14; debug without a facility gives 15.
TEST_F(FingerPrintingTest, ModuleSendsOneLinePerCallWithItsPriority) {
  CheckSyslogModule();
  testsupport::SyslogCatcher catcher(t.path(), "/log.sock");
  const std::string sock = futils::LuaQuote(t("/log.sock"));
  struct Case {
    std::string opts;
    std::string level;
    std::string start;
  };
  // In the second case the call passes nil, so the level set in the options has to apply.
  const std::vector<Case> cases = {
      {"facility = \"local0\", tag = \"bdtect\"", "\"info\"", "<134>"},
      {"facility = \"daemon\", level = \"err\"", "nil", "<27>"},
      {"facility = \"nonesuch\"", "\"nonesuch\"", "<14>"},
      {"", "\"debug\"", "<15>"},
  };
  std::string body = "local syslog = require \"syslog_unix\"\n";
  for (const Case& c : cases) {
    body += "print(syslog.new({ path = " + sock + ", " + c.opts + " }):log(" + c.level +
            ", \"n=%d %s\", 5, \"x\"))\n";
  }
  // The stream logger is expected to return false and adds no line to those awaited below.
  body += "print(syslog.new({ path = " + sock + ", mode = \"stream\" }):log(\"info\", \"s\"))\n";
  EXPECT_EQ(Lua(body), "true\ntrue\ntrue\ntrue\nfalse\n");
  std::vector<std::string> lines;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // Delivery is awaited because luajit has ended before the catcher is known to have read every
    // line.
    lines = catcher.Lines();
    return lines.size() >= cases.size();
  }));
  ASSERT_EQ(lines.size(), cases.size());
  // Pairing by index relies on the lines arriving in the order of the calls.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(cases[i].start)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("]: n=5 x")) << lines[i];
  }
  EXPECT_TRUE(Has(lines[0], " nginx bdtect[0]: ")) << lines[0];
  // This case sets no tag, so the default "nginx" appears after the host name, which is also
  // "nginx".
  EXPECT_TRUE(Has(lines[1], " nginx nginx[0]: ")) << lines[1];
}

}  // namespace
}  // namespace FingerPrinting
