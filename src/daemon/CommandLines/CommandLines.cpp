/*
 * Turns command-line flags into one-shot administrator actions. A single static table holds the
 * names, value kind, help and action of each entry: Flags() declares the flags from it and
 * CommandLines() walks it again to find the one to run, so a new entry needs no code elsewhere.
 * The arguments must be parsed into Flags() between those two steps. One action runs per process,
 * and what it returns is meant as the exit status. Several actions end with 0 even after an error,
 * so a script has to read their output or the log.
 */
#include "daemon/CommandLines/CommandLines.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/Migration/Migration.h"
#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "control/nginxtools/WebConsoleTools/WebConsoleTools.h"
#include "core/futils/caller.h"
#include "core/futils/jsonwriter.h"
#include "core/log/log.h"
#include "daemon/ClusterMode/ClusterMode.h"
#include "daemon/ReconfigureAll/ReconfigureAll.h"
#include "features/ConfiguratorCSP/ConfiguratorCSP.h"
#include "logs/LogRotate/LogRotate.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Configs/Configs.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/sitehooks/features.h"
#include "stats/CloudMonitor/CloudMonitor.h"
#include "stats/HostToID/HostToID.h"
#include "stats/NginxRRD/NginxRRD.h"
#include "stats/NginxStatsMem/tables.h"
#include "stats/RealtimeStatistics/RealtimeStatistics.h"
#include "stats/nginxWatchdog/latency.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/apostgres/apostgres.h"
#include "threats/aFingerprint/aFingerprint.h"
#include "tls/classcerts/store.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace CommandLines {

namespace {

// The kind decides how Flags() declares an entry, which getter IsSet() reads and from what value
// the flag counts as set.
enum class Kind { kBool, kInt, kText };

// `names` and `help` run in parallel: Flags() reads help[i] for names[i], so an entry with fewer
// help texts than names would read past the end.
struct Entry {
  std::vector<const char*> names;  // several names share one action
  Kind kind;
  std::vector<const char*> help;  // one per name
  std::size_t min_length = 0;     // a text flag acts when longer than this
  // `name` is the name that matched. An action that takes a value must read it under this name, as
  // each name is a flag of its own with its own value.
  std::function<int(std::FILE*, const FlagSet&, const std::string& name)> action;
};

void Print(std::FILE* out, const std::string& line) { fmt::print(out, "{}\n", line); }

// Only the ID is filled in; Configs::Single gets the seed and answers the configuration that the
// dump actions work on.
NginxStructs::NginxSingleMainConf SiteOf(std::int64_t id) {
  NginxStructs::NginxSingleMainConf seed;
  seed.ID = id;
  return Configs::Single(seed);
}

// The statistics database of the report parsers; nullptr after the error
// line (the action then ends with status 0).
pgpool::HandlePtr StatisticsDatabase() {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return nullptr;
  }
  // The ping makes sure that the server answers before a parser is given the handle.
  if (auto ping = (*db)->Ping(); !ping) {
    rplog::Error("{} {}", tag, ping.error().text());
    return nullptr;
  }
  return *db;
}

// Adapts a call without a result to an action. The status is 0 whatever `f` met, unless it throws.
int Do(const std::function<void()>& f) {
  f();
  return 0;
}

// The WAF report actions end the process on return: what they queued for
// the batch writer is stored first.
constexpr std::chrono::seconds kReportDrain{60};

// Like Do(), but Drain must come after `f` has returned: called earlier, it could miss reports
// that `f` was still to queue.
int DoAndDrainReports(const std::function<void()>& f) {
  f();
  ModSecurityParser::Drain(kReportDrain);
  return 0;
}

