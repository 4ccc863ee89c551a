#include "control/nginxtools/NginxService/NginxService.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/nginxtools/NginxPermissions/NginxPermissions.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/modules.h"
#include "control/nginxtools/nginxdirs.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/ipclass/netstat/netstat.h"
#include "storage/notifs/notifs.h"

namespace NginxService {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgress = "nginx.restart.progress";
constexpr int kStatusPort = 1842;
// Output a daemonised master may still hold after nginx's parent exited.
constexpr std::chrono::milliseconds kDrain{300};
// How long the processes of a dead master get for each signal.
constexpr std::chrono::milliseconds kOrphanGrace{5000};

const RE2 kWorkerPattern(R"re(nginx:\s+worker process)re");
// Every child a master starts.
const RE2 kChildPattern(R"re(nginx:\s+(worker|cache manager|cache loader) process)re");
const RE2 kNetstatListener(R"re(^tcp\s+[0-9]+\s+.*?:([0-9]+)\s+.*?LISTEN.*?([0-9]+)/nginx:)re");

// Serialises Start, Stop and Restart (Restart holds it across both, and a
// reload without a master starts under it).
std::recursive_mutex& ControlMutex() {
  static std::recursive_mutex m;
  return m;
}

std::string ConfPath() { return futils::Root("/etc/nginx/nginx.conf"); }
std::string PidPath() { return futils::Root("/run/nginx.pid"); }
bool RootPrefixed() { return PidPath() != "/run/nginx.pid"; }

// A master's title naming this root's configuration. A shell that runs an
// nginx command line (the listen check's, a test's) names it too, but has
// no such title.
std::string MasterPattern() {
  return "^nginx: master process .*-c " + RE2::QuoteMeta(ConfPath()) + "(\\s|$)";
}

std::string GlobalDirectives() {
  return fmt::format("pid {};error_log syslog:server=unix:{},tag=nginxerror,nohostname info;",
                     PidPath(), futils::Root("/run/nginx/syslog.sock"));
}

// The base name of the process's program: "nginx" also for a binary that a
// package upgrade replaced ("/usr/sbin/nginx (deleted)"). The kernel's short
// name stands in when the link cannot be read.
std::string ProgramName(int pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) {
    return std::string(futils::Trim(futils::FileGetContents(fmt::format("/proc/{}/comm", pid))));
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe.substr(exe.rfind('/') + 1);
}

// An nginx master of this root: the program is nginx, the title is a
// master's and names this root's configuration.
bool IsOurMaster(int pid) {
  if (pid <= 1) return false;
  const std::string cmdline = futils::ProcessCommandLine(pid);
  return RE2::PartialMatch(cmdline, MasterPattern()) && ProgramName(pid) == "nginx";
}

void Progress(int percent, std::string_view text) {
  notifs::BuildProgress(percent, text, kProgress);
}

struct DirectRun {
  std::string output;
  std::optional<futils::Error> error;
};

// Runs nginx without a shell, with the fixed child environment and no time
// limit. Returns when nginx's own process ends: a daemonised master keeps
// the output pipe open, so only a short drain follows.
DirectRun RunNginxDirect(std::vector<std::string> args, const std::string& tag) {
  // A signal command reads the tree too, and makes its directories as root.
  nginxtools::KeepNginxDirsReal(ConfPath());
  const std::string nginx = futils::FindProgram("nginx");
  std::vector<std::string> argv{nginx};
  argv.insert(argv.end(), args.begin(), args.end());
  rplog::Info("{} [{} {}]", tag, nginx, fmt::join(argv, " "));
  futils::RunOutcome o = futils::RunProcess(
      {.argv = std::move(argv), .fixed_env = true, .capture_stderr = true, .drain = kDrain});
  DirectRun r{std::move(o.output), std::nullopt};
  if (o.start_error) {
    r.error = std::move(o.start_error);
  } else if (o.wait_error) {
    r.error = std::move(o.wait_error);
  }
  return r;
}

// Command-line arguments naming the configuration and, under a root
// prefix, the pid file the signal commands read.
std::vector<std::string> SignalArgs(std::string_view signal) {
  std::vector<std::string> args{"-c", ConfPath(), "-e", nginxtools::StartupErrorLog()};
  if (RootPrefixed()) {
    args.push_back("-g");
    args.push_back(fmt::format("pid {};", PidPath()));
  }
  args.push_back("-s");
  args.emplace_back(signal);
  return args;
}

// The master of a matched process: a worker answers its parent; a master
// under init (or a supervisor that is not nginx) answers itself.
int MasterOf(int pid, int ppid) {
  if (ppid > 0 && IsOurMaster(ppid)) return ppid;
  return IsOurMaster(pid) ? pid : 0;
}

int PidFileLookup(const std::string& tag) {
  const int pid = futils::GetPIDFromFile(PidPath());
  if (futils::ProcessExists(pid) && IsOurMaster(pid)) {
    rplog::Debug("{} Found {}", tag, pid);
    return pid;
  }
  return 0;
}

// Only masters match, so no parent is looked up: a master that a supervisor
// runs in the foreground has a parent that is not nginx.
int PatternLookup(const std::string& tag) {
  for (int pid : futils::PIDOFPatternALL(MasterPattern())) {
    if (!futils::ProcessExists(pid) || !IsOurMaster(pid)) continue;
    rplog::Debug("{} Found {}", tag, pid);
    return pid;
  }
  return 0;
}

int ParentRule(int pid, const std::string& tag) {
  if (pid <= 0) return 0;
  const int ppid = futils::GetPPID(pid);
  rplog::Debug("{} Found {}->{} ({})", tag, pid, ppid, futils::ProcessCommandLine(ppid));
  if (ppid == 1) return IsOurMaster(pid) ? pid : 0;
  if (ppid == 0) return 0;
  return MasterOf(pid, ppid);
}

int ListenerLookup(const std::string& tag) {
  const auto pids = netstat::WhoListens("127.0.0.1", kStatusPort);
  if (pids.empty()) return 0;
  return ParentRule(pids.front(), tag);
}

void DeleteStatusSockets() {
  const std::string dir = futils::Root("/run/nginx/status-servs");
  for (const std::string& name : futils::DirectoryScan(dir)) futils::DeleteFile(dir + "/" + name);
}

void SetCap(const std::string& nginx, std::string_view missing_format) {
  const std::string setcap = futils::FindProgram("setcap");
  if (setcap.empty()) {
    rplog::Warn(fmt::runtime(missing_format), futils::GetCalleRuntime());
    return;
  }
  (void)futils::ExecuteShell(fmt::format("{} 'cap_net_bind_service=+ep' {}",
                                         futils::ShellQuote(setcap), futils::ShellQuote(nginx)));
}

// SIGKILL of a master leaves its workers serving, holding the listening
// sockets a new master needs, and its cache processes running for ever:
// they go with it.
void KillMaster(int pid) {
  std::vector<int> workers;
  for (int w : futils::PIDOFPatternALL(kChildPattern.pattern())) {
    if (futils::GetPPID(w) == pid) workers.push_back(w);
  }
  futils::KillProcess(pid);
  for (int w : workers) futils::KillProcess(w);
}

// Waits until every process of `fds` (pidfds) has ended or `limit` passed;
// the ones still running stay in `fds`.
void WaitForExits(std::vector<futils::UniqueFd>& fds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fds.empty()) {
    std::vector<pollfd> polled;
    for (const auto& fd : fds) polled.push_back({fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0 &&
        errno != EINTR) {
      return;
    }
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents != 0) fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// A master killed by SIGKILL leaves its workers serving on the ports a new
// master must bind, and its cache processes running. They keep the session
// the daemonised master opened, whose id is the master's pid. The kernel
// gives no new process a pid that is still a session's id, so while that
// pid names no live process, the session's members are the old master's.
// Each is held by a pidfd before it is checked, so a pid reused meanwhile
// is never signalled.
void StopOrphans(const std::string& tag) {
  const int old = futils::GetPIDFromFile(PidPath());
  if (old <= 1 || futils::ProcessExists(old)) return;
  std::vector<futils::UniqueFd> held;
  std::vector<int> pids;
  for (int pid : futils::ProcessesOfSession(old)) {
    futils::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd.ok()) continue;
    if (!futils::InSessionOf(pid, old) || ProgramName(pid) != "nginx") continue;
    if (!RE2::PartialMatch(futils::ProcessCommandLine(pid), kChildPattern)) continue;
    held.push_back(std::move(fd));
    pids.push_back(pid);
  }
  if (held.empty()) return;
  rplog::Warn("{} Stopping the processes {} left by the dead master {}", tag, fmt::join(pids, ","),
              old);
  for (const auto& fd : held) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0);
  WaitForExits(held, kOrphanGrace);
  if (held.empty()) return;
  rplog::Warn("{} Killing {} processes left by the dead master {}", tag, held.size(), old);
  for (const auto& fd : held) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  WaitForExits(held, kOrphanGrace);
  if (!held.empty()) {
    rplog::Error("{} {} processes left by the dead master {} still run", tag, held.size(), old);
  }
}

