/*
 * Manages nginx as a service: registers it, starts and reloads its master, and reports its state.
 * Process handling is delegated to NginxService and registration to zelmarunix, while the code
 * here decides which to call and in what order. Reload falls back to Start when no master runs,
 * and Start falls back to InstallService when the init script is missing. InstallService leaves a
 * background start in shared state guarded by a mutex, and Start joins it before returning. For
 * live figures, JsonStatus looks up the master first and then reads the counters from the stub
 * status page.
 */
#include "control/nginx/nginx.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/nginxtools/NginxPermissions/NginxPermissions.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/zelmarunix/status.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/requests.h"
#include "storage/notifs/notifs.h"

namespace nginx {
namespace {

constexpr std::string_view kServiceProgram = "/usr/sbin/zelmar-phpfpm-service";
// Kept without the root prefix: file checks and the signal command add it through futils::Root,
// while ServiceConfig and Status pass the bare path on.
constexpr std::string_view kInitPath = "/etc/init.d/nginx";
constexpr std::string_view kPidPath = "/run/nginx.pid";
constexpr std::string_view kAppName = "APP_NGINX";
constexpr std::string_view kEnableKey = "EnableNginx";
constexpr std::string_view kEnableProgress = "nginx-enable.progress";

const RE2 kActiveConnections(R"re(Active connections:\s+([0-9]+))re");
// Captures the last of three numbers at the end of a line: "10 10 25" gives 25. The $ needs a
// trimmed line, as nginx puts a space after the last number.
const RE2 kCounters(R"re([0-9]+\s+[0-9]+\s+([0-9]+)$)re");
// Reload uses just the pattern text of this one, for its process search.
const RE2 kWorker(R"re(nginx:\s+worker process)re");

// Regular-expression metacharacters of a path escaped; "/etc/nginx" stays as it is.
std::string EscapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A root such as "/srv/a.b" becomes "/srv/a\.b"; unescaped, the dot would match any character
    // and could pick up another root's master.
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// "nginx.*?-c /etc/nginx/nginx\.conf", naming this root's configuration.
std::string MasterPattern() {
  return fmt::format("nginx.*?-c {}/nginx\\.conf", EscapeRegex(futils::Root("/etc/nginx")));
}

// The action is inserted unquoted, so it has to be a plain shell word, like the literals
// ServiceConfig passes.
std::string ServiceAction(std::string_view action) {
  return fmt::format("{} {}", futils::ShellQuote(futils::ResolveProgram(kServiceProgram)), action);
}

// A program at a fixed appliance path: a test stub of that name, else the
// path under the root prefix.
std::string AppliancePath(std::string_view path) {
  const std::string resolved = futils::ResolveProgram(path);
  return resolved != path ? resolved : futils::Root(path);
}

// nginx's signal command line: names the configuration and, under a root
// prefix, the pid file the signal goes by.
std::string SignalCommand(const std::string& binary, std::string_view signal) {
  std::string cmd = fmt::format("{} -c {} -e {}", futils::ShellQuote(binary),
                                futils::ShellQuote(futils::Root("/etc/nginx/nginx.conf")),
                                futils::ShellQuote(nginxtools::StartupErrorLog()));
  const std::string pid = futils::Root(kPidPath);
  // With the root /tmp/r this adds -g 'pid /tmp/r/run/nginx.pid;'. The quoting matters, because a
  // bare semicolon would end the shell command there.
  if (pid != kPidPath) cmd += " -g " + futils::ShellQuote(fmt::format("pid {};", pid));
  return fmt::format("{} -s {}", cmd, signal);
}

void Progress(int percent, std::string_view text) {
  notifs::BuildProgress(percent, text, kEnableProgress);
}

// The start that InstallService leaves running. Start waits for it, so a
// first installation never ends with a start still under way; process
// control serialises the two starts, and the later one finds the master.
struct PendingStart {
  std::mutex mu;  // guards thread
  std::jthread thread;
};
// The object is allocated once and not freed, so no jthread destructor runs at process exit to
// join a start still under way.
PendingStart& Pending() {
  static auto* p = new PendingStart();
  return *p;
}
std::mutex& BackgroundMutex() { return Pending().mu; }
std::jthread& BackgroundStart() { return Pending().thread; }

// Takes the thread out under the lock and joins it after releasing the lock, so a slow start does
// not block InstallService on the mutex. Moving leaves an empty thread behind, so a second caller
// finds nothing to join and returns at once.
void WaitBackgroundStart() {
  std::jthread running;
  {
    std::lock_guard lock(BackgroundMutex());
    running = std::move(BackgroundStart());
  }
  if (running.joinable()) running.join();
}

}  // namespace

// The JSON library finds this function by argument-dependent lookup. An ordered_json keeps
// insertion order, so the order of the entries below is the order of the output.
void to_json(nlohmann::ordered_json& j, const StructNginxStatus& s) {
  j = nlohmann::ordered_json{
      {"Status", s.Status},
      {"Running", s.Running},
      {"ActiveConnections", s.ActiveConnections},
      {"ActiveRequests", s.ActiveRequests},
      {"Uptime", s.Uptime},
      {"Binary", s.Binary},
      {"Version", s.Version},
      {"Major", s.Major},
      {"Minor", s.Minor},
      {"Revision", s.Revision},
      {"StatsStartAt", s.StatsStartAT},
      {"ParsedLines", s.ParsedLines},
  };
}

zelmarunix::ServiceDefinition ServiceConfig() {
  zelmarunix::ServiceDefinition d;
  d.StartCmd = ServiceAction("-nginx-start");
  d.StopCmd = ServiceAction("-nginx-stop");
  d.ReloadCmd = ServiceAction("-nginx-reload");
  d.InstallCmd = ServiceAction("-nginx-install");
  d.UninstallCmd = ServiceAction("-nginx-uninstall");
  d.InitPath = std::string(kInitPath);
  d.PidPath = std::string(kPidPath);
  // Copies StartCmd, so it has to come after that assignment.
  d.DaemonCmd = d.StartCmd;
  // Looked up on each call, so the definition follows the nginx found at that moment.
  d.Binary = futils::FindProgram("nginx");
  d.AppName = std::string(kAppName);
  d.Description = "Reverse-Proxy Service";
  d.ProcessPattern = MasterPattern();
  d.EnableKey = std::string(kEnableKey);
  d.NoMonit = true;
  return d;
}

// Registration comes first, then the enable flag, then the start. Progress reaches 100 before the
// start begins, so it reports a finished registration and not a running nginx.
void InstallService() {
  Progress(30, "{installing}");
  notifs::SquidAdminMysql(1, "Installing Reverse-Proxy Service", "", "install", 55);
  zelmarunix::ServiceDefinition def = ServiceConfig();
  rplog::Info("Creating the Reverse-proxy Service...");
  Progress(80, "{installing}");
  zelmarunix::EnableService(std::move(def));
  sockets::SET_INFO_INT(kEnableKey, 1);
  Progress(100, "{success}");

  std::jthread previous;
  {
    std::lock_guard lock(BackgroundMutex());
    // The earlier thread is moved out before the new one is stored. Assigning over a joinable
    // jthread would join it inside the assignment, with the mutex held.
    previous = std::move(BackgroundStart());
    BackgroundStart() = std::jthread([] { NginxService::Start(); });
  }
  // A second installation in quick succession waits here for the first one's start, outside the
  // lock.
  if (previous.joinable()) previous.join();
}

// The enable flag counts only when the init script is missing: 0 then refuses, and any other value
// installs first. With the script present, nginx is started whatever the flag says.
bool Start() {
  const std::int64_t enabled = sockets::GET_INFO_INT(kEnableKey);
  if (!futils::FileExists(futils::Root(kInitPath))) {
    if (enabled == 0) {
      rplog::Error("{} Try to start Reverse-Proxy service but it is not enabled",
                   futils::GetCalleRuntime());
      return false;
    }
    InstallService();
  }
  const bool started = NginxService::Start();
  // The result comes from the start made here; this wait also picks up a thread left by an earlier
  // InstallService call.
  WaitBackgroundStart();
  return started;
}

bool Reload() {
  const int pid = NginxService::GetPID();
  if (pid == 0) return Start();
  // When a new master is needed, signals are not enough, so the outcome of the restart is returned
  // and the steps below are skipped.
  if (NginxService::NeedsNewMaster(pid)) {
    return static_cast<bool>(NginxService::RestartForModules());
  }
  NginxPermissions::Permissions();
  const std::string binary = futils::FindProgram("nginx");
  bool reloaded = false;
  // The two signals are independent: a failure is logged and the loop goes on. Only a successful
  // "reload" sets the flag that suppresses the SIGHUP further down.
  for (std::string_view signal : {"reload", "reopen"}) {
    futils::ExecResult run = futils::ExecuteShell(SignalCommand(binary, signal));
    if (!run.ok()) {
      rplog::Error("Reload Nginx error {} {}", run.error->text(), run.output);
    } else if (signal == "reload") {
      reloaded = true;
    }
  }
  rplog::Warn("Reloading Master PID:{}", pid);
  // The capability lets the binary bind ports below 1024 without root. File capabilities take
  // effect at exec, so the running master is not changed by this.
  if (const std::string setcap = futils::FindProgram("setcap"); !setcap.empty()) {
    (void)futils::ExecuteShell(fmt::format("{} 'cap_net_bind_service=+ep' {}",
                                           futils::ShellQuote(setcap), futils::ShellQuote(binary)));
  } else {
    rplog::Warn("{}: setcap not exists on the system, transparent outgoing will not be available",
                futils::GetCalleRuntime());
  }
  // After a "-s reload" that went through, a second SIGHUP would make the
  // master read the whole tree and replace its workers once more.
  if (!reloaded) ::kill(pid, SIGHUP);
  for (int worker : futils::PIDOFPatternALL(kWorker.pattern())) {
    // The pattern matches the workers of every nginx on the machine; the parent check keeps the
    // signal to those of this master.
    if (futils::GetPPID(worker) != pid) continue;
    rplog::Warn("{}: Reloading Reverse-Proxy PID:{}", futils::GetCalleRuntime(), worker);
    ::kill(worker, SIGHUP);
  }
  // True means the signals were attempted, not that nginx accepted the new configuration.
  return true;
}

std::string Status(bool watchdog) {
  RemoveOldServices();
  const zelmarunix::ServiceDefinition def = ServiceConfig();
  zelmarunix::StatusIniSpec svc;
  svc.AppName = std::string(kAppName);
  svc.Installed = 1;
  svc.PidPath = std::string(kPidPath);
  svc.ProcessPattern = def.ProcessPattern;
  svc.EnableKey = std::string(kEnableKey);
  svc.UninstallCmd = def.UninstallCmd;
  svc.UninstallAllowed = true;
  svc.Watchdog = watchdog;
  // Zero here means that no pid is supplied, not that nginx is stopped: with the flag at 0 the
  // text can still name a running master.
  svc.KnownPid = sockets::GET_INFO_INT(kEnableKey) == 1 ? NginxService::GetPID() : 0;
  svc.Debug = false;
  svc.InitPath = std::string(kInitPath);
  svc.ServiceCmd = def.StartCmd;
  if (watchdog) {
    for (const char* log : {"/var/log/nginx/modsec_audit.log", "/var/log/nginx/error.log"}) {
      futils::ChownFile(futils::Root(log), "www-data", "www-data");
    }
  }
  return zelmarunix::BuildIni(std::move(svc));
}

// Reads line by line and takes each figure from the last line that matches. Lines matching neither
// pattern, such as "Reading: 0 Writing: 1 Waiting: 2", are ignored, so a foreign page leaves both
// counters at 0.
StructNginxStatus ParseStubStatus(std::string_view page) {
  StructNginxStatus s;
  std::size_t start = 0;
  while (start <= page.size()) {
    // Without a final newline, find returns npos and min cuts it to the page size; start then
    // becomes size + 1, which ends the loop.
    const std::size_t end = std::min(page.find('\n', start), page.size());
    const std::string line(futils::Trim(page.substr(start, end - start)));
    std::int64_t n = 0;
    if (RE2::PartialMatch(line, kActiveConnections, &n)) {
      s.ActiveConnections = n;
    } else if (RE2::PartialMatch(line, kCounters, &n)) {
      s.ActiveRequests = n;
    }
    start = end + 1;
  }
  return s;
}

// Needs a server in the nginx configuration that offers stub_status at this address.
StructNginxStatus StubStatus() {
  httpclient::Answer a = httpclient::GetAPI("http://127.0.0.1:1842/nginx_status/", 0, "", false);
  if (a.error) return {};
  return ParseStubStatus(a.text);
}

// Without a live master the defaults are returned and no HTTP request is made. Otherwise the
// status flags, counters and uptime are filled in, while the binary, version and parsing fields
// keep their defaults.
StructNginxStatus JsonStatus() {
  StructNginxStatus s;
  const int pid = NginxService::GetPID();
  if (!futils::ProcessExists(pid)) return s;
  s.Status = true;
  s.Running = true;
  const StructNginxStatus counters = StubStatus();
  s.ActiveConnections = counters.ActiveConnections;
  s.ActiveRequests = counters.ActiveRequests;
  s.Uptime = zelmarunix::ProcessUptime(pid);
  return s;
}

void RemoveOldServices() {
  // The init script marks whether there is anything to do, which keeps the call from Status cheap
  // once the service is gone.
  if (!futils::FileExists(futils::Root("/etc/init.d/nginx-letsencrypt"))) return;
  notifs::SquidAdminMysql(1,
                          "Removing not necessary service zelmar-letsencrypt {action}={uninstall}",
                          "", "nginx.RemoveOldServices", 77);
  zelmarunix::RemoveService("/etc/init.d/nginx-letsencrypt");
  futils::DeleteFile(futils::Root("/usr/share/zelmar-core/bin/zelmar-letsencrypt"));
  futils::DeleteFile(futils::Root("/usr/share/zelmar-core/exec.nginx-letsencrypt.php"));
  rplog::Warn("{} Restart Zelmar Status service", futils::GetCalleRuntime());
  (void)futils::ExecuteShell(fmt::format(
      "{} restart --force", futils::ShellQuote(AppliancePath("/etc/init.d/zelmar-status"))));
  // Catches a helper that is still running after the service was removed.
  if (const int pid = futils::PIDOFPattern("letsencrypt-http"); futils::ProcessExists(pid)) {
    futils::KillProcess(pid);
  }
}

}  // namespace nginx
