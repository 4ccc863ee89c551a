#include "daemon/cron/jobs.h"

#include <fmt/format.h>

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
#include "daemon/cron/hooks.h"
#include "daemon/nginx/NginxBackup/NginxBackup.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/nginxsites/tables.h"
#include "storage/csqlite/csqlite.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace cron {

void EachMinutes() {
  safeGo("csqlite.RefreshAllReadOnly", [] { csqlite::RefreshAllReadOnly(); });
  safeGo("nginxWatchdog.CheckOpenInterfaces", [] { CheckOpenInterfaces(); });
  safeGo("VerdictIP.CheckBuffer", [] {
    if (VerdictIPBufferSize() < 1) return;
    const std::int64_t handled = EmptyBuffer();
    if (handled > 0) {
      rplog::Info("{} Finish processed {} IPs to VerdictIP", futils::GetCalleRuntime(), handled);
    }
  });
  safeGo("ModSecurityParser.PeriodicScan", [] {
    const auto start = futils::Now();
    rplog::Debug("{} Processing Periodic Scan", futils::GetCalleRuntime());
    const std::int64_t files = PeriodicScan();
    if (files > 0) {
      rplog::Info("{} Scanned {} WAF reports in {}", futils::GetCalleRuntime(), files,
                  futils::DistanceOfTimeInWords(start, futils::Now(), true));
    }
  });
}

void Each3Minutes() { EmptyBuffer(); }

void Each5Minutes() {
  Go("NginxFW.Status", [] { NginxFWStatus(); });
  Go("nginxWatchdog.CheckSLAs", [] { CheckSLAs(); });
  DumpUserAgentsPerSite();
  NginxBackup::InstantBackup();
  if (futils::FileExists(futils::Root("/etc/init.d/nginx-stats"))) {
    zelmarunix::RemoveService("/etc/init.d/nginx-stats");
  }
  if (const std::string monit = futils::Root("/etc/monit/conf.d/APP_NGINX_STATS.monitrc");
      futils::FileExists(monit)) {
    futils::DeleteFile(monit);
    rplog::Info("{} Reloading the Monit service", futils::GetCalleRuntime());
    if (auto sent = httpclient::RestAPIUnix("/system/monit/reload"); !sent) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), sent.error().text());
    }
  }
  InfraStatistics();
  StubStatus();
  notifs::TosyslogGen(fmt::format("{} Checking SLAs", futils::GetCalleRuntime()), "nginx-sla");
  WatchdogStatus();
  // The SLA cycle's own stamp decides whether this second call does anything.
  CheckSLAs();
}

void Each10Minutes() {
  if (sockets::GET_INFO_INT("EnableModSecurityIngix") == 1) NginxSettings::Maintenance();
  CleanupCacheIfNeeded();
  CleanupTagCacheIfNeeded();
  safeGo("ModSecurityParser.CleanupOldFiles",
         [] { CleanupOldFiles(futils::Root("/home/zelmar/modsecurity")); });
  PushToCloud();
  GetCloud();
  FingerPrintClean();
  Go("aFingerprint.BuildCountries", [] { BuildCountries(); });
  GlobalConfigs::Check();
}

void Each15Minutes() {
  Go("BotNets.Cleaner", [] {
    if (auto cleaned = BotNetsCleaner(); !cleaned) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), cleaned.error().text());
    }
  });
  Go("NginxHostsStats.Dump", [] { HostsStatsDump(); });
  nginxsites::BackupDatabase();
}

bool GraphsAllowed(double load5, int cpus) { return !(load5 > static_cast<double>(cpus) + 2.0); }

void Each30Minutes() {
  if (!GraphsAllowed(zelmarsys::LoadAvg5min(), notifs::UsableCpus())) return;
  Graphs();
}

void Each60Minutes() { ScanPeriod(false); }

void EachDay4h45() {
  NginxBackup::BackupWholeConf();
  Go("ModSecUpdate.Update", [] { ModSecUpdate(false); });
  UserAgentCompressDays();
}

void Each24Hours() {
  NginxSettings::ParseRules();
  if (auto cleaned = CleanDatabase(); !cleaned) {
    notifs::SquidAdminMysql(1, "Error during cleaning WAF database", cleaned.error().text(),
                            "Each24Hours", 364);
  }
}

void EachRotation() { CleanNginxLogsSchedule(); }

void RegisterJobs(Scheduler& scheduler) {
  struct Row {
    const char* expression;
    const char* name;
    void (*job)();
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
  const auto add = [&](const std::string& expression, const char* name, void (*job)()) {
    if (auto added = scheduler.Add(expression, name, job); !added) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), added.error().text());
    }
  };
  for (const Row& row : kTable) add(row.expression, row.name, row.job);

  const RotationSettings rotation = LoadRotationSettings();
  if (rotation.SquidRotateOnlySchedule == 1) {
    add(fmt::format("{} {} * * *", futils::StrToInt64(rotation.LogRotateM),
                    futils::StrToInt64(rotation.LogRotateH)),
        "EachRotation", &EachRotation);
  }
}

}  // namespace cron