void ClearDeadMaster(const std::string& tag) {
  StopOrphans(tag);
  DeleteStatusSockets();
}

// Step 15 of a start: up to five one-second turns for the master to appear.
bool WaitForMaster(const std::string& tag) {
  for (int turn = 0; turn < 5; ++turn) {
    Progress(61 + turn, fmt::format("{{starting}} {}/5...", turn));
    std::this_thread::sleep_for(1s);
    if (futils::ProcessExists(GetPID())) {
      rplog::Info("{} Starting Reverse-Proxy service Success", tag);
      stampRebooted();
      return true;
    }
  }
  rplog::Error("{} Starting Reverse-Proxy service Failed", tag);
  return false;
}

}  // namespace

int GetPID() {
  const std::string tag = futils::GetCalleRuntime();
  if (int pid = PidFileLookup(tag); pid > 0) return pid;
  if (int pid = PatternLookup(tag); pid > 0) return pid;
  if (int pid = ListenerLookup(tag); pid > 0) return pid;
  return 0;
}

void CMDLinePID() {
  const std::string tag = futils::GetCalleRuntime();
  const int netstat_first = [] {
    auto pids = BytNetstat();
    return pids.empty() ? 0 : pids.front();
  }();
  std::fputs(fmt::format("PID:{}method0PID:{}method1PID:{}method2PID:{}method3",
                         futils::GetPIDFromFile(PidPath()), PatternLookup(tag), ListenerLookup(tag),
                         ParentRule(netstat_first, tag))
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

std::vector<int> BytNetstat() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string netstat = futils::FindProgram("netstat");
  if (netstat.empty()) return {};
  const std::string cmd = fmt::format("{} -lptn", futils::ShellQuote(netstat));
  rplog::Debug("{} [{}]", tag, cmd);
  futils::ExecResult run = futils::ExecuteShell(cmd);
  if (!run.ok()) rplog::Error("{} {} {}", tag, run.error->text(), run.output);
  std::vector<int> pids;
  for (std::string_view raw : futils::SplitLines(run.output)) {
    std::string port, pid_text;
    if (!RE2::PartialMatch(futils::Trim(raw), kNetstatListener, &port, &pid_text)) continue;
    const int pid = static_cast<int>(futils::StrToInt(pid_text));
    const std::string cmdline = futils::ProcessCommandLine(pid);
    if (cmdline.find("ZelmarWebConsole") != std::string::npos) continue;
    if (cmdline.find(ConfPath()) == std::string::npos) continue;
    rplog::Debug("{}  * * * * [{}] ({}) * * * *  FOUND", tag, pid, cmdline);
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

futils::Result<> RunNginx() {
  DirectRun r = RunNginxDirect(
      {"-c", ConfPath(), "-e", nginxtools::StartupErrorLog(), "-g", GlobalDirectives()},
      futils::GetCalleRuntime());
  if (!r.error) return {};
  return futils::Wrap(fmt::format("nginx failed: {} output:[{}]", r.error->text(), r.output),
                      *r.error);
}

futils::Result<> runNginxMoinS(std::string_view signal) {
  DirectRun r = RunNginxDirect(SignalArgs(signal), futils::GetCalleRuntime());
  if (!r.error) return {};
  return futils::Wrap(fmt::format("nginx {}: {} output:[{}]", signal, r.error->text(), r.output),
                      *r.error);
}

futils::Result<> runTest() {
  const std::string tag = futils::GetCalleRuntime();
  // The tree that a build's live test passed a moment ago is not parsed
  // again: at 1,000 sites that took seconds before each reload.
  const futils::ExecResult r = nginxtools::TestTreeOnce(
      ConfPath(), {"-c", ConfPath(), "-e", nginxtools::StartupErrorLog(), "-t"});
  if (!r.error) return {};
  if (nginxtools::TimedOut(r)) {
    rplog::Warn("{}: {}", tag, r.error->text());
    return futils::Fail(fmt::format("nginx failed: {} output:[{}]", r.error->text(), r.output));
  }
  // The run's own error ("exit status 1"), without the runner's command line.
  const futils::Error* why = &*r.error;
  while (why->cause() != nullptr) why = why->cause();
  for (std::string_view raw : futils::SplitLines(r.output)) {
    const std::string_view line = futils::Trim(raw);
    if (line.empty()) continue;
    rplog::Warn("{}: [{}]", tag, line);
    if (line.find("[emerg]") != std::string_view::npos) {
      return futils::Wrap(fmt::format("nginx failed: {} output:[{}]", why->text(), r.output), *why);
    }
  }
  return {};
}

void stampRebooted() {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRW();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return;
  }
  if (auto r = (*db)->Exec("UPDATE nginx_services SET rebooted=1 WHERE rebooted=0"); !r) {
    rplog::Error("{} Query Error {}", tag, r.error().text());
  }
}

// `found_running` tells a start that found a master already running (one
// that may have read the tree before the caller's change) from its own.
static bool Start(bool& found_running) {
  std::lock_guard lock(ControlMutex());
  found_running = false;
  const std::string tag = futils::GetCalleRuntime();
  const int pid = GetPID();
  const std::string nginx = futils::FindProgram("nginx");
  if (nginx.size() < 3) {
    rplog::Error("{} Starting Reverse-Proxy service failed (not installed)", tag);
    return false;
  }
  Progress(50, "{starting}...");
  Progress(51, "{starting}...");
  if (futils::FileExists(futils::Root("/etc/zelmar-core/security-center"))) {
    SingleSecurityCenter();
  }
  if (futils::ProcessExists(pid)) {
    rplog::Warn("{} Service already running PID [{}] [{}] since {}mins", tag, pid,
                futils::ProcessCommandLine(pid), futils::ProcessAgeInMinutes(pid));
    stampRebooted();
    found_running = true;
    return true;
  }
  NginxPermissions::Permissions();
  rplog::Info("{} Starting Reverse-Proxy service", tag);
  if (!futils::FileExists(ConfPath())) {
    rplog::Error("{} Reverse-proxy configuration not builded", tag);
    if (!BuildMainConfig(true)) return false;
    (void)BuildMainConfig(false);
  }
  Progress(52, "{starting}...");
  if (const int apache = futils::PIDOFPattern("/usr/sbin/apache2"); futils::ProcessExists(apache)) {
    rplog::Warn("Killing Apache2 memory instance");
    futils::KillProcess(apache);
    std::this_thread::sleep_for(1s);
  }
  Progress(53, "{starting}...");
  if (const std::string sock = futils::Root("/run/nginx-authenticator.sock");
      futils::SocketExists(sock)) {
    futils::DeleteFile(sock);
  }
  int percent = 54;
  for (const char* path :
       {"/etc/nginx/conf.d/default.conf", "/etc/nginx/sites-enabled/00-default-munin.conf",
        "/etc/rsyslog.d/nginx.conf", "/etc/rsyslog.d/01_nginx.conf"}) {
    Progress(percent++, "{starting}...");
    futils::DeleteFile(futils::Root(path));
  }
  Progress(58, "{starting}...");
  Progress(59, "{starting}...");
  NginxPermissions::Permissions();
  Progress(60, "{starting}...");
  (void)nginxtools::CheckConfigT(0);
  SetCap(nginx, "{} setcap not exists on the system, transparent outgoing will not be available");
  ClearDeadMaster(tag);

  if (auto run = RunNginx(); !run) {
    const std::string text = run.error().text();
    rplog::Error("{} Starting Reverse-Proxy service failed with error {}", tag, text);
    rplog::Warn("{} Starting Reverse-Proxy service with cmd[{} -c {} -e {} -g {}]", tag, nginx,
                ConfPath(), nginxtools::StartupErrorLog(), futils::ShellQuote(GlobalDirectives()));
    bool rebuilt = false;
    for (std::string_view raw : futils::SplitLines(text)) {
      const std::string_view line = futils::Trim(raw);
      if (line.size() <= 2) continue;
      if (!rebuilt && line.find("no \"events\" section in configuration") != std::string::npos) {
        rplog::Error("{} no \"events\" section in configuration -> Build", tag);
        (void)futils::ExecuteMe("-nginx-reconfigure");
        rebuilt = true;
      }
      rplog::Warn("{} {}", tag, line);
    }
    if (!rebuilt) return false;
    // The rebuilt configuration gets one more try, with the same argv.
    if (auto again = RunNginx(); !again) {
      rplog::Error("{} still error [{}]", tag, again.error().text());
      return false;
    }
  }
  return WaitForMaster(tag);
}

bool Start() {
  bool found_running = false;
  return Start(found_running);
}

void AfterStop() { DeleteStatusSockets(); }

bool PrepareStart() {
  std::lock_guard lock(ControlMutex());
  if (futils::ProcessExists(GetPID())) return false;
  ClearDeadMaster(futils::GetCalleRuntime());
  return true;
}

bool Stop() {
  std::lock_guard lock(ControlMutex());
  const std::string nginx = futils::FindProgram("nginx");
  if (nginx.size() < 3) {
    rplog::Error("Starting Reverse-Proxy service failed (not installed)re");
    AfterStop();
    return false;
  }
  int pid = GetPID();
  Progress(21, "{stopping}");
  if (!futils::ProcessExists(pid)) {
    rplog::Warn("Stopping Reverse-Proxy service already stopped");
    AfterStop();
    return true;
  }
  rplog::Info("Stopping Reverse-Proxy service");
  Progress(22, "{stopping}");
  std::string cmd =
      fmt::format("{} -c {} -e {}", futils::ShellQuote(nginx), futils::ShellQuote(ConfPath()),
                  futils::ShellQuote(nginxtools::StartupErrorLog()));
  if (RootPrefixed()) cmd += " -g " + futils::ShellQuote(fmt::format("pid {};", PidPath()));
  cmd += " -s stop";
  nginxtools::KeepNginxDirsReal(ConfPath());
  int base = 22;
  if (futils::ExecResult run = futils::ExecuteShell(cmd); !run.ok()) {
    rplog::Error("Stopping Reverse-Proxy service failed with error {}", run.error->text());
    Progress(23, "{stopping}");
    base = 23;
    for (std::string_view raw : futils::SplitLines(run.output)) {
      const std::string_view line = futils::Trim(raw);
      if (line.size() > 2) rplog::Warn("{}", line);
    }
  }
  for (int r = 0; r < 5; ++r) {
    Progress(base + 1 + r, "{stopping}");
    std::this_thread::sleep_for(1s);
    if (futils::ProcessExists(GetPID())) {
      rplog::Debug("Stopping Reverse-Proxy service {}/5", r);
      continue;
    }
    rplog::Info("Stopping Reverse-Proxy service Success");
    AfterStop();
    return true;
  }
  Progress(base + 6, "{stopping}");
  pid = GetPID();
  rplog::Warn("Killing Reverse-Proxy service {}", pid);
  if (pid > 0) KillMaster(pid);
  for (int r = 0; r < 5; ++r) {
    Progress(base + 7 + r, "{stopping}");
    std::this_thread::sleep_for(1s);
    pid = GetPID();
    if (futils::ProcessExists(pid)) {
      if (pid > 0) KillMaster(pid);
      rplog::Debug("Killing Reverse-Proxy service pid {} {}/5", pid, r);
      continue;
    }
    rplog::Info("Stopping Reverse-Proxy service Success");
    AfterStop();
    return true;
  }
  if (futils::ProcessExists(GetPID())) {
    Progress(base + 12, "{stopping}");
    rplog::Error("Stopping Reverse-Proxy service Failed");
    return false;
  }
  rplog::Info("Stopping Reverse-Proxy service Success");
  AfterStop();
  return true;
}

bool Restart() {
  std::lock_guard lock(ControlMutex());
  Progress(10, "{stopping}");
  if (!Stop()) {
    Progress(110, "{stopping} {failed}");
    return false;
  }
  Progress(40, "{configuring}");
  if (!BuildMainConfig(true)) {
    Progress(110, "{configuring} {failed}");
    return false;
  }
  Progress(50, "{starting}");
  if (Start()) {
    Progress(100, "{starting} {success}");
    return true;
  }
  Progress(110, "{starting} {failed}");
  return false;
}

namespace {

// "-s reload" and "-s reopen" each parse the whole tree before they send
// their signal (seconds at 1,000 sites), and the reload's
// caller has just tested it: the master of our pid file gets the two
// signals itself. False when there is no such master or a signal failed.
bool SignalMaster(const std::string& tag) {
  const int master = PidFileLookup(tag);
  if (master <= 0) return false;
  for (const int sig : {SIGHUP, SIGUSR1}) {
    if (::kill(master, sig) != 0) {
      rplog::Warn("{} signal {} to master {}: {}", tag, sig, master, std::strerror(errno));
      return false;
    }
  }
  return true;
}

// The files the process maps, one per line of its maps: a master keeps
// every module it has loaded mapped, also after a reload dropped it.
std::vector<std::string> MappedFiles(int pid) {
  std::vector<std::string> out;
  const std::string maps = futils::FileGetContents(fmt::format("/proc/{}/maps", pid));
  for (std::string_view line : futils::SplitLines(maps)) {
    if (const auto at = line.find(" /"); at != std::string_view::npos) {
      out.emplace_back(line.substr(at + 1));
    }
  }
  return out;
}

}  // namespace

bool NeedsNewMaster(int pid) {
  const std::vector<std::string> mapped = MappedFiles(pid);
  // Maps that cannot be read prove nothing: the reload goes on.
  if (mapped.empty()) return false;
  for (const std::string& so : nginxtools::ModuleFiles(futils::FileGetContents(ConfPath()))) {
    std::error_code ec;
    const std::string real = std::filesystem::canonical(so, ec).string();
    if (ec) continue;  // nginx's test refuses such a tree before any reload
    if (std::find(mapped.begin(), mapped.end(), real) == mapped.end()) {
      rplog::Warn("{} master {} has not loaded {}", futils::GetCalleRuntime(), pid, so);
      return true;
    }
  }
  return false;
}

futils::Result<> RestartForModules() {
  std::lock_guard lock(ControlMutex());
  rplog::Warn("{} Restarting Reverse-Proxy service for new modules", futils::GetCalleRuntime());
  if (!Stop()) return futils::Fail("nginx stop failed");
  bool found_running = false;
  if (!Start(found_running)) return futils::Fail("nginx start failed");
  return {};
}

futils::Result<> reload() {
  const std::string tag = futils::GetCalleRuntime();
  int pid = GetPID();
  if (bool found_running = false; pid == 0 && Start(found_running)) {
    // A master that another caller started meanwhile may have read the tree
    // before the change this reload is for.
    if (!found_running) return {};
    pid = GetPID();
  }
  if (pid > 0 && NeedsNewMaster(pid)) return RestartForModules();
  NginxPermissions::Permissions();
  if (!SignalMaster(tag)) {
    if (auto r = runNginxMoinS("reload"); !r) {
      rplog::Error("{} Reload error {}", tag, r.error().text());
      return r.error();
    }
    if (auto r = runNginxMoinS("reopen"); !r) {
      rplog::Error("{} reopen error {}", tag, r.error().text());
      return r.error();
    }
  }
  rplog::Warn("Reloading Master PID:{}", pid);
  SetCap(futils::FindProgram("nginx"),
         "{}: setcap not exists on the system, transparent outgoing will not be available");
  // No SIGHUP to the master: "-s reload" sent it one already, and a second
  // made it read the whole tree and replace its workers once more.
  if (pid > 0) {
    for (int worker : futils::PIDOFPatternALL(kWorkerPattern.pattern())) {
      if (futils::GetPPID(worker) != pid) continue;
      rplog::Warn("{}: Reloading Reverse-Proxy PID:{}", tag, worker);
      ::kill(worker, SIGHUP);
    }
  }
  return {};
}

futils::Result<> RunReload() {
  const std::string tag = futils::GetCalleRuntime();
  if (auto r = runTest(); !r) {
    notifs::SquidAdminMysql(0, "Unable to reload reverse-proxy service, check configuration failed",
                            r.error().text(), tag, 245);
    return r.error();
  }
  if (auto r = reload(); !r) {
    notifs::SquidAdminMysql(0, "Failed to reload reverse-proxy service", r.error().text(), tag,
                            245);
  }
  return {};
}

}  // namespace NginxService
