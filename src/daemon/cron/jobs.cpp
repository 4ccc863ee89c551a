/*
 * Holds the bodies of the scheduled jobs and the table that ties each to its cron expression. A
 * job runs part of its steps itself, one after the other, and posts the rest to the background
 * pool: through safeGo when a failure should leave a panic file, through Go when a log line is
 * enough. RegisterJobs copies the table of callees once, and the jobs it adds share that copy.
 */
#include "daemon/cron/jobs.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/zelmarsys/zelmarsys.h"
#include "daemon/cron/guard.h"
#include "daemon/nginx/NginxBackup/NginxBackup.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/nginxsites/tables.h"
#include "storage/csqlite/csqlite.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace cron {

void EachMinutes(const JobCalls& calls) {
  safeGo("csqlite.RefreshAllReadOnly", [] { csqlite::RefreshAllReadOnly(); });
  // The callee is copied into the task, as the task may start after this function has returned.
  safeGo("nginxWatchdog.CheckOpenInterfaces", [check = calls.CheckOpenInterfaces] { check(); });
  safeGo("VerdictIP.CheckBuffer", [size = calls.VerdictIPBufferSize, empty = calls.EmptyBuffer] {
    // An empty buffer ends the task here, without a flush or a log line.
    if (size() < 1) return;
    const std::int64_t handled = empty();
    if (handled > 0) {
      rplog::Info("{} Finish processed {} IPs to VerdictIP", futils::GetCalleRuntime(), handled);
    }
  });
  safeGo("ModSecurityParser.PeriodicScan", [scan = calls.PeriodicScan] {
    const auto start = futils::Now();
    rplog::Debug("{} Processing Periodic Scan", futils::GetCalleRuntime());
    const std::int64_t files = scan();
    // A scan that finds no reports leaves only the debug line above.
    if (files > 0) {
      rplog::Info("{} Scanned {} WAF reports in {}", futils::GetCalleRuntime(), files,
                  futils::DistanceOfTimeInWords(start, futils::Now(), true));
    }
  });
}

// The minute task calls EmptyBuffer too, from the pool, so the callee must bear calls from two
// threads at once.
void Each3Minutes(const JobCalls& calls) { calls.EmptyBuffer(); }

void Each5Minutes(const JobCalls& calls) {
  Go("NginxFW.Status", [status = calls.NginxFWStatus] { status(); });
  Go("nginxWatchdog.CheckSLAs", [check = calls.CheckSLAs] { check(); });
  // From here on the steps run in order on the calling thread, so a slow one delays those after
  // it.
  calls.DumpUserAgentsPerSite();
  NginxBackup::InstantBackup();
  if (futils::FileExists(futils::Root("/etc/init.d/nginx-stats"))) {
    zelmarunix::RemoveService("/etc/init.d/nginx-stats");
  }
  // Once the file is deleted later runs skip this block, so Monit is not asked to reload every
  // five minutes.
  if (const std::string monit = futils::Root("/etc/monit/conf.d/APP_NGINX_STATS.monitrc");
      futils::FileExists(monit)) {
    futils::DeleteFile(monit);
    rplog::Info("{} Reloading the Monit service", futils::GetCalleRuntime());
    if (auto sent = httpclient::RestAPIUnix("/system/monit/reload"); !sent) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), sent.error().text());
    }
  }
  calls.InfraStatistics();
  calls.StubStatus();
  notifs::TosyslogGen(fmt::format("{} Checking SLAs", futils::GetCalleRuntime()), "nginx-sla");
  calls.WatchdogStatus();
  // The SLA cycle's own stamp decides whether this second call does anything.
  calls.CheckSLAs();
}

void Each10Minutes(const JobCalls& calls) {
  // The setting governs only this maintenance; the clean-ups below run whatever its value.
  if (sockets::GET_INFO_INT("EnableModSecurityIngix") == 1) NginxSettings::Maintenance();
  calls.CleanupCacheIfNeeded();
  calls.CleanupTagCacheIfNeeded();
  safeGo("ModSecurityParser.CleanupOldFiles",
         [cleanup = calls.CleanupOldFiles] { cleanup(futils::Root("/home/zelmar/modsecurity")); });
  calls.PushToCloud();
  calls.GetCloud();
  calls.FingerPrintClean();
  Go("aFingerprint.BuildCountries", [build = calls.BuildCountries] { build(); });
  GlobalConfigs::Check();
}

