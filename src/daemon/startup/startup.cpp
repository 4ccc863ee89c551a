#include "daemon/startup/startup.h"

#include <date/tz.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "control/Migration/Migration.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/CacheMem/CacheMem.h"
#include "core/DNSMem/DNSMem.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/host.h"
#include "core/futils/httpserver.h"
#include "core/futils/jobpool.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/lifecycle.h"
#include "core/futils/panic.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/settings.h"
#include "daemon/CommandLines/CommandLines.h"
#include "daemon/HTTPServ/server.h"
#include "daemon/ReconfigureAll/ReconfigureAll.h"
#include "daemon/cron/guard.h"
#include "daemon/cron/jobs.h"
#include "daemon/cron/scheduler.h"
#include "daemon/nginx/NginxBackup/NginxBackup.h"
#include "daemon/startup/version.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "features/ConfiguratorDefaultPaths/ConfiguratorDefaultPaths.h"
#include "features/ConfiguratorGZIP/ConfiguratorGZIP.h"
#include "features/ConfiguratorGeoIP/ConfiguratorGeoIP.h"
#include "features/ConfiguratorHeaders/ConfiguratorHeaders.h"
#include "features/ConfiguratorPageSpeed/ConfiguratorPageSpeed.h"
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"
#include "features/ConfiguratorURLsFilter/ConfiguratorURLsFilter.h"
#include "features/ConfiguratorUserAgents/ConfiguratorUserAgents.h"
#include "features/CrowdSec/CrowdSec.h"
#include "features/DebugServer/DebugServer.h"
#include "features/GenericHarden/GenericHarden.h"
#include "features/GlobalConfigs/challenge.h"
#include "features/JsBC/JsBC.h"
#include "features/LargeFiles/LargeFiles.h"
#include "features/ProxyBuffering/ProxyBuffering.h"
#include "features/RewriteDirectives/RewriteDirectives.h"
#include "features/SysGuard/SysGuard.h"
#include "features/TrapFiles/TrapFiles.h"
#include "features/nginx/FingerPrinting/FingerPrinting.h"
#include "features/pagespeed/pagespeed.h"
#include "logs/LogRotate/LogRotate.h"
#include "logs/SyslogUnix/SyslogUnix.h"
#include "logs/SyslogUnix/consumers.h"
#include "logs/SyslogUnix/errorlines.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "mainconf/nginxsites/doh.h"
#include "mainconf/nginxsites/register.h"
#include "mainconf/nginxsites/securitycenter.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/nginxsites/hooks.h"
#include "sites/sitehooks/cache.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "stats/CloudMonitor/CloudMonitor.h"
#include "stats/HostToID/HostToID.h"
#include "stats/NginxHostsStats/NginxHostsStats.h"
#include "stats/NginxRRD/NginxRRD.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "stats/NginxStatsMem/tables.h"
#include "stats/RealtimeStatistics/RealtimeStatistics.h"
#include "stats/nginxWatchdog/latency.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/dbpool/dbpool.h"
#include "storage/pgpool/pgpool.h"
#include "threats/BotNets/BotNets.h"
#include "threats/ConnecsMonitor/ConnecsMonitor.h"
#include "threats/NginxFW/NginxFW.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "threats/aFingerprint/aFingerprint.h"
#include "threats/ipscan/ipscan.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/hooks.h"
#include "tls/classcerts/servercert.h"
#include "tls/nginxcert/nginxcert.h"
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"
#include "waf/ModSecZelmarRules/ModSecZelmarRules.h"
#include "waf/Rsyslogs/Rsyslogs.h"
#include "waf/modsecurity/ModSecParseRules/ModSecParseRules.h"
#include "waf/modsecurity/ModSecUpdate/ModSecUpdate.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/modsecurity.h"