// Built on the first call and kept until the process ends, so the references handed out stay
// valid. The lambdas capture nothing: what an action needs from the command line comes through its
// parameters. The order of the entries matters, because CommandLines() stops at the first one that
// is set.
const std::vector<Entry>& Table() {
  using P = FlagSet;
  static const std::vector<Entry> table = {
      {{"waf-to-db"},
       Kind::kBool,
       {"Parse WAF JSON working directory and save reports to PostGreSQL"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         // All three calls run in this order before the drain; the parser comes last, after the
         // host map has been asked for and the database prepared.
         return DoAndDrainReports([] {
           HostToID::GetCached();
           PrepareDatabase::Run();
           ModSecurityParser::BackgroundToDatabase();
         });
       }},
      {{"waf-parse"},
       Kind::kBool,
       {"Parsing all pattern rules"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { NginxSettings::ParseRules(); });
       }},
      {{"site-config"},
       Kind::kInt,
       {"Output site configuration"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         // The same build call as "nginx-single" except for the last argument. built.result is not
         // looked at: the site is printed as JSON and the status is 0 even when the build reports
         // a failure.
         const auto built = SitesBuilder::Run(f.GetInt(n), false, false, true);
         Print(out, futils::IndentJson(NginxStructs::Marshal(built.site), "\t"));
         return 0;
       }},
      {{"parse-waf-json"},
       Kind::kText,
       {"Parse WAF Json report by giving the [path]"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         HostToID::GetCached();
         auto db = StatisticsDatabase();
         // StatisticsDatabase() has already logged the reason, so nothing is printed.
         if (!db) return 0;
         auto parsed = ModSecurityParser::ParseModSecurityJsonFile(db, f.GetString(n), true);
         ModSecurityParser::Drain(kReportDrain);
         const std::string error = parsed ? std::string() : parsed.error().text();
         // One line is printed in either case: the error text, or "<nil>" when there is none. The
         // drain above has returned by then.
         Print(out, error.empty() ? "<nil>" : error);
         return 0;
       }},
      {{"waf-scan"},
       Kind::kBool,
       {"Parse all reports stored in /home/zelmar/modsecurity"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return DoAndDrainReports([] { ModSecurityParser::ParseModSecuritySourcePath(); });
       }},
      {{"parse-waf-report"},
       Kind::kText,
       {"Parse WAF report by giving the [path]"},
       3,
       [](std::FILE*, const P& f, const std::string& n) {
         // With a minimum of 3, a path needs at least four characters to get here: "/a.j" does,
         // "a.j" does not.
         auto db = StatisticsDatabase();
         if (db) {
           ModSecurityParser::ParseModSecurityReport(db, f.GetString(n), {"", "", "", ""});
           ModSecurityParser::Drain(kReportDrain);
         }
         return 0;
       }},
      {{"waf-to-json"},
       Kind::kBool,
       {"Parse WAF working directory and save json files"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return DoAndDrainReports([] { ModSecurityParser::ModSecurityBackgroundTojson(); });
       }},
      {{"waf-report"},
       Kind::kText,
       {"Parse a Web application firewall stored in /home/zelmar/modsecurity/.."},
       10,
       [](std::FILE*, const P& f, const std::string& n) {
         // The minimum of 10 means that a value of eleven characters or more starts this action.
         ModSecurityParser::ParseModSecurityReportManual(f.GetString(n));
         return 0;
       }},
      {{"rrd-nginx-pics"},
       Kind::kBool,
       {"Generates RRD graphs for reverse-proxy"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         (void)rplog::Setup(true);
         NginxRRD::Graphs();
         return 0;
       }},
      {{"nginx-reconfigure"},
       Kind::kBool,
       {"Building Reverse-proxy main configuration"},
       0,
       [](std::FILE* out, const P&, const std::string&) {
         // The second build is skipped when the first one fails; either failure gives status 1.
         if (!GlobalConfigs::Build(true) || !GlobalConfigs::Build(false)) {
           Print(out, "Building Configuration failed");
           return 1;
         }
         Print(out, "Building Configuration Success");
         return 0;
       }},
      {{"waf-rules"},
       Kind::kBool,
       {"Checking Waf rules before production ( use -debug to see something)"},
       0,
       [](std::FILE*, const P&, const std::string&) { return 0; }},
      {{"reverse-sla", "reverse-check-backends", "nginx-backends"},
       Kind::kBool,
       {"Run SLA checks on the reverse-proxy", "Check Reverse-Proxy backend servers",
        "Check reverse-proxy backends"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         // The three names are synonyms. Giving two of them still runs the checks once, since the
         // dispatcher returns after the first match.
         return Do([] { nginxWatchdog::CheckSLAs(); });
       }},
      {{"reverse-check-frontend"},
       Kind::kInt,
       {"Check reverse frontend status by giving the reverse-proxy rule id"},
       0,
       [](std::FILE*, const P& f, const std::string& n) {
         nginxWatchdog::SingleFrontend(f.GetInt(n));
         return 0;
       }},
      {{"reverse-resolv"},
       Kind::kInt,
       {"Try to resolv domains from a reverse rule"},
       0,
       [](std::FILE*, const P& f, const std::string& n) {
         nginxWatchdog::ResolvMyDomainsCmdLine(f.GetInt(n));
         return 0;
       }},
      {{"reverse-latency"},
       Kind::kInt,
       {"Restore reverse-proxy Latencies rrd databases"},
       0,
       [](std::FILE*, const P& f, const std::string& n) {
         nginxWatchdog::LatencyRestore(f.GetInt(n));
         return 0;
       }},
      {{"latency-urls"},
       Kind::kInt,
       {"Get latency urls"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         // One URL per line; a site that yields none prints nothing and still ends with 0.
         for (const auto& uri : nginxWatchdog::FormatURis(NginxLocalConf::GetConfig(f.GetInt(n)))) {
           Print(out, uri);
         }
         return 0;
       }},
      {{"reverse-latency-graphs"},
       Kind::kInt,
       {"Generates latencies rrd stats"},
       0,
       [](std::FILE*, const P& f, const std::string& n) {
         nginxWatchdog::latencyGraphs(NginxLocalConf::GetConfig(f.GetInt(n)));
         return 0;
       }},
      {{"nginx-all"},
       Kind::kBool,
       {"Build all reversed websites"},
       0,
       [](std::FILE* out, const P&, const std::string&) {
         const auto compiled = ClusterMode::CompileAllSites();
         if (!compiled.built || !compiled.went_live()) {
           // live_error is filled only by a failed live test. When the build is locked or the main
           // configuration fails it is empty, and the general message is printed. A site that
           // failed in staging is merely logged by CompileAllSites(), so it does not lead here.
           Print(out, compiled.live_error.empty()
                          ? std::string("Building all sites failed")
                          : "Building all sites failed: " + compiled.live_error);
           return 1;
         }
         Print(out, "ALL sites Successfully builded");
         return 0;
       }},
      {{"nginx-single"},
       Kind::kInt,
       {"Write configuration for a Giving site [ID]"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         const auto built = SitesBuilder::Run(f.GetInt(n), false, false, false);
         // Unlike "site-config", this action reports the build's own error and ends with status 1.
         if (!built.result.ok) {
           Print(out, built.result.error);
           return 1;
         }
         Print(out, fmt::format("{} Successfully builded", built.site.Servicename));
         return 0;
       }},
      {{"cert-to-site"},
       Kind::kText,
       {"Rebuild Certificates for Websites using [certificate Name]"},
       1,
       [](std::FILE*, const P& f, const std::string& n) {
         (void)ReconfigureAll::ReConfigureFromCertificate(f.GetString(n));
         // The outcome of the rebuild is dropped, so the status is 0 in any case.
         return 0;
       }},
      {{"nginx-cert-list"},
       Kind::kInt,
       {"List all services using a Certificate ID (from Certificates Center)"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         auto cert = classcerts::LoadCertificateFromDB(std::to_string(f.GetInt(n)), 0);
         if (!cert) {
           // A search with an empty name would list every site without a
           // certificate as if it used this one.
           Print(out, fmt::format("Error {}", cert.error().text()));
           return 0;
         }
         Print(out, fmt::format("Check Service that using certificate {}", cert->CertificateName));
         // Sites are searched by certificate name, not by ID, which is why the certificate had to
         // be loaded first.
         for (const auto& id : Params::GetAllServices("ssl_certificate", cert->CertificateName)) {
           Print(out, fmt::format("Found: {}", id));
         }
         return 0;
       }},
      {{"nginx-dump-csp"},
       Kind::kInt,
       {"Dump Content Security Policy for a Giving site [ID]"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         Print(out, ConfiguratorCSP::Build(SiteOf(f.GetInt(n))));
         return 0;
       }},
      {{"nginx-dump-gzip"},
       Kind::kInt,
       {"Dump Content gzip compress rules for a Giving site [ID]"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         Print(out, sitehooks::ReadSection(sitehooks::Section::kGZIP, SiteOf(f.GetInt(n))).text);
         return 0;
       }},
      {{"nginx-dump-rewrites"},
       Kind::kInt,
       {"Dump rewrites rules rules for a Giving site [ID]"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         Print(out,
               sitehooks::ReadSection(sitehooks::Section::kRewriteDirectives, SiteOf(f.GetInt(n)))
                   .text);
         return 0;
       }},
      {{"web-host-to-id"},
       Kind::kBool,
       {"Web Host to ID"},
       0,
       [](std::FILE* out, const P&, const std::string&) {
         for (const auto& [host, id] : HostToID::WebHostToID()) {
           Print(out, fmt::format("{} : {}", host, id));
         }
         return 0;
       }},
      {{"list-configs"},
       Kind::kBool,
       {"List Current configuration"},
       0,
       [](std::FILE* out, const P&, const std::string&) {
         for (const auto& c : WebConsoleTools::ConfigsOnDisk()) {
           Print(out, fmt::format("{} {} {}", c.SiteID, c.Filename, c.FileTime));
         }
         return 0;
       }},
      {{"status"},
       Kind::kBool,
       {"Get Status"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         // Neither call is given `out`, so a caller that passes another stream does not capture
         // what they may print.
         return Do([] {
           nginxWatchdog::Status();
           NginxService::CMDLinePID();
         });
       }},
      {{"cloud"},
       Kind::kBool,
       {"Push to cloud"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { CloudMonitor::PushToCloud(); });
       }},
      {{"getcloud"},
       Kind::kBool,
       {"Get from cloud"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { CloudMonitor::GetCloud(); });
       }},
      {{"rotate"},
       Kind::kBool,
       {"Perform a log rotate"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { LogRotate::ScanPeriod(); });
       }},
      {{"nginx-vt"},
       Kind::kBool,
       {"Parsing VT stats (use -debug to see something)"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { RealtimeStatistics::InfraStatistics(); });
       }},
      {{"geo-fingers"},
       Kind::kBool,
       {"Update geolocalization of fingerprints"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         // PatchTable goes first, so that the second call meets the table as the patch left it.
         return Do([] {
           aFingerprint::PatchTable();
           aFingerprint::getIpWIthoutCountries();
         });
       }},
      {{"compress-days"},
       Kind::kBool,
       {"Statistics Compression"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { NginxStatsMem::UserAgentCompressDays(); });
       }},
      {{"check-open-interfaces"},
       Kind::kBool,
       {"Check if all interfaces are open"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { nginxWatchdog::CheckOpenInterfaces(); });
       }},
      {{"check-frontend"},
       Kind::kInt,
       {"Check frontend by giving the SiteID"},
       0,
       [](std::FILE* out, const P& f, const std::string& n) {
         const std::int64_t id = f.GetInt(n);
         // A failed check shows in the printed line only: the status is 0 as for a success.
         if (auto r = nginxWatchdog::CheckFrontend(NginxLocalConf::GetConfig(id)); !r) {
           Print(out, r.error().text());
         } else {
           Print(out, fmt::format("Successfully Checked Frontend {}", id));
         }
         return 0;
       }},
      {{"start-active-health-check"},
       Kind::kBool,
       {"Start Active Health Check Daemon"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { activeHealthCheckDaemon::Start(); });
       }},
      {{"stop-active-health-check"},
       Kind::kBool,
       {"Stop Active Health Check Daemon"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { activeHealthCheckDaemon::Stop(); });
       }},
      {{"restart-active-health-check"},
       Kind::kBool,
       {"Restart Active Health Check Daemon"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { activeHealthCheckDaemon::Restart(); });
       }},
      {{"migration"},
       Kind::kBool,
       {"Migration of new components"},
       0,
       [](std::FILE*, const P&, const std::string&) {
         return Do([] { Migration::debugServerToSockets(); });
       }},
      {{"clean-mod-sec"},
       Kind::kBool,
       {"Parse modsecurity reports"},
       0,
       [](std::FILE* out, const P&, const std::string&) {
         // The scan runs while the argument is evaluated, so the line appears when the work is
         // over and carries its count.
         Print(out, fmt::format("Done... {} files", ModSecurityParser::PeriodicScan()));
         return 0;
       }},
  };
  return table;
}

