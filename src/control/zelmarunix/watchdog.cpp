// The watchdog side of the status builder: install, uninstall, start and
// restart a service, the HTTP probe, and the syslog lines that report it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/zelmarunix/notifications.h"
#include "control/zelmarunix/status.h"
#include "control/zelmarunix/statusimpl.h"
#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/syslog.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "storage/httpclient/client.h"

namespace zelmarunix {
namespace {

// Gives severity 0 during production time and 2 outside it, so the same outage is reported at a
// different level depending on the hour.
int SeverityByTime() { return futils::IsProductionTime() ? 0 : 2; }

// Runs a watchdog command; its failure is only logged.
void Run(std::string_view command) {
  if (auto r = ExecuteShell(command); !r) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

bool SyslogReachable() {
  const std::string path = futils::Root("/dev/log");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills the whole field is refused too, so that the zeroed address keeps a
  // terminating null after the copy.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends nothing; it only succeeds if a socket is bound at the path
  // and may be written to.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Brings the installation in line with the setting, with the init script's presence as the sign
// that a service is installed. Disabled with a script means uninstall, enabled without one means
// install, and other combinations change nothing.
void CheckInstalled(StatusIniSpec svc) {
  if (!svc.Watchdog) return;
  const std::int64_t enabled = statusimpl::EnableValue(svc);
  if (svc.InitPath.size() < 3) return;
  const bool script = FileExists(futils::Root(svc.InitPath));
  if (enabled == 0) {
    // Removal needs UninstallAllowed as well as the disabled setting, so a service without that
    // flag keeps its script.
    if (svc.UninstallCmd.size() >= 3 && svc.UninstallAllowed && script) {
      const std::string text =
          fmt::format("{{{}}}: Installed but not enabled {{action}}=[{{uninstall}}]", svc.AppName);
      squidAdminMysql(1, text, text, "", 84);
      Run(svc.UninstallCmd);
    }
    return;
  }
  if (enabled != 1 || script || svc.InstallCmd.size() < 3) return;
  // Doubled braces come out as single ones: APP_NGINX gives "{APP_NGINX}: Not installed,
  // {action}=[{install}]".
  const std::string action =
      fmt::format("{{{}}}: Not installed, {{action}}=[{{install}}]", svc.AppName);
  // Does not go through Run, because a failed installation has to be reported with the command's
  // error text and not just logged.
  if (auto r = ExecuteShell(svc.InstallCmd); !r) {
    squidAdminMysql(0, fmt::format("Error during installation {}", svc.AppName),
                    fmt::format("{}\n{}\n{}", r.error().text(), action, svc.InstallCmd), "", 98);
    return;
  }
  squidAdminMysql(0, action, svc.InstallCmd, "", 52);
}

// Expects the caller to have found the service not running; it does not test that itself. It takes
// its own copy of the spec because the report is extended before it is sent.
void WatchdogMode(StatusIniSpec svc) {
  if (!svc.Watchdog) return;
  const std::int64_t enabled = statusimpl::EnableValue(svc);
  if (enabled == 0 || svc.ServiceCmd.size() < 3) return;
  StatusSyslog(fmt::format("Not running! {}={}", svc.EnableKey, enabled), false, svc);
  std::string last_stop;
  if (svc.StopTimeFile.size() > 5) {
    const std::int64_t t = StrToInt64(futils::FileGetContents(futils::Root(svc.StopTimeFile)));
    last_stop = fmt::format("\nLast stopped time: {}", futils::TimeStampToDateStr(t));
  }
  svc.Report = fmt::format("{}\nRunning Process: [{}]{}", svc.Report, svc.ServiceCmd, last_stop);
  if (svc.SyslogTag.size() > 1) {
    syslogSpec(fmt::format("Watchdog: Service {} is not running : Start the service [{}]",
                           svc.AppName, svc.ServiceCmd),
               svc.SyslogTag);
  }
  // The notification is held back until lastLiveInMin() exceeds 3, but the start below happens
  // either way.
  if (lastLiveInMin() > 3 && !svc.NoNotify) {
    squidAdminMysql(SeverityByTime(),
                    fmt::format("{{{}}}: Not running, {{action}}=[{{start_service}}]", svc.AppName),
                    svc.Report, "", 81);
  }
  const std::string systemctl = futils::FindProgram("systemctl");
  const std::string name = ServiceName(svc.InitPath);
  std::string command = svc.ServiceCmd;
  // With a unit file present the start goes through systemctl, so that systemd tracks the daemon
  // as its own service. Otherwise ServiceCmd is run directly.
  if (!systemctl.empty() &&
      FileExists(futils::Root(fmt::format("/etc/systemd/system/{}.service", name)))) {
    command = fmt::format("{} start {}", futils::ShellQuote(systemctl),
                          futils::ShellQuote(name + ".service"));
  }
  StatusSyslog(command, false, svc);
  Run(command);
}

// Success also means that no check applied: the address and both restart commands must be set for
// a probe to be made. The response status is not looked at here; only a failed request or a failed
// read of the answer counts as an error.
futils::Result<> CheckHTTP(const StatusIniSpec& svc) {
  if (!svc.Watchdog || svc.HTTPCheckAddr.empty() || svc.ServiceCmd.empty() ||
      svc.PreRestartCmd.empty()) {
    return {};
  }
  httpclient::ProxySettings s;
  s.BindInterface = "127.0.0.1";
  s.TimeOut = 3;
  s.ExactTimeOut = true;
  s.NoRedirect = true;
  auto client = httpclient::InitClient(s);
  if (!client) return client.error();
  auto request = httpclient::NewRequest("GET", fmt::format("http://{}/", svc.HTTPCheckAddr));
  if (!request) return request.error();
  auto response = client->Do(*request);
  if (!response) return response.error();
  if (response->read_error) return *response->read_error;
  return {};
}

// Puts both restart commands into a temporary script that deletes itself as its last step. The
// script sets its own PATH, so it does not depend on the caller's, and ServiceCmd runs whatever
// PreRestartCmd returned.
void RestartService(const StatusIniSpec& svc) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::TempFileName();
  const std::string script = fmt::format(
      "#!/bin/sh\nPATH=\"/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin\"\n{}\n{}\n"
      "rm -f {}",
      svc.PreRestartCmd, svc.ServiceCmd, futils::ShellQuote(path));
  // Created here, executable by its owner only, never through a link or
  // over a file someone placed at the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    rplog::Error("{} {}: {}", tag, path, std::strerror(errno));
    return;
  }
  std::string_view rest = script;
  // write may take only part of the text or be interrupted by a signal, so the loop continues with
  // what is left. On a real error the half-written script is deleted and never run.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rplog::Error("{} {}: {}", tag, path, std::strerror(errno));
      ::close(fd);
      futils::DeleteFile(path);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (svc.SyslogTag.size() > 1) {
    syslogSpec(fmt::format("Watchdog: Restart the service with [{}]", svc.ServiceCmd),
               svc.SyslogTag);
  }
  // The descriptor has to be closed by now, since Linux refuses to execute a file that is still
  // open for writing.
  Run(futils::ShellQuote(path));
}

// For APP_NGINX and a failure the line reads "'APP_NGINX' Watchdog: text [FAILED]", logged under
// the name monit.
void StatusSyslog(std::string_view text, bool success, const StatusIniSpec& svc) {
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kInfo, "monit",
                     fmt::format("'{}' {}: {} [{}]", svc.AppName, "Watchdog", text,
                                 success ? "SUCCESS" : "FAILED"));
}

void syslogSpec(std::string_view text, std::string_view tag) {
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kInfo, tag, text);
}

// The text goes to the debug log in every case; false means the syslog socket could not be reached
// and nothing was sent there.
bool tosyslogGen(std::string_view text, std::string_view tag) {
  rplog::Debug("{}", text);
  if (!SyslogReachable()) return false;
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kNotice, tag, text);
  return true;
}

}  // namespace zelmarunix