namespace startup {

namespace {

constexpr const char* kPidFile = "/run/reverse-proxy.pid";
constexpr const char* kMainPanicFile = "/etc/zelmar-core/reverse-proxy.panic";
constexpr rlim_t kOpenFiles = 200000;

// The last steps of every way out, in the order of the start (they stop in
// the reverse one): a parameter job would die with the process, and ending
// it removes its temporary file too; then the nginx log writer (entries
// queued and lines buffered written, its threads joined); then the log
// road's statistics consumers (their threads joined, each within its
// bound): the logs are the record, the statistics derived. Last of all,
// the database pools' own threads, once nothing queries any more.
void AddLastSteps(futils::Lifecycle& life) {
  life.Add("pools.threads", nullptr,
           [](std::chrono::milliseconds) {
             pgpool::StopThreads();
             dbpool::StopCloser();
             return true;
           },
           {});
  life.Add("SyslogUnix.consumers", nullptr, &SyslogUnix::StopConsumers,
           std::chrono::milliseconds(500));
  life.Add("NginxLogging.writer", nullptr, &NginxLogging::StopLogWriter, std::chrono::seconds(2));
  life.Add("nginxcert.DHParams", nullptr,
           [](std::chrono::milliseconds) {
             nginxcert::StopDHParams();
             return true;
           },
           {});
}

// Threads may still run: no static destructors, only the flush of the
// logger once their owner stopped them.
[[noreturn]] void Exit(int status) {
  rplog::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// A way out before the daemon's owner exists.
[[noreturn]] void End(int status) {
  futils::Lifecycle last;
  AddLastSteps(last);
  last.StartAll();
  (void)last.StopAll();
  Exit(status);
}

// Before the logger exists, lines go to standard error as JSON.
void EarlyError(const std::string& message) {
  futils::JsonWriter w;
  w.BeginObject();
  w.Key("level");
  w.String("error");
  w.Key("time");
  w.Int(static_cast<std::int64_t>(std::time(nullptr)));
  w.Key("message");
  w.String(message);
  w.EndObject();
  std::fprintf(stderr, "%s\n", w.str().c_str());
}

bool initZerolog(bool debug) {
  if (auto r = rplog::Setup(debug); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    End(1);
  }
  return true;
}

}  // namespace

void RegisterHooks() {
  nginxsites::RegisterHooks();
  DumpInfos::RegisterHooks();
  HostToID::RegisterHooks();
  GlobalConfigs::RegisterHooks();
  SSLDirectives::RegisterHooks();
  classcerts::RegisterHooks();
  classcerts::RegisterFactsHooks();
  classcerts::RegisterIssueHooks();
  nginxsites::RegisterSiteWriters();
  nginxsites::RegisterSecurityCenterHook();
  nginxsites::RegisterDohHooks();
  NginxSettings::MigrationStart.Set(&Migration::Start);
  NginxSettings::Maintenance.Set(&ModSecurityParser::Maintenance);
  NginxSettings::ParseRules.Set(&ModSecParseRules::ParseRules);
  NginxSettings::ModSecurityRsyslog.Set(&Rsyslogs::ModSecurityRsyslog);
  CrowdSec::RegisterHooks();
  GlobalConfigs::RegisterChallengeHooks();
  SysGuard::RegisterHooks();
  ConfiguratorGZIP::RegisterHooks();
  LargeFiles::RegisterHooks();
  ProxyBuffering::RegisterHooks();
  RewriteDirectives::RegisterHooks();
  ConfiguratorReputation::RegisterHooks();
  FingerPrinting::RegisterHooks();
  SyslogUnix::RegisterErrorLineHooks();
  ConfiguratorHeaders::RegisterHooks();
  GenericHarden::RegisterHooks();
  DebugServer::RegisterHooks();
  ConfiguratorGeoIP::RegisterHooks();
  ConfiguratorURLsFilter::RegisterHooks();
  ConfiguratorUserAgents::RegisterHooks();
  ConfiguratorCaches::RegisterHooks();
  ConfiguratorDefaultPaths::RegisterHooks();
  GlobalConfigs::CachesBuild.Set(&ConfiguratorCaches::Build);
  GlobalConfigs::PagespeedGlobalConf.Set(&pagespeed::GlobalConf);
  GlobalConfigs::PagespeedLibrary.Set(&pagespeed::Library);
  GlobalConfigs::ModSecurityBuild.Set(&ConfiguratorModSecurity::Build);
  GlobalConfigs::StatusServerWafActive.Set(&ConfiguratorModSecurity::Status);
  sitehooks::GlobalWhiteListString.Set(&ModSecZelmarRules::GlobalWhiteListString);
  sitehooks::ModSecurityInConfig.Set(&ConfiguratorModSecurity::InConfig);
  sitehooks::ModSecurityBySite.Set(&ConfiguratorModSecurity::BySite);
  JsBC::RegisterHooks();
  TrapFiles::RegisterHooks();
  ConfiguratorPageSpeed::RegisterHooks();
  NginxStatsMem::AddToScanSet.Set(&ipscan::AddToQueue);
  NginxSettings::PatchTables.Set(&nginxWatchdog::PatchTables);
  nginxWatchdog::RebuildAll.Set(&ReconfigureAll::Run);
  // The watchdog's frontend and backend checks.
  nginxWatchdog::CheckFrontendsBADPass.Set(&nginxWatchdog::CheckFrontendsBAD);
  nginxWatchdog::CheckFrontendsOKPass.Set(&nginxWatchdog::CheckFrontendsOK);
  nginxWatchdog::CheckBackendsBADPass.Set([] { (void)nginxWatchdog::CheckBackendsBAD(); });
  nginxWatchdog::CheckBackendsOKPass.Set([] { (void)nginxWatchdog::CheckBackendsOK(); });
  nginxWatchdog::LatencyHost.Set(&nginxWatchdog::getHost);
  nginxWatchdog::CheckLatencyHook.Set(
      [](const nginxWatchdog::Site& site) { nginxWatchdog::CheckLatency(site); });
}

cron::JobCalls DaemonJobCalls() {
  cron::JobCalls calls;
  calls.CheckOpenInterfaces = &nginxWatchdog::CheckOpenInterfaces;
  calls.CheckSLAs = &nginxWatchdog::CheckSLAs;
  calls.WatchdogStatus = &nginxWatchdog::Status;
  calls.VerdictIPBufferSize = &VerdictIP::BufferCount;
  calls.EmptyBuffer = &VerdictIP::EmptyBuffer;
  calls.PeriodicScan = &ModSecurityParser::PeriodicScan;
  calls.CleanupTagCacheIfNeeded = &ModSecurityParser::CleanupTagCacheIfNeeded;
  calls.CleanupOldFiles = &ModSecurityParser::CleanupOldFiles;
  calls.CleanupCacheIfNeeded = &modsecurity::CleanupCacheIfNeeded;
  calls.CleanDatabase = &modsecurity::CleanDatabase;
  calls.ModSecUpdate = &ModSecUpdate::Update;
  calls.NginxFWStatus = &NginxFW::Status;
  calls.BotNetsCleaner = [] { return BotNets::Cleaner(); };
  calls.FingerPrintClean = &aFingerprint::FingerPrintClean;
  calls.BuildCountries = &aFingerprint::BuildCountries;
  calls.DumpUserAgentsPerSite = &NginxStatsMem::DumpUserAgentsPerSite;
  calls.UserAgentCompressDays = &NginxStatsMem::UserAgentCompressDays;
  calls.HostsStatsDump = &NginxHostsStats::Dump;
  calls.InfraStatistics = &RealtimeStatistics::InfraStatistics;
  calls.StubStatus = &NginxRRD::StubStatus;
  calls.Graphs = [] { NginxRRD::Graphs(); };
  calls.PushToCloud = &CloudMonitor::PushToCloud;
  calls.GetCloud = &CloudMonitor::GetCloud;
  calls.ScanPeriod = &LogRotate::ScanPeriod;
  calls.CleanNginxLogsSchedule = &LogRotate::CleanNginxLogsSchedule;
  return calls;
}

namespace {

void WritePid() {
  futils::CreateDir(futils::Root("/run"));
  (void)futils::FilePutContents(futils::Root(kPidFile), std::to_string(::getpid()));
}

void FixLimits(const std::string& tag) {
  rplog::Info("{} Fixing limits...", tag);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    rplog::Error("{} Error Getting Rlimit {}", tag, std::strerror(errno));
  }
  limit.rlim_cur = kOpenFiles;
  limit.rlim_max = kOpenFiles;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    rplog::Error("{} Error Setting Rlimit {}", tag, std::strerror(errno));
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    rplog::Error("{} Error Getting Rlimit {}", tag, std::strerror(errno));
  }
}

void PatchTables() {
  aFingerprint::PatchTable();
  NginxSettings::PatchTables();
}

// The monitor saves its live window on the way out; a stop that hangs is
// left behind rather than holding the exit.
bool StopMonitor(const std::string& tag, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  cron::Go("ConnecsMonitor.Stop", [done] {
    ConnecsMonitor::Stop();
    done->set_value();
  });
  if (stopped.wait_for(limit) != std::future_status::ready) {
    rplog::Warn("{} ConnecsMonitor.Stop still running after 2s: exiting without it", tag);
    return false;
  }
  return true;
}

}  // namespace