void Each15Minutes(const JobCalls& calls) {
  Go("BotNets.Cleaner", [cleaner = calls.BotNetsCleaner] {
    // The cleaner reports failure through its result and not by throwing, so Go would not notice
    // it; it is logged here.
    if (auto cleaned = cleaner(); !cleaned) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), cleaned.error().text());
    }
  });
  Go("NginxHostsStats.Dump", [dump = calls.HostsStatsDump] { dump(); });
  nginxsites::BackupDatabase();
}

// With 2 CPUs the limit is 4.0: a load of 4.0 still draws, 4.1 does not. Written as a negation,
// the test also lets a load that is not a number through.
bool GraphsAllowed(double load5, int cpus) { return !(load5 > static_cast<double>(cpus) + 2.0); }

void Each30Minutes(const JobCalls& calls) {
  // A refused run is dropped, not postponed; the next chance is the next half hour.
  if (!GraphsAllowed(zelmarsys::LoadAvg5min(), notifs::UsableCpus())) return;
  calls.Graphs();
}

void Each60Minutes(const JobCalls& calls) { calls.ScanPeriod(); }

void EachDay4h45(const JobCalls& calls) {
  // Called before the rule update is posted, so the snapshot does not wait for the update or run
  // after it.
  NginxBackup::BackupWholeConf();
  Go("ModSecUpdate.Update", [update = calls.ModSecUpdate] { update(false); });
  calls.UserAgentCompressDays();
}

void Each24Hours(const JobCalls& calls) {
  NginxSettings::ParseRules();
  if (auto cleaned = calls.CleanDatabase(); !cleaned) {
    notifs::SquidAdminMysql(1, "Error during cleaning WAF database", cleaned.error().text(),
                            "Each24Hours", 364);
  }
}

void EachRotation(const JobCalls& calls) { calls.CleanNginxLogsSchedule(); }

void RegisterJobs(Scheduler& scheduler, const JobCalls& calls, const RotationSettings& rotation) {
  using JobFunction = void (*)(const JobCalls&);
  // Plain function pointers, with no captured state, allow the table to be a compile-time
  // constant.
  struct Row {
    const char* expression;
    const char* name;
    JobFunction job;
  };
  static constexpr Row kTable[] = {
      {"*/5 * * * *", "Each5Minutes", &Each5Minutes},
      {"*/10 * * * *", "Each10Minutes", &Each10Minutes},
      {"*/15 * * * *", "Each15Minutes", &Each15Minutes},
      {"45 4 * * *", "EachDay4h45", &EachDay4h45},
      {"45 5 * * *", "Each24Hours", &Each24Hours},
      {"*/30 * * * *", "Each30Minutes", &Each30Minutes},
      {"0 * * * *", "Each60Minutes", &Each60Minutes},
      {"*/3 * * * *", "Each3Minutes", &Each3Minutes},
      {"* * * * *", "EachMinutes", &EachMinutes},
  };
  // One copy for every job: runs may outlive the caller's table.
  const auto shared = std::make_shared<const JobCalls>(calls);
  const auto add = [&](const std::string& expression, const char* name, JobFunction job) {
    // Each job holds a share of the copied table, which therefore lives as long as the last job. A
    // refused expression is logged and the loop goes on with the next row.
    if (auto added = scheduler.Add(expression, name, [shared, job] { job(*shared); }); !added) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
    }
  };
  for (const Row& row : kTable) add(row.expression, row.name, row.job);

  // Cron puts the minute first: the defaults "05" and "00" become "5 0 * * *", five past midnight.
  // The conversion to numbers drops the leading zeros. With another value of the setting no
  // rotation job exists.
  if (rotation.SquidRotateOnlySchedule == 1) {
    add(fmt::format("{} {} * * *", futils::StrToInt64(rotation.LogRotateM),
                    futils::StrToInt64(rotation.LogRotateH)),
        "EachRotation", &EachRotation);
  }
}

}  // namespace cron
