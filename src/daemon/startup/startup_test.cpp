#include "daemon/startup/startup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "daemon/CommandLines/pending.h"
#include "daemon/cron/hooks.h"
#include "daemon/startup/pending.h"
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

// Every operation that the scheduler, the one-shot actions, the start-up
// pass and the orderly stop reach through a hook has landed: none of them
// may stay on its "not available" stand-in in the daemon.
TEST(DaemonHooks, EveryStandInIsFilledAtStart) {
  startup::RegisterHooks();
  const std::vector<Filled> hooks = {
      HOOK(cron::CheckOpenInterfaces),
      HOOK(cron::CheckSLAs),
      HOOK(cron::WatchdogStatus),
      HOOK(cron::VerdictIPBufferSize),
      HOOK(cron::EmptyBuffer),
      HOOK(cron::PeriodicScan),
      HOOK(cron::CleanupTagCacheIfNeeded),
      HOOK(cron::CleanupOldFiles),
      HOOK(cron::CleanupCacheIfNeeded),
      HOOK(cron::CleanDatabase),
      HOOK(cron::ModSecUpdate),
      HOOK(cron::NginxFWStatus),
      HOOK(cron::BotNetsCleaner),
      HOOK(cron::FingerPrintClean),
      HOOK(cron::BuildCountries),
      HOOK(cron::DumpUserAgentsPerSite),
      HOOK(cron::UserAgentCompressDays),
      HOOK(cron::HostsStatsDump),
      HOOK(cron::InfraStatistics),
      HOOK(cron::StubStatus),
      HOOK(cron::Graphs),
      HOOK(cron::PushToCloud),
      HOOK(cron::GetCloud),
      HOOK(cron::LoadRotationSettings),
      HOOK(cron::ScanPeriod),
      HOOK(cron::CleanNginxLogsSchedule),
      HOOK(CommandLines::pending::BackgroundToDatabase),
      HOOK(CommandLines::pending::ParseModSecurityJsonFile),
      HOOK(CommandLines::pending::ParseModSecuritySourcePath),
      HOOK(CommandLines::pending::ParseModSecurityReport),
      HOOK(CommandLines::pending::ModSecurityBackgroundTojson),
      HOOK(CommandLines::pending::ParseModSecurityReportManual),
      HOOK(CommandLines::pending::SingleFrontend),
      HOOK(CommandLines::pending::ResolvMyDomainsCmdLine),
      HOOK(CommandLines::pending::LatencyRestore),
      HOOK(CommandLines::pending::FormatURis),
      HOOK(CommandLines::pending::latencyGraphs),
      HOOK(CommandLines::pending::CheckFrontend),
      HOOK(CommandLines::pending::CSPBuild),
      HOOK(CommandLines::pending::FingerprintPatchTable),
      HOOK(CommandLines::pending::getIpWIthoutCountries),
      HOOK(startup::pending::VerdictIPLoad),
      HOOK(startup::pending::SaveIPMemoryGob),
      HOOK(startup::pending::SaveMetrics),
      HOOK(startup::pending::DumpMemoryToDisk),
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

}  // namespace