void SaveCaches() {
  aFingerprint::PutBucketsInCache();
  BotNets::SyncBotStatsCache();
  {
    // No flush or count changes a hit map while the cache is written.
    std::lock_guard hits(NginxStatsMem::HitAggregatorLock());
    std::unique_lock modsec(NginxStatsMem::ModSecCounterLock());
    NginxStatsMem::PutMapsInCache();
    CacheMem::SaveCache();
  }
  NginxHostsStats::SaveCache();
}

namespace {

// A step of the orderly stop that is done when it returns.
futils::Lifecycle::StopFn Stage(std::function<void()> stage) {
  return [stage = std::move(stage)](std::chrono::milliseconds) {
    stage();
    return true;
  };
}

// A task of the start that no one waits for.
void AddTask(futils::Lifecycle& life, const char* name, std::function<void()> task) {
  life.Add(name, [name, task = std::move(task)] { cron::Go(name, task); }, nullptr, {});
}

}  // namespace

// The daemon's long-lived work, added in the order of the start; the
// orderly stop is the reverse order. So the first to stop is the scheduler
// (no job begins once the stop has begun), then the REST server (no request
// either), and a reporter run in progress begins no further report: the
// saves that follow never wait behind them.
// The job pool stops last of the daemon's own: the saves may still hand it
// steps, and a job that outlasts its bound is logged and ends with the
// process.
void AddDaemonSteps(futils::Lifecycle& life, cron::Scheduler& scheduler, const std::string& tag) {
  AddLastSteps(life);
  // The loops of the HTTP listeners, after the REST server closed its own;
  // the monitor's exporter, which its stop leaves open, goes unserved for
  // the last steps.
  life.Add("futils.HttpLoops", nullptr, Stage(&futils::StopHttpLoops), {});
  life.Add(
      "futils.Background", nullptr,
      [](std::chrono::milliseconds limit) { return futils::Background().Stop(limit); },
      std::chrono::seconds(5));
  life.Add("ipscan.DumpMemoryToDisk", nullptr, Stage([tag] {
             rplog::Warn("{} Dump memory...", tag);
             ipscan::DumpMemoryToDisk();
             rplog::Warn("{} Cleaning...", tag);
             rplog::Warn("{} Saving cache memory...", tag);
           }),
           {});
  life.Add("CacheMem.Init",
           [tag] {
             rplog::Info("{} Initializing memory cache...", tag);
             CacheMem::Init();
           },
           nullptr, {});
  life.Add("cron.Scheduler",
           [tag, &scheduler] {
             rplog::Info("{} Starting internal cron...", tag);
             scheduler.Start();
           },
           nullptr, {});
  life.Add("FixLimits", [tag] { FixLimits(tag); }, nullptr, {});
  // The rule set first: its builds and the check's would refuse each other.
  AddTask(life, "GlobalConfigs.Check", [] {
    ModSecUpdate::PlaceInstalled();
    GlobalConfigs::Check();
  });
  // The REST server is this owner's; it closes right after the scheduler
  // stops, so that no request begins while the saves run.
  auto rest = std::make_shared<std::unique_ptr<HTTPServ::RestServer>>();
  life.Add("HTTPServ.InitHTTPRouter", [rest] { *rest = HTTPServ::InitHTTPRouter(); }, nullptr, {});
  AddTask(life, "SyslogUnix.Start", &SyslogUnix::Start);
  // What the workers hold reaches the log files.
  life.Add("SyslogUnix.Stop", nullptr, Stage(&SyslogUnix::Stop), {});
  AddTask(life, "NginxSettings.StartUP", &NginxSettings::StartUP);
  AddTask(life, "NginxBackup.InstantDBBackup", &NginxBackup::InstantDBBackup);
  AddTask(life, "PatchTables", &PatchTables);
  VerdictIP::Start(life);
  AddTask(life, "VerdictIP.Load", &VerdictIP::Load);
  AddTask(life, "ConnecsMonitor.Start", &ConnecsMonitor::Start);
  life.Add(
      "ConnecsMonitor.Stop", nullptr,
      [tag](std::chrono::milliseconds limit) { return StopMonitor(tag, limit); },
      std::chrono::seconds(2));
  life.Add("dbpool.CloseAll", nullptr, Stage(&dbpool::CloseAll), {});
  life.Add("ModSecurityParser.StopBatchProcessor", nullptr, &ModSecurityParser::StopBatchProcessor,
           std::chrono::seconds(10));
  life.Add("DNSMem.SaveCache", nullptr, Stage([] { (void)DNSMem::SaveCache(); }), {});
  life.Add("VerdictIP.saves", nullptr, Stage([] {
             (void)VerdictIP::SaveIPMemoryGob();
             (void)VerdictIP::SaveMetrics();
           }),
           {});
  life.Add("SaveCaches", nullptr, Stage(&SaveCaches), {});
  life.Add("VerdictIP.StopRuns", nullptr, Stage(&VerdictIP::StopRuns), {});
  life.Add(
      "HTTPServ.Stop", nullptr,
      [rest](std::chrono::milliseconds limit) { return *rest == nullptr || (*rest)->Stop(limit); },
      std::chrono::seconds(5));
  life.Add("cron.Scheduler.Stop", nullptr, Stage([&scheduler] { scheduler.Stop(); }), {});
}

