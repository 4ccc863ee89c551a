/*
 * Checks the sysguard lines Build writes for a site, and that it writes none when nginx lacks the
 * module. The tests set NgxSysguardModule first, since Build reads it before looking at the site.
 * The second test also follows the message into the log file to check its level.
 */
#include "features/SysGuard/SysGuard.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace SysGuard {
namespace {

using testsupport::Count;

TEST(SysGuard, LinesWithDefaultsForZeroThresholds) {
  testsupport::TempRoot root;
  sockets::SET_INFO_INT("NgxSysguardModule", 1);
  struct Case {
    const char* name;
    std::int64_t enabled, load, swap, mem;
    const char* want;
  };
  // The "off" row carries thresholds all the same, to show that the switch alone decides. The
  // value 2 shows that the switch is tested against zero, not against 1.
  const Case cases[] = {
      {"off", 0, 9, 9, 9, ""},
      {"all defaults", 1, 0, 0, 0,
       "\tsysguard on;\n"
       "\tsysguard_mode or;\n"
       "\tsysguard_load load=5 action=/loadlimit7;\n"
       "\tsysguard_mem swapratio=50% action=/loadlimit7;\n"
       "\tsysguard_mem free=500M action=/loadlimit7;\n"
       "#\tsysguard_rt rt=0.01 period=5s method=AMM:10 action=/loadlimit7;"},
      {"any non-zero switch", 2, 12, 30, 800,
       "\tsysguard on;\n"
       "\tsysguard_mode or;\n"
       "\tsysguard_load load=12 action=/loadlimit7;\n"
       "\tsysguard_mem swapratio=30% action=/loadlimit7;\n"
       "\tsysguard_mem free=800M action=/loadlimit7;\n"
       "#\tsysguard_rt rt=0.01 period=5s method=AMM:10 action=/loadlimit7;"},
  };
  for (const auto& c : cases) {
    NginxStructs::NginxSingleMainConf site;
    site.ID = 7;
    site.Sysguard = c.enabled;
    site.SysguardLoad = c.load;
    site.SysguardSwap = c.swap;
    site.SysguardMem = c.mem;
    EXPECT_EQ(Build(site), c.want) << c.name;
  }
  // Each threshold falls back on its own.
  const struct {
    std::int64_t swap, mem;
    const char* swap_line;
    const char* mem_line;
  } partial[] = {
      {0, 800, "swapratio=50% ", "free=800M "},
      {30, 0, "swapratio=30% ", "free=500M "},
  };
  for (const auto& p : partial) {
    NginxStructs::NginxSingleMainConf site;
    site.ID = 7;
    site.Sysguard = 1;
    site.SysguardSwap = p.swap;
    site.SysguardMem = p.mem;
    const std::string text = Build(site);
    // The blank at the end of each search text closes the number: "load=5 " would not match
    // load=50. The load is never set here, so its own default is expected in both rows.
    EXPECT_EQ(Count(text, p.swap_line), 1u) << text;
    EXPECT_EQ(Count(text, p.mem_line), 1u) << text;
    EXPECT_EQ(Count(text, "load=5 "), 1u) << text;
  }
}

TEST(SysGuard, NginxWithoutTheModuleGetsNothingAndOneInfoLine) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  sockets::SET_INFO_INT("NgxSysguardModule", 0);
  NginxStructs::NginxSingleMainConf site;
  site.ID = 7;
  // With the guard on, the empty result can only come from the missing module.
  site.Sysguard = 1;
  EXPECT_EQ(Build(site), "");
  rplog::Flush();
  const std::string log = testsupport::ReadFile(root("/var/log/reverse-proxy.log"));
  EXPECT_EQ(Count(log, "Sysguard module not supported in this version"), 1u) << log;
  const std::size_t at = log.find("Sysguard module not supported");
  // Cuts out the one log line around the message, so that the level of another line cannot satisfy
  // the check. With line breaks at 80 and 200 and the message at 120, it takes 120 characters from
  // 80. The leading line break does no harm to the search, and a message on the first line starts
  // at 0.
  const std::size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at);
  const std::string line = log.substr(start, log.find('\n', at) - start);
  EXPECT_NE(line.find("\"level\":\"info\""), std::string::npos) << line;
}

}  // namespace
}  // namespace SysGuard
