// The daemon's scheduled jobs and their schedule table. RegisterJobs fills a
// scheduler at start-up; each job runs on the scheduler's run thread and
// starts its background steps on threads of their own (cron::Go) or under
// the guarded runner (cron::safeGo). What the jobs call in the packages
// above the scheduler comes in a JobCalls table that the daemon builds in
// startup.cpp; tests drive the jobs with recorders in it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/futils/result.h"
#include "daemon/cron/scheduler.h"

namespace cron {

// The callees of the jobs, each with its package function's signature.
struct JobCalls {
  // nginxWatchdog. WatchdogStatus starts nginx when it is down and restarts
  // it when it does not log to the syslog socket.
  std::function<void()> CheckOpenInterfaces;
  std::function<void()> CheckSLAs;
  std::function<void()> WatchdogStatus;
  // VerdictIP: entries of the reputation buffer; addresses handled.
  std::function<std::int64_t()> VerdictIPBufferSize;
  std::function<std::int64_t()> EmptyBuffer;
  // ModSecurityParser (report files processed; the audit storage
  // directory), modsecurity, ModSecUpdate (the interactive flag).
  std::function<std::int64_t()> PeriodicScan;
  std::function<void()> CleanupTagCacheIfNeeded;
  std::function<void(const std::string&)> CleanupOldFiles;
  std::function<void()> CleanupCacheIfNeeded;
  std::function<futils::Result<>()> CleanDatabase;
  std::function<void(bool)> ModSecUpdate;
  // NginxFW, BotNets, aFingerprint.
  std::function<void()> NginxFWStatus;
  std::function<futils::Result<>()> BotNetsCleaner;
  std::function<void()> FingerPrintClean;
  std::function<void()> BuildCountries;
  // Statistics: NginxStatsMem, NginxHostsStats, RealtimeStatistics,
  // NginxRRD, CloudMonitor.
  std::function<void()> DumpUserAgentsPerSite;
  std::function<void()> UserAgentCompressDays;
  std::function<void()> HostsStatsDump;
  std::function<void()> InfraStatistics;
  std::function<void()> StubStatus;
  std::function<void()> Graphs;
  std::function<void()> PushToCloud;
  std::function<void()> GetCloud;
  // LogRotate.
  std::function<void()> ScanPeriod;
  std::function<void()> CleanNginxLogsSchedule;
};

// The fields of the rotation settings the scheduler reads.
struct RotationSettings {
  std::int64_t SquidRotateOnlySchedule = 0;
  std::string LogRotateH = "00";
  std::string LogRotateM = "05";
};

// "* * * * *": four guarded tasks (read-only SQLite handles, listen
// addresses, reputation buffer, WAF report scan).
void EachMinutes(const JobCalls& calls);
// "*/3 * * * *": flushes the reputation buffer.
void Each3Minutes(const JobCalls& calls);
// "*/5 * * * *": firewall and SLA checks, statistics, instant database copy,
// nginx watchdog.
void Each5Minutes(const JobCalls& calls);
// "*/10 * * * *": WAF maintenance and clean-ups, cloud monitoring,
// fingerprints, main configuration check.
void Each10Minutes(const JobCalls& calls);
// "*/15 * * * *": crawler and host statistics, site database backup.
void Each15Minutes(const JobCalls& calls);
// "*/30 * * * *": RRD graphs unless the host is loaded (GraphsAllowed).
void Each30Minutes(const JobCalls& calls);
// "0 * * * *": the log rotation pass.
void Each60Minutes(const JobCalls& calls);
// "45 4 * * *": whole-configuration snapshot, WAF rule update, user-agent
// statistics compression.
void EachDay4h45(const JobCalls& calls);
// "45 5 * * *": WAF rule index and WAF database clean-up.
void Each24Hours(const JobCalls& calls);
// The daily nginx log clean-up, only with rotation by schedule.
void EachRotation(const JobCalls& calls);

// Adds the schedule table to `scheduler` in its fixed order, each job
// calling into `calls`; an expression the scheduler refuses is logged and
// its job left out. The rotation job is added only when `rotation` chooses
// rotation by schedule, at its minute and hour.
void RegisterJobs(Scheduler& scheduler, const JobCalls& calls, const RotationSettings& rotation);

// The load guard of the graphs: false only when the 5-minute load average
// exceeds the number of CPUs plus 2 (4 CPUs: 6.0 still draws).
bool GraphsAllowed(double load5, int cpus);

}  // namespace cron