namespace {

[[noreturn]] void OrderlyStop(futils::Lifecycle& life, const std::string& tag) {
  rplog::Warn("[STOP]: {} Received KILL signal Terminate process", tag);
  rplog::Warn("{} Dump Database...", tag);
  for (const std::string& late : life.StopAll()) {
    rplog::Warn("{} {} did not stop within its bound", tag, late);
  }
  Exit(0);
}

[[noreturn]] void Daemon(bool debug) {
  const std::string tag = futils::GetCalleRuntime();
  const int other = futils::GetPIDFromFile(futils::Root(kPidFile));
  if (other > 1 && futils::ProcessExists(other)) {
    std::printf("An already process exists: %d %s\n", other,
                futils::ProcessCommandLine(other).c_str());
    End(0);
  }
  sockets::SET_INFO_STR("ZelmarReverseProxyVersion", kVersion);
  WritePid();
  nginxcert::ResumeDHParams();

  // Both live until the process ends: this function never returns.
  cron::Scheduler scheduler;
  futils::Lifecycle life;
  {
    // Read once: a new rotation schedule takes a restart of the daemon.
    const LogRotate::BackupSettings rotation = LogRotate::LoadSettings();
    cron::RegisterJobs(
        scheduler, DaemonJobCalls(),
        {rotation.SquidRotateOnlySchedule, rotation.LogRotateH, rotation.LogRotateM});
  }
  AddDaemonSteps(life, scheduler, tag);
  life.StartAll();

  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM}) sigaddset(&waited, s);
  while (true) {
    const timespec timeout{10, 0};
    const int sig = sigtimedwait(&waited, nullptr, &timeout);
    switch (sig) {
      case SIGHUP:
        rplog::Info("{} Received HUP signal, reloading configuration...", tag);
        initZerolog(debug);
        scheduler.Stop();
        scheduler.Start();
        cron::Go("NginxSettings.StartUP", [] { NginxSettings::StartUP(); });
        break;
      case SIGUSR2:
        rplog::Info("Received USR2 signal.");
        break;
      case SIGUSR1:
        rplog::Info("Received USR1 signal.");
        break;
      case SIGTERM:
        OrderlyStop(life, tag);
      default:  // the 10-second timer
        if (!futils::FileExists(futils::Root(kPidFile))) WritePid();
    }
  }
}

