// What the scheduled jobs call in subsystems that are filled in by the
// daemon at start-up as they land (statistics, reputation, WAF, log
// rotation, backups). Each hook has the callee's own signature; while it is
// empty a call logs once that the function is not available and does what
// the feature being off does: nothing, or 0, or no error.
#pragma once

#include <cstdint>
#include <string>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace cron {

// --- nginxWatchdog -------------------------------------------------------------
inline futils::Hook<void()> CheckOpenInterfaces{"nginxWatchdog.CheckOpenInterfaces", [] {}};
inline futils::Hook<void()> CheckSLAs{"nginxWatchdog.CheckSLAs", [] {}};
// The nginx watchdog: starts nginx when it is down, restarts it when it does
// not log to the syslog socket.
inline futils::Hook<void()> WatchdogStatus{"nginxWatchdog.Status", [] {}};

// --- VerdictIP -------------------------------------------------------------------
// Entries of the reputation buffer, counted under the buffer's own lock.
inline futils::Hook<std::int64_t()> VerdictIPBufferSize{"VerdictIP.BufferSize",
                                                        [] { return std::int64_t{0}; }};
// Addresses handled.
inline futils::Hook<std::int64_t()> EmptyBuffer{"VerdictIP.EmptyBuffer",
                                                [] { return std::int64_t{0}; }};

// --- ModSecurityParser, modsecurity, ModSecUpdate ------------------------------------
// (Maintenance of ModSecurityParser and ParseRules of ModSecParseRules are the
// hooks of NginxSettings.)
// Report files processed.
inline futils::Hook<std::int64_t()> PeriodicScan{"ModSecurityParser.PeriodicScan",
                                                 [] { return std::int64_t{0}; }};
inline futils::Hook<void()> CleanupTagCacheIfNeeded{"ModSecurityParser.CleanupTagCacheIfNeeded",
                                                    [] {}};
// Takes the audit storage directory.
inline futils::Hook<void(const std::string&)> CleanupOldFiles{"ModSecurityParser.CleanupOldFiles",
                                                              [](const std::string&) {}};
inline futils::Hook<void()> CleanupCacheIfNeeded{"modsecurity.CleanupCacheIfNeeded", [] {}};
inline futils::Hook<futils::Result<>()> CleanDatabase{"modsecurity.CleanDatabase",
                                                      [] { return futils::Result<>(); }};
// Takes the interactive flag.
inline futils::Hook<void(bool)> ModSecUpdate{"ModSecUpdate.Update", [](bool) {}};

// --- NginxFW, BotNets, aFingerprint ------------------------------------------------
inline futils::Hook<void()> NginxFWStatus{"NginxFW.Status", [] {}};
inline futils::Hook<futils::Result<>()> BotNetsCleaner{"BotNets.Cleaner",
                                                       [] { return futils::Result<>(); }};
inline futils::Hook<void()> FingerPrintClean{"aFingerprint.FingerPrintClean", [] {}};
inline futils::Hook<void()> BuildCountries{"aFingerprint.BuildCountries", [] {}};

// --- statistics: NginxStatsMem, NginxHostsStats, RealtimeStatistics, NginxRRD,
// CloudMonitor -----------------------------------------------------------------------
inline futils::Hook<void()> DumpUserAgentsPerSite{"NginxStatsMem.DumpUserAgentsPerSite", [] {}};
inline futils::Hook<void()> UserAgentCompressDays{"NginxStatsMem.UserAgentCompressDays", [] {}};
inline futils::Hook<void()> HostsStatsDump{"NginxHostsStats.Dump", [] {}};
inline futils::Hook<void()> InfraStatistics{"RealtimeStatistics.InfraStatistics", [] {}};
inline futils::Hook<void()> StubStatus{"NginxRRD.StubStatus", [] {}};
inline futils::Hook<void()> Graphs{"NginxRRD.Graphs", [] {}};
inline futils::Hook<void()> PushToCloud{"CloudMonitor.PushToCloud", [] {}};
inline futils::Hook<void()> GetCloud{"CloudMonitor.GetCloud", [] {}};

// --- LogRotate --------------------------------------------------------------------------
// The fields of the rotation settings the scheduler reads.
struct RotationSettings {
  std::int64_t SquidRotateOnlySchedule = 0;
  std::string LogRotateH = "00";
  std::string LogRotateM = "05";
};
// Off: rotation by schedule is not chosen, so no daily job exists.
inline futils::Hook<RotationSettings()> LoadRotationSettings{"LogRotate.LoadSettings",
                                                             [] { return RotationSettings{}; }};
// Takes a flag the scheduler passes as false.
inline futils::Hook<void(bool)> ScanPeriod{"LogRotate.ScanPeriod", [](bool) {}};
inline futils::Hook<void()> CleanNginxLogsSchedule{"LogRotate.CleanNginxLogsSchedule", [] {}};

}  // namespace cron
