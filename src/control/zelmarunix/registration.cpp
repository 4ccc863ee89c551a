// The writers and the init-tool calls: enabling, uninstalling and removing
// services by their init scripts.
#include <fmt/format.h>
#include <re2/re2.h>

#include "control/zelmarunix/zelmarunix.h"
#include "core/GlobalsValues/GlobalsValues.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace zelmarunix {
namespace {

using futils::ShellQuote;

// A fixed program path, or the stub of the same name the tests put first.
std::string Program(std::string_view path) { return futils::ResolveProgram(path); }

// The paths are quoted because the line goes through a shell, and they carry the root prefix so
// that a test root gets its own monit files.
std::string MonitOptions() {
  return fmt::format("-c {} -p {} -s {}", ShellQuote(futils::Root("/etc/monit/monitrc")),
                     ShellQuote(futils::Root("/run/monit/monit.pid")),
                     ShellQuote(futils::Root("/run/monit/monit.state")));
}

std::string MonitReloadLine(std::string_view monit) {
  return fmt::format("{} {} reload", ShellQuote(monit), MonitOptions());
}

void monitReload() {
  const futils::ExecResult r = ServiceExecuteShell(MonitReloadLine(futils::FindProgram("monit")));
  if (r.ok()) return;
  // A monitrc that became a directory keeps monit from starting at all.
  const std::string monitrc = futils::Root("/etc/monit/monitrc");
  // The message is looked for in both the error text and the output, as either may hold it.
  const std::string said = r.error->text() + " " + r.output;
  // The quoted full path is part of the match, so a complaint about another file, or any other
  // failure, leaves monitrc alone.
  if (said.find(fmt::format("'{}' is not a file", monitrc)) != std::string::npos) {
    (void)futils::RmRF(monitrc);
  }
}

void Refuse(const ServiceDefinition& def, const futils::Error& why) {
  rplog::Error("{} {}: refused: {}", futils::GetCalleRuntime(), def.InitPath, why.text());
}

// Runs the line; its result is not needed.
void Run(const std::string& command) { (void)ExecuteShell(command); }
void RunService(const std::string& command) { (void)ServiceExecuteShell(command); }

// These names do not stand for a service: empty leaves nothing to act on, and the other two mean
// directories. The removal functions test this before they put the name in a command or delete a
// file.
bool ValidName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

// Can be called again at any time: the script is rewritten on each call, but the init tools run
// only when its checksum changed. The check comes first, so a refused definition sets no flag and
// writes no file.
void EnableService(ServiceDefinition def) {
  if (auto ok = CheckDefinition(def); !ok) return Refuse(def, ok.error());
  // A key of three characters or fewer counts as none.
  if (def.EnableKey.size() > 3) sockets::SET_INFO_INT(def.EnableKey, 1);

  const std::string script = futils::Root(def.InitPath);
  const std::string name = ServiceName(def.InitPath);
  // Has to be taken before the write below; afterwards the old content is gone and no change could
  // be seen.
  const std::string before = FileMD5(script);
  if (futils::FilePutContents(script, InitScriptText(def, LocatePHP5bin()))) {
    Chmod(script, 0755);
  }
  const std::string after = FileMD5(script);

  EnableMonit(def);

  // A first install counts as a change too. The two tools belong to different families of
  // distributions, so each is tried by itself and runs only where it exists.
  if (before != after) {
    if (const std::string rc = Program("/usr/sbin/update-rc.d"); FileExists(rc)) {
      Run(fmt::format("{} -f {} defaults >/dev/null 2>&1", ShellQuote(rc), ShellQuote(name)));
    }
    if (const std::string chk = Program("/sbin/chkconfig"); FileExists(chk)) {
      Run(fmt::format("{} --add {} >/dev/null 2>&1", ShellQuote(chk), ShellQuote(name)));
      // The service has to be added before its runlevels can be set; 345 means runlevels 3, 4 and
      // 5.
      Run(fmt::format("{} --level 345 {} on >/dev/null 2>&1", ShellQuote(chk), ShellQuote(name)));
    }
  }

  // The definition is moved away here, so nothing after this call may read it.
  EnableSystemdService(std::move(def));
}

// Checks the definition again because it can be called without EnableService. A host without the
// systemd directory or without systemctl is left as it is, with no error.
void EnableSystemdService(ServiceDefinition def) {
  if (auto ok = CheckDefinition(def); !ok) return Refuse(def, ok.error());
  if (!DirectoryExists(futils::Root("/etc/systemd/system"))) return;
  const std::string systemctl = FindProgram("systemctl");
  if (systemctl.empty()) return;

  const std::string name = ServiceName(def.InitPath);
  const std::string unit = futils::Root(fmt::format("/etc/systemd/system/{}.service", name));
  const std::string before = FileMD5(unit);
  (void)futils::FilePutContents(unit, SystemdUnitText(def, LocatePHP5bin(), allLocalIPs()));
  const std::string after = FileMD5(unit);
  Chmod(unit, 0644);

  const std::string link =
      futils::Root(fmt::format("/etc/systemd/system/default.target.wants/{}.service", name));
  // The link tells that the unit was enabled before. Then at most a daemon-reload is due: at once
  // if the unit's text changed, otherwise only if systemd asks for it. Without the link the unit
  // is enabled first and systemd reloaded after.
  if (FileExists(link)) {
    if (before == after) {
      if (!isDaemonMustReload(name)) return;
    } else {
      rplog::Debug("EnableSystemdService(575): [{} daemon-reload", systemctl);
    }
    const futils::ExecResult r = GlobalsValues::RunDaemonReload();
    if (!r.ok()) {
      rplog::Error("{}: {} [{}]", r.error->text(), futils::GetCalleRuntime(), r.output);
    }
    return;
  }
  // The name is a plain word (CheckDefinition), so the split at blanks of
  // ExecCommand keeps it whole.
  const futils::ExecResult enable =
      futils::ExecCommand(fmt::format("{} enable {}", systemctl, name));
  // This answer is not logged as an error, although the command failed.
  if (!enable.ok() && enable.output.find("no runlevel symlinks to modify") == std::string::npos) {
    rplog::Error("{} [{} enable {}] [{}]", futils::GetCalleRuntime(), systemctl, name,
                 enable.output);
  }
  (void)futils::ExecCommand(fmt::format("{} daemon-reload", systemctl));
}

void EnableMonit(ServiceDefinition def) {
  if (auto ok = CheckDefinition(def); !ok) return Refuse(def, ok.error());
  // A name or pid path of one or two characters counts as not set, and no rule is written.
  if (def.NoMonit || def.AppName.size() <= 2 || def.PidPath.size() <= 2) return;
  const std::string rule = futils::Root(fmt::format("/etc/monit/conf.d/{}.monitrc", def.AppName));
  const std::string before = FileMD5(rule);
  (void)futils::FilePutContents(rule, MonitRuleText(def));
  // Comparing checksums keeps a repeated enable from disturbing monit when the rule is the same.
  if (FileMD5(rule) != before) monitReload();
}

void ServiceUninstall(ServiceDefinition def) {
  // With so short a path nothing at all is done; even the enable flag keeps its value.
  if (def.InitPath.size() <= 2) return;
  // Comes first because the service is stopped through its init script, which this call then
  // deletes.
  RemoveServiceINIT(def.InitPath);

  const std::string name = ServiceName(def.InitPath);
  if (ValidName(name)) {
    const std::string unit = futils::Root(fmt::format("/etc/systemd/system/{}.service", name));
    if (FileExists(unit)) futils::DeleteFile(unit);
  }
  if (def.EnableKey.size() > 3) sockets::SET_INFO_INT(def.EnableKey, 0);

  if (!def.SyslogConf.empty()) {
    const std::string conf = futils::Root(def.SyslogConf);
    // rsyslog is restarted only after a file was really deleted, so that it drops the rules it had
    // loaded from there.
    if (FileExists(conf)) {
      futils::DeleteFile(conf);
      Run(fmt::format("{} restart", ShellQuote(futils::Root("/etc/init.d/rsyslog"))));
    }
  }
  if (def.AppName.size() > 3) {
    const std::string rule = futils::Root(fmt::format("/etc/monit/conf.d/{}.monitrc", def.AppName));
    if (FileExists(rule)) {
      futils::DeleteFile(rule);
      // monit keeps its rules in memory, so it must reload to stop watching the service.
      Run(MonitReloadLine(FindProgram("monit")));
    }
  }
}

// Order matters: stop while the script exists, unregister, then delete the script. Missing tools
// are skipped one by one, and without a script the unregistering still runs, unlike in
// RemoveService.
void RemoveServiceINIT(std::string_view init_path) {
  const std::string name = ServiceName(init_path);
  if (!ValidName(name)) return;
  const std::string script = futils::Root(init_path);
  if (FileExists(script)) RunService(fmt::format("{} stop", ShellQuote(script)));

  const std::string q = ShellQuote(name);
  if (const std::string sysv = Program("/lib/systemd/systemd-sysv-install"); FileExists(sysv)) {
    // Another disable of the same service may still be running.
    const std::string busy = "systemd-sysv-install disable " + RE2::QuoteMeta(name);
    // Zero means no such process was found. The name is escaped in the pattern, so a dot in it
    // matches only a dot.
    if (PIDOFPattern(busy) == 0) RunService(fmt::format("{} disable {}", ShellQuote(sysv), q));
  }
  if (const std::string rc = Program("/usr/sbin/update-rc.d"); FileExists(rc)) {
    // Without -f the tool would refuse to remove the links while the script is still in place.
    RunService(fmt::format("{} -f {} remove", ShellQuote(rc), q));
  }
  if (const std::string chk = Program("/usr/sbin/chkconfig"); FileExists(chk)) {
    RunService(fmt::format("{} --del {}", ShellQuote(chk), q));
  }
  if (FileExists(script)) futils::DeleteFile(script);
}

void RemoveService(std::string_view init_path) {
  if (init_path.empty() || !ValidName(ServiceName(init_path))) return;
  const std::string script = futils::Root(init_path);
  if (!FileExists(script)) return;
  Run(fmt::format("{} stop", ShellQuote(script)));
  // The script is looked up again there; if stopping the service removed it, no tool is run.
  RemoveServiceWithoutStop(init_path);
}

void RemoveServiceWithoutStop(std::string_view init_path) {
  const std::string name = ServiceName(init_path);
  if (init_path.empty() || !ValidName(name)) return;
  const std::string script = futils::Root(init_path);
  // The script stands for the whole registration: when it is missing, no tool is called.
  if (!FileExists(script)) return;
  const std::string q = ShellQuote(name);
  if (const std::string sc = Program("/usr/bin/systemctl"); FileExists(sc)) {
    Run(fmt::format("{} disable {}", ShellQuote(sc), q));
  }
  if (const std::string rc = Program("/usr/sbin/update-rc.d"); FileExists(rc)) {
    Run(fmt::format("{} -f {} remove", ShellQuote(rc), q));
  }
  if (const std::string chk = Program("/sbin/chkconfig"); FileExists(chk)) {
    Run(fmt::format("{} --del {}", ShellQuote(chk), q));
  }
  // Deleted last, so a removal cut short before this point can be repeated and does not return
  // early.
  futils::DeleteFile(script);
}

}  // namespace zelmarunix
