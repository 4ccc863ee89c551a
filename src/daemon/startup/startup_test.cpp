#include "daemon/startup/startup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "daemon/cron/jobs.h"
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

}  // namespace
