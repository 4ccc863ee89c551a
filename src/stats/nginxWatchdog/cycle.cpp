/*
 * Runs one SLA cycle over the sites and keeps the Nginx service and its syslog rule in order.
 * CheckSLAs goes on only with a live service and an old enough stamp file, runs the passes one
 * after another, and saves how long they took. That saved duration feeds back into the age test of
 * the next call, so slow cycles space themselves out. Status works apart from the cycle: it starts
 * a missing service, or restarts one whose command line lacks the syslog socket.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "control/logsink/logsink.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/notifs/notifs.h"

namespace nginxWatchdog {

namespace {

// An age of 2 minutes is refused, 3 is let through.
constexpr std::int64_t kMinGapMinutes = 3;
constexpr std::int64_t kLongCycleMinutes = 5;
constexpr const char* kMaxDurationKey = "NginxSLAMaxDuration";

// Held only across the stamp's age test and its rewrite: two cycles of this
// process never run their passes at once (both would rewrite the same site
// files).
std::mutex& GateMutex() {
  static std::mutex m;
  return m;
}

std::string LockPath() { return futils::Root(kLockFile); }

// Rewritten whole, dated by the daemon's clock (the one the age is read on).
void WriteStamp() {
  const std::string path = LockPath();
  futils::CreateDir(path.substr(0, path.rfind('/')));
  futils::DeleteFile(path);
  // A failed write is logged and nothing more: the function returns no result, so its callers
  // carry on.
  if (auto r = futils::FilePutContents(path, futils::TimeStampToString()); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    return;
  }
  const auto now = futils::Now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Subtracting the whole seconds leaves a remainder below one second, as timespec requires: 12.5
  // s becomes 12 and 500000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{secs.count(), nanos.count()}, {secs.count(), nanos.count()}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The age test and the rewrite as one step.
bool TakeGate() {
  std::lock_guard lock(GateMutex());
  const std::int64_t age = futils::FileTimeMin(LockPath());
  const std::int64_t max = sockets::GET_INFO_INT(kMaxDurationKey);
  // Applies only to long cycles: with a saved duration of 8 an age of 6 is refused and 8 passes.
  // With 5 or less saved, only the minimum gap below counts.
  if (max > kLongCycleMinutes && age < max) return false;
  if (age < kMinGapMinutes) return false;
  WriteStamp();
  return true;
}

// An exception ends just the pass that threw it. If it escaped, the remaining passes, the saved
// duration and the closing stamp of CheckSLAs would all be skipped.
template <typename F>
void RunPass(const char* name, F&& pass) {
  try {
    pass();
  } catch (const std::exception& e) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), name, e.what());
  } catch (...) {
    rplog::Error("{} {}: unknown exception", futils::GetCalleRuntime(), name);
  }
}

// The line comes in as a parameter because __LINE__ used in here would name this helper and not
// the place of the failed start.
void ReportFailedStart(const std::string& tag, const futils::Error& error, int line) {
  rplog::Error("{} Starting Reverse-Proxy service failed with error {}", tag, error.text());
  notifs::SquidAdminMysql(notifs::kFailure, "{start} Reverse-Proxy service {failed}", error.text(),
                          tag, line);
}

}  // namespace

void CheckSLAs() {
  const std::string tag = futils::GetCalleRuntime();
  // Tested before the gate, so a stopped service does not use up the stamp and the cycle can run
  // as soon as the service is back.
  if (!futils::ProcessExists(NginxService::GetPID())) {
    SlaSyslog(
        fmt::format("[{}]: Error Reverse-Proxy service did not running, Aborting task...", tag));
    return;
  }
  if (!TakeGate()) return;

  const auto start = futils::Now();
  // The syslog rule is brought up to date before passes that write to that log. The BAD passes
  // precede the OK ones, so a site that an OK pass marks failed is not retried within the same
  // cycle.
  RunPass("BuildSyslog", BuildSyslog);
  RunPass("PatchTables", PatchTables);
  RunPass("CheckFrontendsBAD", [] { CheckFrontendsBADPass(); });
  RunPass("CheckBackendsBAD", [] { CheckBackendsBADPass(); });
  RunPass("CheckFrontendsOK", [] { CheckFrontendsOKPass(); });
  RunPass("CheckBackendsOK", [] { CheckBackendsOKPass(); });

  const double minutes = std::chrono::duration<double>(futils::Now() - start).count() / 60.0;
  SlaSyslog(fmt::format("[{}]: Took {}mn", tag, minutes));
  const std::int64_t rounded = std::llround(minutes);
  // The comparison uses the rounded value, the setting gets the truncated one: 6.7 minutes counts
  // as 7, is above 5 and is saved as 6.
  if (rounded > kLongCycleMinutes || rounded != sockets::GET_INFO_INT(kMaxDurationKey)) {
    sockets::SET_INFO_INT(kMaxDurationKey, static_cast<std::int64_t>(std::trunc(minutes)));
  }
  // Dates the gap from the end of the cycle. After a cycle of 4 minutes the first stamp would
  // already be older than the minimum gap and let the next call in at once.
  WriteStamp();
}

void BuildSyslog() {
  const std::string tag = futils::GetCalleRuntime();
  logsink::FileLogSpec spec;
  spec.File = futils::Root(kLogFile);
  spec.AsyncWriting = true;
  // In rsyslog "& stop" continues the action before it and discards the message, so it has to
  // follow the file action; later rules then don't log these lines again.
  const std::string text = "if  ($programname =='nginx-sla') then {\n" +
                           logsink::BuildLocalFilelog(spec) + "\n\t& stop\n}\n";
  const std::string path = futils::Root(kRsyslogFile);
  futils::CreateDir(path.substr(0, path.rfind('/')));
  // Must be taken before the write, as it is compared with the hash of the new file to tell
  // whether the rule changed.
  const std::string before = futils::MD5File(path);
  if (auto r = futils::FilePutContents(path, text); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  // The file is rewritten on each call, but equal content ends here, which spares the syslog
  // service a restart per cycle.
  if (futils::MD5File(path) == before) return;
  rplog::Info("[{}] Restarting syslog service", tag);
  logsink::RestartInBackground();
}

void Status() {
  const std::string tag = futils::GetCalleRuntime();
  const int pid = NginxService::GetPID();
  if (!futils::ProcessExists(pid)) {
    // A master that died by a signal left its workers on the ports and its
    // status sockets; a master started meanwhile by another caller stays.
    if (!NginxService::PrepareStart()) return;
    if (auto r = NginxService::RunNginx(); !r) {
      ReportFailedStart(tag, r.error(), __LINE__);
      return;
    }
    // Reached only after a successful start; a failed one has sent its own notification above.
    notifs::SquidAdminMysql(notifs::kFailure, "Reverse-Proxy not running! {action}={start}", "",
                            tag, __LINE__);
    return;
  }
  const std::string cmdline = futils::ProcessCommandLine(pid);
  rplog::Debug("{} {}", tag, cmdline);
  const std::string conf = futils::Root("/etc/nginx/nginx.conf");
  const std::string old_pid = futils::Root("/var/run/nginx.pid");
  const std::string socket = futils::Root("/run/nginx/syslog.sock");
  // The service is restarted only if its command line names both the configuration and the PID
  // file. Nginx workers carry no such arguments, so a PID pointing at one ends here without
  // touching the service.
  if (cmdline.find(conf) == std::string::npos) {
    rplog::Debug("{} {} not found, probably a wrong PID or a child process", tag, conf);
    return;
  }
  if (cmdline.find(old_pid) == std::string::npos) {
    rplog::Debug("{} {} not found, probably a wrong PID or a child process", tag, old_pid);
    return;
  }
  if (cmdline.find(socket) != std::string::npos) {
    rplog::Debug("{} {} redirecting to v2 OK", tag, socket);
    return;
  }
  notifs::SquidAdminMysql(notifs::kWarning,
                          "Restarting Reverse-Proxy service for logs structure migration",
                          cmdline + "\nRedirecting to " + socket, tag, __LINE__);
  // The running master holds the ports, so it has to stop before the new one starts.
  NginxService::Stop();
  if (auto r = NginxService::RunNginx(); !r) ReportFailedStart(tag, r.error(), __LINE__);
}

}  // namespace nginxWatchdog