// Tells whether a flag asks for its action. A number must be above 0 and a text longer than
// min_length, so "-nginx-single 0" and a ten-character "-waf-report" value are parsed without
// complaint but start nothing. If no other entry matches, CommandLines() then answers nullopt, as
// if no action had been asked for. An int action can therefore rely on an ID of at least 1.
bool IsSet(const FlagSet& flags, const Entry& entry, const std::string& name) {
  switch (entry.kind) {
    case Kind::kBool:
      return flags.GetBool(name);
    case Kind::kInt:
      return flags.GetInt(name) > 0;
    case Kind::kText:
      return flags.GetString(name).size() > entry.min_length;
  }
  // Reached only by a value outside the enum, as the switch covers all three kinds.
  return false;
}

}  // namespace

// The set is filled once, by the initializer of the static, and later calls return the same
// object. It is allocated and not deleted, so it stays usable while other statics are destroyed at
// exit.
FlagSet& Flags() {
  static FlagSet* flags = [] {
    auto* f = new FlagSet("reverse-proxy");
    for (const auto& entry : Table()) {
      // Each name becomes a separate flag. A name used twice in the table, or again by the flags
      // declared below, makes Declare throw on the first call of Flags().
      for (std::size_t i = 0; i < entry.names.size(); ++i) {
        switch (entry.kind) {
          case Kind::kBool:
            f->Bool(entry.names[i], entry.help[i]);
            break;
          case Kind::kInt:
            f->Int(entry.names[i], entry.help[i]);
            break;
          case Kind::kText:
            f->String(entry.names[i], entry.help[i]);
            break;
        }
      }
    }
    // These four have no table entry, so CommandLines() does not react to them; given alone, they
    // leave its answer at nullopt.
    f->Bool("debug", "Run Debug mode ( remove the daemon mode)");
    f->Bool("version", "Get version");
    f->Bool("pgconns", "PostgreSQL connections usage");
    // The service units append it to their stop command.
    f->Bool("systemd", "Started by the service manager");
    return f;
  }();
  return *flags;
}

// Searches in table order, not in the order of the command line: with "-status -nginx-all" the
// sites are built and the status is not shown, because "nginx-all" stands earlier in the table. It
// only reads the flags; parsing them is up to the caller.
std::optional<int> CommandLines(std::FILE* out) {
  const FlagSet& flags = Flags();
  for (const auto& entry : Table()) {
    for (const char* name : entry.names) {
      if (IsSet(flags, entry, name)) {
        const int status = entry.action(out, flags, name);
        // Flushed here so that the output is not lost if the process ends without closing its
        // streams.
        std::fflush(out);
        return status;
      }
    }
  }
  return std::nullopt;
}

}  // namespace CommandLines
