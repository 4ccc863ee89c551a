#include "daemon/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/futils/lifecycle.h"
#include "daemon/cron/jobs.h"
#include "daemon/cron/scheduler.h"
#include "stats/NginxStatsMem/tables.h"
#include "stats/nginxWatchdog/latency.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"

namespace {

struct Filled {
  const char* name;
  std::function<bool()> set;
};

#define HOOK(h)                  \
  Filled {                       \
#h, [] { return h.IsSet(); } \
  }

// Every operation that a lower package reaches through a hook has landed:
// none of them may stay on its "not available" stand-in in the daemon.
TEST(DaemonHooks, EveryStandInIsFilledAtStart) {
  startup::RegisterHooks();
  const std::vector<Filled> hooks = {
      HOOK(NginxSettings::PatchTables),
      HOOK(NginxSettings::FixTables),
      HOOK(NginxSettings::CheckSyslogModule),
      HOOK(NginxSettings::ParseRules),
      HOOK(NginxSettings::Maintenance),
      HOOK(NginxSettings::RunForce),
      HOOK(NginxSettings::ModSecurityRsyslog),
      HOOK(NginxSettings::MigrationStart),
      HOOK(nginxWatchdog::CheckFrontendsBADPass),
      HOOK(nginxWatchdog::CheckBackendsBADPass),
      HOOK(nginxWatchdog::CheckFrontendsOKPass),
      HOOK(nginxWatchdog::CheckBackendsOKPass),
      HOOK(nginxWatchdog::RebuildAll),
      HOOK(nginxWatchdog::LatencyHost),
      HOOK(nginxWatchdog::CheckLatencyHook),
      HOOK(NginxStatsMem::AddToScanSet),
  };
  for (const auto& h : hooks) EXPECT_TRUE(h.set()) << h.name;
}

// The scheduled jobs call into every entry of the daemon's table.
TEST(DaemonJobCalls, EveryEntryIsFilled) {
  const cron::JobCalls calls = startup::DaemonJobCalls();
#define ENTRY(e)                                        \
  Filled {                                              \
#e, [&calls] { return static_cast<bool>(calls.e); } \
  }
  const std::vector<Filled> entries = {
      ENTRY(CheckOpenInterfaces),
      ENTRY(CheckSLAs),
      ENTRY(WatchdogStatus),
      ENTRY(VerdictIPBufferSize),
      ENTRY(EmptyBuffer),
      ENTRY(PeriodicScan),
      ENTRY(CleanupTagCacheIfNeeded),
      ENTRY(CleanupOldFiles),
      ENTRY(CleanupCacheIfNeeded),
      ENTRY(CleanDatabase),
      ENTRY(ModSecUpdate),
      ENTRY(NginxFWStatus),
      ENTRY(BotNetsCleaner),
      ENTRY(FingerPrintClean),
      ENTRY(BuildCountries),
      ENTRY(DumpUserAgentsPerSite),
      ENTRY(UserAgentCompressDays),
      ENTRY(HostsStatsDump),
      ENTRY(InfraStatistics),
      ENTRY(StubStatus),
      ENTRY(Graphs),
      ENTRY(PushToCloud),
      ENTRY(GetCloud),
      ENTRY(ScanPeriod),
      ENTRY(CleanNginxLogsSchedule),
  };
#undef ENTRY
  for (const auto& e : entries) EXPECT_TRUE(e.set()) << e.name;
}

// The daemon's orderly stop goes in its owner's order: nothing new begins
// (no job, no request) before the saves, a reporter run ends before the
// saves that would wait behind it, the job pool outlives the saves that
// hand it steps, the log writers and consumers stop last but for the
// database pools' own threads.
TEST(DaemonLifecycle, OrderlyStopKeepsItsOrder) {
  futils::Lifecycle life;
  cron::Scheduler scheduler;
  startup::AddDaemonSteps(life, scheduler, "test");
  const std::vector<std::string> order = life.StopOrder();
  const auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "cron.Scheduler.Stop");
  EXPECT_EQ(order[1], "HTTPServ.Stop");
  struct Before {
    const char* first;
    const char* then;
  };
  const Before rules[] = {
      {"VerdictIP.StopRuns", "VerdictIP.saves"},
      {"VerdictIP.StopRuns", "SaveCaches"},
      {"SaveCaches", "futils.Background"},
      {"VerdictIP.saves", "futils.Background"},
      {"DNSMem.SaveCache", "futils.Background"},
      {"ModSecurityParser.StopBatchProcessor", "futils.Background"},
      {"ConnecsMonitor.Stop", "futils.Background"},
      {"SyslogUnix.Stop", "futils.Background"},
      {"VerdictIP.drain", "futils.Background"},
      {"HTTPServ.Stop", "futils.HttpLoops"},
      {"ConnecsMonitor.Stop", "futils.HttpLoops"},
      {"futils.Background", "nginxcert.DHParams"},
  };
  for (const Before& r : rules) {
    ASSERT_LT(at(r.first), static_cast<std::ptrdiff_t>(order.size())) << r.first;
    ASSERT_LT(at(r.then), static_cast<std::ptrdiff_t>(order.size())) << r.then;
    EXPECT_LT(at(r.first), at(r.then)) << r.first << " stops before " << r.then;
  }
  const std::vector<std::string> last(order.end() - 4, order.end());
  EXPECT_EQ(last, (std::vector<std::string>{"nginxcert.DHParams", "NginxLogging.writer",
                                            "SyslogUnix.consumers", "pools.threads"}));
}

}  // namespace
