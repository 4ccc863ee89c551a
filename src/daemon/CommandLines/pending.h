// The one-shot actions whose subsystems have not landed in this tree yet
// (WAF report parser, statistics, watchdog, cloud, log rotation, threats,
// content security policy): each is reached through its real signature and, until
// its package fills the hook at start-up, logs once that it is not
// available and does nothing.
#pragma once

// Those the scheduled jobs call too are the hooks of daemon/cron/hooks.h.

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/pgpool/pgpool.h"

namespace CommandLines::pending {

using Action = futils::Hook<void()>;
using SiteAction = futils::Hook<void(std::int64_t)>;
using Site = NginxStructs::NginxSingleMainConf;

inline Action BackgroundToDatabase{"ModSecurityParser.BackgroundToDatabase", [] {}};
// (statistics database, path, manual) -> error text, empty when none.
inline futils::Hook<std::string(pgpool::HandlePtr, const std::string&, bool)>
    ParseModSecurityJsonFile{"ModSecurityParser.ParseModSecurityJsonFile",
                             [](pgpool::HandlePtr, const std::string&, bool) {
                               return std::string("WAF report parser not available");
                             }};
inline Action ParseModSecuritySourcePath{"ModSecurityParser.ParseModSecuritySourcePath", [] {}};
// (statistics database, path, and four header values).
inline futils::Hook<void(pgpool::HandlePtr, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&)>
    ParseModSecurityReport{"ModSecurityParser.ParseModSecurityReport",
                           [](pgpool::HandlePtr, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&) {}};
inline Action ModSecurityBackgroundTojson{"ModSecurityParser.ModSecurityBackgroundTojson", [] {}};
inline futils::Hook<void(const std::string&)> ParseModSecurityReportManual{
    "ModSecurityParser.ParseModSecurityReportManual", [](const std::string&) {}};

inline SiteAction SingleFrontend{"nginxWatchdog.SingleFrontend", [](std::int64_t) {}};
inline SiteAction ResolvMyDomainsCmdLine{"nginxWatchdog.ResolvMyDomainsCmdLine",
                                         [](std::int64_t) {}};
inline SiteAction LatencyRestore{"nginxWatchdog.LatencyRestore", [](std::int64_t) {}};
inline futils::Hook<std::vector<std::string>(const Site&)> FormatURis{
    "nginxWatchdog.FormatURis", [](const Site&) { return std::vector<std::string>(); }};
inline futils::Hook<void(const Site&)> latencyGraphs{"nginxWatchdog.latencyGraphs",
                                                     [](const Site&) {}};
inline futils::Hook<futils::Result<>(const Site&)> CheckFrontend{
    "nginxWatchdog.CheckFrontend",
    [](const Site&) -> futils::Result<> { return futils::Fail("frontend check not available"); }};

inline futils::Hook<std::string(const Site&)> CSPBuild{
    "ConfiguratorCSP.Build",
    [](const Site&) { return std::string("#\tContent security policy not available"); }};

inline Action FingerprintPatchTable{"aFingerprint.PatchTable", [] {}};
inline Action getIpWIthoutCountries{"aFingerprint.getIpWIthoutCountries", [] {}};

}  // namespace CommandLines::pending
