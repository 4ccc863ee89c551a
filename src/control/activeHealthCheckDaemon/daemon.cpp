// Starting and stopping the health-check daemon, and the lock that keeps
// Start, Stop and Restart from overlapping.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/activeHealthCheckDaemon/activeHealthCheckDaemon.h"
#include "control/activeHealthCheckDaemon/internal.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/jobpool.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace activeHealthCheckDaemon {
namespace {

using namespace std::chrono_literals;

// Runs the health-check program as a background process tracked by its pid file, and decides
// whether a recorded pid may be signalled at all. Start, Stop and Restart each hold an
// OperationLock for their whole run and leave the work to StartLocked and StopLocked. Starting
// prepares files and configuration, then doStart launches the program as www-data and records its
// pid. Stopping reads that pid back, and doStop signals it only after IsOurDaemon has matched user
// and program. When the daemon is disabled, stopping also uninstalls it and rebuilds nginx if
// files went away.
constexpr std::string_view kName = "Active Health Check";
constexpr std::string_view kProgressFile = "nginx.restart.progress";

// StartLocked ends a failed run with 110 and a good one with 100, so a value above 100 marks
// failure.
void Progress(int percent, std::string_view text) {
  notifs::BuildProgress(percent, text, kProgressFile);
}

// Serialises Start, Stop and Restart inside the process; the lock file
// beside the pid file does the same between this process and the
// command-line flags run as processes of their own.
std::mutex& OperationMutex() {
  static std::mutex m;
  return m;
}

// Takes the mutex first, then the file lock. Members are destroyed in reverse order, so the file
// lock is released before the next thread can enter.
class OperationLock {
 public:
  OperationLock() : hold_(OperationMutex()) {
    // createFolders runs later and under this very lock, so on a first start the folder has to be
    // made here.
    futils::CreateDir(futils::Root("/var/run/nginx-healthcheck"));
    const std::string path = futils::Root(kLockFile);
    // O_CLOEXEC keeps the descriptor out of the launched daemon: an inherited copy would go on
    // holding the flock after this process had closed its own.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.ok()) {
      rplog::Warn("{} {}: {}: other processes are not kept out", futils::GetCalleRuntime(), path,
                  std::strerror(errno));
      return;
    }
    // LOCK_EX blocks until the other holder lets go; a signal arriving meanwhile ends the call
    // with EINTR, and the wait is taken up again.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  std::lock_guard<std::mutex> hold_;
  futils::UniqueFd fd_;  // closing releases the flock
};

// The pid file's number; 0 when it cannot be read or is not a number.
int readPID() {
  const std::string text = futils::FileGetContents(futils::Root(kPidFile));
  if (text.empty()) return 0;
  const std::int64_t pid = futils::StrToInt64(text);
  // Converting back and comparing accepts plain digits only: "0123" parses as 123, prints as "123"
  // and is refused. doStart therefore writes the number without a newline. The upper bound keeps
  // the cast within int.
  if (pid <= 0 || pid > 0x3fffffff || std::to_string(pid) != text) return 0;
  return static_cast<int>(pid);
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. The check for pid > 0
// matters because kill reads 0 and negative numbers as process groups.
bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The pid file names a process we may act on; otherwise it is stale and
// removed, and the process it names is left alone.
int LivePidOrRemove() {
  const std::string pid_file = futils::Root(kPidFile);
  const int pid = readPID();
  // A zombie still answers signal 0, so it is ruled out separately; otherwise a dead daemon would
  // count as running.
  if (pid > 0 && Alive(pid) && !futils::isProcessZombie(pid)) {
    if (IsOurDaemon(pid)) return pid;
    rplog::Warn("{} pid file names process {}, which is not the {} daemon of www-data: removed",
                futils::GetCalleRuntime(), pid, kName);
  }
  futils::DeleteFile(pid_file);
  return 0;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

futils::Result<Account> LookupUser(const char* name) {
  // The strings in pw point into this buffer; only the numeric ids leave the function, so nothing
  // refers to it afterwards.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    // getpwnam_r returns 0 with a null result when the account does not exist, and an error number
    // when the lookup itself failed.
    const futils::Error cause = futils::Fail(rc == 0 ? fmt::format("user: unknown user {}", name)
                                                     : std::string(std::strerror(rc)));
    return futils::Wrap(fmt::format("lookup {} failed: {}", name, cause.text()), cause);
  }
  return Account{pw.pw_uid, pw.pw_gid};
}

// Starts "setsid <nohup> <program> -config=<file>" as the account, output
// appended to the startup log; the pid is the daemon's, since setsid and
// nohup replace themselves with it.
futils::Result<pid_t> Launch(const Account& account) {
  const std::string nohup = futils::FindProgram("nohup");
  const std::string program = futils::Root(kProgram);
  const std::string config = fmt::format("-config={}", futils::Root(kConfigFile));
  const std::string log_path = futils::Root(kStartupLog);
  // The log is opened with this process's rights and handed over as a descriptor, so www-data
  // needs no right to open it. Our own copy is closed on return.
  futils::UniqueFd log(
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!log.ok()) return futils::Fail(fmt::format("open {}: {}", log_path, std::strerror(errno)));
  futils::Child child;
  // No process group of its own: a group leader's setsid forks, and the pid
  // would not be the program's.
  const int rc =
      futils::SpawnProcess({.argv = {"setsid", nohup.empty() ? "nohup" : nohup, program, config},
                            .fixed_env = false,
                            .search_path = true,
                            .output_fd = log.get(),
                            .run_as = futils::RunAs{account.uid, account.gid},
                            .own_group = false},
                           child);
  if (rc != 0) return futils::Fail(fmt::format("fork/exec setsid: {}", std::strerror(rc)));
  return child.pid;
}

// Starts out as StartFailed; the error is filled on the failure paths only.
struct StartOutcome {
  StartResult result = StartFailed;
  futils::Error error;
};

StartOutcome doStart() {
  // A stale pid file is deleted inside LivePidOrRemove, which then returns 0, and the start goes
  // on as if there had been none.
  if (futils::FileExists(futils::Root(kPidFile)) && LivePidOrRemove() > 0) {
    return {AlreadyRunning, {}};
  }
  auto account = LookupUser("www-data");
  if (!account) return {StartFailed, account.error()};

  // The program is executed as www-data, so others need the execute bit whatever mode the copy was
  // created with.
  futils::Chmod(futils::Root(kProgram), 0755);
  auto launched = Launch(*account);
  if (!launched) {
    return {StartFailed,
            futils::Wrap("failed to start daemon: " + launched.error().text(), launched.error())};
  }
  const pid_t pid = *launched;
  // Reaped when it ends, so that it never stays a zombie; at the daemon's
  // stop the reaping ends and the program, in a session of its own, goes on.
  (void)futils::Background().Post("activeHealthCheckDaemon.Reap", [pid](std::stop_token stop) {
    // waitpid gives 0 while the child runs, its pid once it is reaped and -1 when there is nothing
    // to wait for. Only 0 and EINTR keep the loop going, so an exit is collected about half a
    // second later at most.
    do {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) return;
    } while (futils::PauseUnlessStopped(stop, 500ms));
  });

  std::this_thread::sleep_for(1s);
  if (auto r = WriteFileAtomic(futils::Root(kPidFile), std::to_string(pid), 0644); !r) {
    return {StartFailed, futils::Wrap("failed to write pidfile: " + r.error().text(), r.error())};
  }
  return {StartedOk, {}};
}

// A missing pid file and a stale one both give AlreadyStopped, and no signal is sent.
StopResult doStop() {
  const std::string pid_file = futils::Root(kPidFile);
  if (!futils::FileExists(pid_file)) return AlreadyStopped;
  const int pid = LivePidOrRemove();
  if (pid <= 0) return AlreadyStopped;

  ::kill(pid, SIGTERM);
  // The steady clock keeps the five-second limit right when the system time is changed meanwhile.
  const auto sent = std::chrono::steady_clock::now();
  // Looks every 200 ms whether the process has gone, so a quick exit returns early; after 5 s,
  // roughly 25 looks, SIGKILL ends the wait.
  for (;;) {
    if (std::chrono::steady_clock::now() - sent >= 5s) {
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(200ms);
    if (!futils::ProcessExists(pid)) break;
  }
  futils::DeleteFile(pid_file);
  return StoppedOk;
}

// The main configuration is built first, so that nginx restarts on files matching what was just
// installed or removed.
void RebuildAndRestartNginx(const std::string& tag) {
  rplog::Debug("Nginx must be compiled and Restarted  {}", tag);
  (void)NginxService::BuildMainConfig(false);
  (void)NginxService::Restart();
}

// The caller must hold OperationLock. Folders, program and configuration all come before doStart,
// because the daemon needs them from its first moment.
void StartLocked() {
  const std::string tag = futils::GetCalleRuntime();
  Progress(10, "{starting}");
  if (!IsDaemonEnabled()) {
    rplog::Error("Active Health Check Daemon is not enabled");
    Progress(110, "{starting} {failed}");
    return;
  }
  Progress(20, "{starting}");
  const zelmarunix::ServiceDefinition def = ServiceConfig();
  rplog::Info("{} Creating the {} Service...", tag, kName);
  zelmarunix::EnableService(def);

  Progress(30, "{starting}");
  // An existing rule is left as it is, so an ordinary start does not reload the monitor.
  if (!futils::FileExists(futils::Root(kMonitFile))) createMonit();
  Progress(40, "{starting}");
  createFolders();
  Progress(50, "{starting}");
  const bool changed = copyFiles();
  Progress(60, "{starting}");
  buildConfFile();
  Progress(70, "{starting}");

  const StartOutcome started = doStart();
  // AlreadyRunning goes on like a fresh start: nginx, the web console and the stored version are
  // still brought up to date.
  if (started.result != StartedOk && started.result != AlreadyRunning) {
    rplog::ErrorWith(started.error, "Failed to start {} daemon, error {} {}", kName,
                     started.error.text(), tag);
    Progress(110, "{starting} {failed}");
    return;
  }
  rplog::Debug("{} started successfully, status={} {}", kName, StartResultName(started.result),
               tag);
  if (changed) {
    Progress(80, "{starting}");
    RebuildAndRestartNginx(tag);
  }
  // The key is set to 1 below and back to 0 by Uninstall, so the console is reconfigured on the
  // first start after an installation and not on each one.
  if (sockets::GET_INFO_INT("ACTIVE_HEALTH_CHECK_WEB_LOCATION") == 0) {
    (void)httpclient::RestAPIUnix("/webconsole/reconfigure");
  }
  getVersion();
  sockets::SET_INFO_STR("ACTIVE_HEALTH_CHECK_WEB_LOCATION", "1");
  Progress(100, "{starting} {success}");
}

void StopLocked() {
  const std::string tag = futils::GetCalleRuntime();
  Progress(10, "{stopping}");
  const bool enabled = IsDaemonEnabled();
  const StopResult result = doStop();
  rplog::Debug("{} service stopped: {} {}", kName, StopResultName(result), tag);
  // Uninstall returns false when it deleted nothing that counts, so stopping a disabled daemon
  // again does not restart nginx again.
  if (!enabled && Uninstall()) RebuildAndRestartNginx(tag);
}

// "/proc/<pid>/cmdline" split at its NULs.
std::vector<std::string> CommandArgs(int pid) {
  std::vector<std::string> args;
  const std::string raw = [&] {
    std::string text;
    if (FILE* f = std::fopen(fmt::format("/proc/{}/cmdline", pid).c_str(), "re")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }();
  std::size_t start = 0;
  // For "sh\0/opt/x\0", 10 bytes, the first turn takes 0 to 2, the second 3 to 9, and start
  // becomes 10, which ends the loop: the closing NUL adds no empty argument. Text without a
  // closing NUL is taken up to its end.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Real and effective user ids from "/proc/<pid>/status"; false when unread.
bool ProcessUids(int pid, uid_t& real, uid_t& effective) {
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned r = 0, e = 0;
    // The line carries real, effective, saved and filesystem ids in that order; the first two are
    // read.
    if (std::sscanf(line, "Uid:\t%u\t%u", &r, &e) == 2) {
      real = r;
      effective = e;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

bool IsScript(const std::string& path) {
  char head[2] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool script = ::read(fd, head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
  ::close(fd);
  return script;
}

// Resolves links so that two spellings of one file compare equal; on an error the path is returned
// unchanged.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

std::string StartResultName(int result) {
  switch (result) {
    case StartedOk:
      return "StartedOk";
    case AlreadyRunning:
      return "AlreadyRunning";
    case StartFailed:
      return "StartFailed";
    default:
      return "Unknown";
  }
}

std::string StopResultName(int result) {
  switch (result) {
    case StoppedOk:
      return "StoppedOk";
    case AlreadyStopped:
      return "AlreadyStopped";
    case StopFailed:
      return "StopFailed";
    default:
      return "Unknown";
  }
}

bool IsOurDaemon(int pid) {
  // Refuses init as well as 0 and negative numbers, which kill would take for groups.
  if (pid <= 1) return false;
  auto account = LookupUser("www-data");
  uid_t real = 0, effective = 0;
  if (!account || !ProcessUids(pid, real, effective)) return false;
  if (real != account->uid || effective != account->uid) return false;

  const std::string program = Canonical(futils::Root(kProgram));
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  // Linux adds this suffix to the link once the running file has been unlinked. Without cutting
  // it, a daemon whose program was replaced on disk would no longer be recognised and could not be
  // stopped.
  if (constexpr std::string_view kDeleted = " (deleted)"; exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  if (!ec && exe == program) return true;
  // A program that is a script runs as its interpreter, with the script's
  // path as the first argument.
  const std::vector<std::string> args = CommandArgs(pid);
  // IsScript is needed because any www-data process may carry the program's path as its first
  // argument, such as a tool reading that file; for a binary program such a process must not
  // match.
  return args.size() >= 2 && Canonical(args[1]) == program && IsScript(futils::Root(kProgram));
}

void Start() {
  OperationLock lock;
  StartLocked();
}

void Stop() {
  OperationLock lock;
  StopLocked();
}

// One lock covers both halves, so no other operation slips in between. Calling Stop and Start here
// instead would lock a non-recursive mutex twice. With the daemon disabled, the first half
// uninstalls and the second reports failure.
void Restart() {
  OperationLock lock;
  StopLocked();
  StartLocked();
}

}  // namespace activeHealthCheckDaemon