// Blocked in every thread, so that only the daemon's loop takes them (with
// sigtimedwait); SIGINT stays blocked and unread.
const sigset_t& DaemonSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

[[noreturn]] void Run(int argc, char** argv) {
  // Read straight from disk: the settings store itself depends on it.
  sockets::SetUseMemCacheClient(futils::StrToInt64(futils::FileGetContents(
      futils::Root("/etc/zelmar-core/settings/Daemons/UseMemCacheClient"))));

  auto& flags = CommandLines::Flags();
  if (auto status = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) End(*status);
  if (flags.GetBool("version")) {
    std::printf("Version: %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    End(0);
  }
  try {
    (void)date::locate_zone(futils::GetTimeZone());
  } catch (const std::exception& e) {
    EarlyError(std::string("Load timezone failed: ") + e.what());
  }
  const bool debug = flags.GetBool("debug");
  initZerolog(debug);
  RegisterHooks();
  // A one-shot action keeps the usual signals (Ctrl-C ends it); the daemon
  // blocks them again before it starts a thread of its own.
  pthread_sigmask(SIG_UNBLOCK, &DaemonSignals(), nullptr);
  if (auto status = CommandLines::CommandLines()) End(*status);
  pthread_sigmask(SIG_BLOCK, &DaemonSignals(), nullptr);
  Daemon(debug);
}

}  // namespace

int Main(int argc, char** argv) {
  ::umask(022);
  // Blocks from 4 MB up are mapped apart and unmapped when freed, whatever
  // was freed before: glibc's own threshold rises to the largest block
  // freed, so a burst's long vectors were cut from the arenas, and a minute
  // later the live blocks among them still held 14 MB there. A lower
  // threshold maps and unmaps the log road's vectors as they grow, which
  // slowed it.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // A write to a peer that went away (the key/value server, a client of the
  // REST socket, nginx's log socket) must fail with EPIPE, which every write
  // checks, not end the daemon. Programs we start get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists (the logger and the settings clients start
  // some): a thread that did not block them would die of SIGUSR1.
  pthread_sigmask(SIG_BLOCK, &DaemonSignals(), nullptr);
  if (auto panic = futils::CatchPanic([&] { Run(argc, argv); })) {
    cron::WritePanicFile(futils::Root(kMainPanicFile), panic->stack, 0755);
    std::fprintf(stderr, "Panic: %s,\n%s\n", panic->value.c_str(), panic->stack.c_str());
    End(1);
  }
  End(0);
}

}  // namespace startup
