// The texts of the init script, the systemd unit and the monit rule. Pure
// functions of the definition: the writers in registration.cpp do the I/O.
#include <fmt/format.h>

#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"

namespace zelmarunix {
namespace {

// The service-control program runs in the foreground and returns by itself;
// anything else is put in the background under nohup.
constexpr std::string_view kServiceProgram = "zelmar-phpfpm-service";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

using futils::Join;

// The service program is recognised anywhere in the command, so a full path with arguments matches
// too. For other commands the trailing ampersand lets the script go on without waiting, and nohup
// keeps the daemon alive when the calling session ends.
std::string LaunchLine(std::string_view cmd) {
  if (Contains(cmd, kServiceProgram)) return fmt::format("\t{}", cmd);
  return fmt::format("\t/usr/bin/nohup {} >/dev/null 2>&1 &", cmd);
}

// Cuts at the first blank, or returns the whole command if there is none: "/opt/hc/bin/hcd -c
// /opt/hc/hc.yaml" gives "/opt/hc/bin/hcd".
std::string FirstWord(std::string_view cmd) {
  const auto blank = cmd.find(' ');
  return std::string(blank == std::string_view::npos ? cmd : cmd.substr(0, blank));
}

// The root prefix goes on the directory and the script name is appended unchanged, so callers pass
// a bare name such as "exec.hc.php".
std::string PhpScriptPath(std::string_view script) {
  return futils::Root("/usr/share/zelmar-core/") + std::string(script);
}

// Every text member with its name, for the line-break check.
std::vector<std::pair<std::string_view, const std::string*>> TextMembers(
    const ServiceDefinition& d) {
  // The pointers refer into d, so the list must not outlive the definition. A text member missing
  // from this list escapes the line-break check; Environment is left out because CheckDefinition
  // walks it separately.
  return {{"StartCmd", &d.StartCmd},
          {"PreStartCmd", &d.PreStartCmd},
          {"StopCmd", &d.StopCmd},
          {"RestartCmd", &d.RestartCmd},
          {"ReloadCmd", &d.ReloadCmd},
          {"User", &d.User},
          {"Group", &d.Group},
          {"StatusCmd", &d.StatusCmd},
          {"InstallCmd", &d.InstallCmd},
          {"UninstallCmd", &d.UninstallCmd},
          {"ReconfigureCmd", &d.ReconfigureCmd},
          {"InitPath", &d.InitPath},
          {"PidPath", &d.PidPath},
          {"DaemonCmd", &d.DaemonCmd},
          {"Binary", &d.Binary},
          {"SyslogConf", &d.SyslogConf},
          {"AppName", &d.AppName},
          {"Description", &d.Description},
          {"ProcessPattern", &d.ProcessPattern},
          {"EnableKey", &d.EnableKey},
          {"PhpScript", &d.PhpScript},
          {"MonitCheckType", &d.MonitCheckType},
          {"MonitHost", &d.MonitHost}};
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Takes what follows the last slash, or the whole text without one: "/etc/init.d/nginx" gives
// "nginx". A trailing slash gives an empty name, which CheckDefinition refuses.
std::string ServiceName(std::string_view init_path) {
  const auto slash = init_path.rfind('/');
  return std::string(slash == std::string_view::npos ? init_path : init_path.substr(slash + 1));
}

// Stops at the first problem and names the member, not its content. The text builders below insert
// the values without checking them, so a definition has to pass here first.
futils::Result<> CheckDefinition(const ServiceDefinition& def) {
  // Every member lands in a line of a script, a unit or a rule: a line break
  // would start a line of its own.
  for (const auto& [name, value] : TextMembers(def)) {
    if (HasLineBreak(*value)) return futils::Fail(fmt::format("{} holds a line break", name));
  }
  for (const std::string& entry : def.Environment) {
    if (HasLineBreak(entry)) return futils::Fail("Environment holds a line break");
  }
  // The name stands in command lines, echo lines and file names.
  const std::string name = ServiceName(def.InitPath);
  // ShellQuote leaves a plain word unchanged, so any difference means the name would need quoting.
  // The two dot names pass that comparison and have to be refused by name.
  if (name.empty() || name == "." || name == ".." || futils::ShellQuote(name) != name) {
    return futils::Fail(
        fmt::format("service name {} is not a plain word", futils::ShellQuote(name)));
  }
  return {};
}

// Collects the script line by line and joins it at the end. The start branch sets up the
// environment and limits before it launches anything, because a child process inherits them from
// the shell.
std::string InitScriptText(const ServiceDefinition& d, std::string_view php) {
  const std::string name = ServiceName(d.InitPath);
  std::vector<std::string> l = {
      "#!/bin/sh",
      "### BEGIN INIT INFO",
      fmt::format("# Provides:         {}", name),
      "# Required-Start:    $local_fs $syslog",
      "# Required-Stop:     $local_fs $syslog",
      "# Should-Start:",
      "# Should-Stop:",
      "# Default-Start:     3 4 5",
      "# Default-Stop:      0 1 6",
      fmt::format("# Short-Description: {}", name),
      "# chkconfig: - 80 75",
      fmt::format("# description: {}", name),
      "# Modified by: Zelmar",
      "### END INIT INFO",
      "case \"$1\" in",
      " start)",
  };
  if (d.MallocArenaMax > 0) {
    l.push_back(fmt::format("\texport MALLOC_ARENA_MAX={} || true", d.MallocArenaMax));
  }
  for (const std::string& entry : d.Environment) {
    // The name to export ends at the first equals sign, so "GODEBUG=madvdontneed=1" exports
    // GODEBUG. Without an equals sign find returns npos and substr keeps the whole entry.
    l.push_back(fmt::format("\t{}", entry));
    l.push_back(fmt::format("\texport {} || true", entry.substr(0, entry.find('='))));
  }
  if (d.UnlimitedStack) l.push_back("\tulimit -s unlimited");
  l.push_back(fmt::format(" echo \"Starting service {}\"", name));
  // Here and below, a command of three characters or fewer counts as not set.
  if (d.PreStartCmd.size() > 3) l.push_back(fmt::format("\t{}", d.PreStartCmd));
  if (d.PhpScript.size() > 3) {
    l.push_back(fmt::format("\t{} {}", php, PhpScriptPath(d.PhpScript)));
  }
  // In this branch the service program's line carries no indent, while the restart branch gets a
  // tab from LaunchLine. The shell does not care, but the expected text in the tests does.
  if (Contains(d.StartCmd, kServiceProgram)) {
    l.push_back(d.StartCmd);
  } else {
    l.push_back(LaunchLine(d.StartCmd));
  }
  l.insert(l.end(), {"    ;;", "", "  stop)", fmt::format(" echo \"Stopping service {}\"", name),
                     fmt::format("    {}", d.StopCmd), "    ;;", "", " restart)",
                     fmt::format("\techo \"Restarting service {}\"", name)});
  // A restart command of its own replaces the whole sequence. Otherwise the script stops and then
  // starts the service; the stop runs in the foreground, so the start waits until it has returned.
  if (d.RestartCmd.size() > 3) {
    l.push_back(LaunchLine(d.RestartCmd));
  } else {
    // Only the program is wanted here, not its arguments, hence the first word of StartCmd.
    const std::string chmod =
        fmt::format("\t/usr/bin/chmod 0755 {} || true", FirstWord(d.StartCmd));
    l.push_back(fmt::format("\techo \"Stopping service {}\"", name));
    l.push_back(chmod);
    l.push_back(fmt::format("\t{}", d.StopCmd));
    l.push_back(fmt::format("\techo \"Starting service {}\"", name));
    l.push_back(chmod);
    l.push_back(LaunchLine(d.StartCmd));
  }
  l.insert(l.end(), {"\t;;", ""});

  // Seeded with the branches that are always written; the helper below adds the optional ones, so
  // the usage line lists just what the script handles.
  std::vector<std::string> actions = {"stop", "start", "restart"};
  auto branch = [&](std::string_view action, const std::string& cmd) {
    if (cmd.size() <= 3) return;
    l.push_back(fmt::format(" {})", action));
    l.push_back(fmt::format("    {}", cmd));
    l.push_back("    ;;");
    actions.emplace_back(action);
  };
  branch("status", d.StatusCmd);
  // Written even when there is no status branch, so a script without one has two blank lines in a
  // row here.
  l.push_back("");
  branch("reconfigure", d.ReconfigureCmd);
  branch("reload", d.ReloadCmd);
  // In the format text a doubled brace stands for a literal one, so the triple braces print the
  // joined list inside a single pair. Join adds no break after the last line, which is why "exit
  // 0" brings its own.
  l.insert(l.end(), {"", "  *)",
                     fmt::format("    echo \"Usage: $0 {{{}}} (+ '--verbose' for more infos)\"",
                                 Join(actions, "|")),
                     "    exit 1", "    ;;", "esac", "exit 0\n"});
  return Join(l, "\n");
}

// Emits settings in a fixed order, which matters where systemd lets a later line override an
// earlier one. The text ends without a line break.
std::string SystemdUnitText(const ServiceDefinition& d, std::string_view php,
                            const std::vector<std::string>& local_ips) {
  std::vector<std::string> l = {"[Unit]", fmt::format("\tDescription={}", ServiceName(d.InitPath)),
                                "\tAfter=network.target", "[Service]"};
  // A launcher that writes the pid file and exits is a forking service:
  // as a simple unit systemd would stop the daemon together with it.
  if (d.PidPath.size() > 3) {
    l.push_back("\tType = forking");
  } else if (Contains(d.StartCmd, kServiceProgram)) {
    l.push_back("\tType = simple");
  }
  if (d.KillModeProcess) l.push_back("\tKillMode=process");
  // A single character does not count as a user or group name, so the line is left out and
  // systemd's default applies.
  if (d.User.size() > 1) l.push_back(fmt::format("\tUser={}", d.User));
  if (d.Group.size() > 1) l.push_back(fmt::format("\tGroup={}", d.Group));
  if (d.OutputToNull) {
    l.insert(l.end(), {"\tStandardOutput = null", "\tStandardError = null"});
  } else {
    l.insert(l.end(), {"\tStandardOutput=journal", "\tStandardError=journal"});
  }
  if (d.UnlimitedStack) l.push_back("\tLimitSTACK=infinity");
  if (d.CPUWeight > 0) l.push_back(fmt::format("\tCPUWeight={}", d.CPUWeight));
  if (d.CPUQuota > 0) l.push_back(fmt::format("\tCPUQuota={}%", d.CPUQuota));
  if (d.NetCapabilities) {
    l.insert(l.end(),
             {"\tAmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN",
              "\tCapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN", "\tNoNewPrivileges=true"});
  }
  if (d.PrivateDevices) l.push_back("\tPrivateDevices=true");
  // systemd merges repeated bounding sets, so with NetCapabilities also set the service keeps the
  // capabilities of both lines.
  if (d.SetIDCapabilities) {
    l.push_back("\tCapabilityBoundingSet=CAP_SETGID CAP_SETUID CAP_SYS_RESOURCE");
  }
  if (d.RestrictAF) l.push_back("\tCapabilityBoundingSet=AF_INET AF_INET6 AF_UNIX");
  if (d.PrivateTmp) l.push_back("\tPrivateTmp=true");
  if (d.MaxOpenFiles) l.push_back("\tLimitNOFILE=2147483584");
  if (d.MallocArenaMax > 0) {
    l.push_back(fmt::format("\tEnvironment=\"MALLOC_ARENA_MAX={}\"", d.MallocArenaMax));
  }
  // Loopback, the private IPv4 ranges and the host's own addresses are to be reached without a
  // proxy. The caller's addresses follow the fixed ones.
  std::vector<std::string> no_proxy = {"127.0.0.1", "localhost", "192.168.0.0/16", "10.0.0.0/8",
                                       "172.16.0.0/12"};
  no_proxy.insert(no_proxy.end(), local_ips.begin(), local_ips.end());
  l.push_back(fmt::format("\tEnvironment=\"NO_PROXY={}\"", Join(no_proxy, ",")));
  for (const std::string& entry : d.Environment) {
    l.push_back(fmt::format("\tEnvironment=\"{}\"", entry));
  }
  // RestartOnFailure wins when both flags are set. A daemon that dies at once is started at about
  // 0, 10 and 20 seconds; the next try falls within the 60-second window, exceeds the burst of 3
  // and is refused.
  if (d.RestartOnFailure) {
    l.insert(l.end(), {"\tRestart=on-failure", "\tRestartSec=10", "\tStartLimitInterval=60s",
                       "\tStartLimitBurst=3"});
  } else if (d.RestartAlways) {
    l.insert(l.end(), {"\tRestart=always", "\tRestartSec=10"});
  } else {
    l.push_back("\tRestart=no");
  }
  // Uses the same length test as the forking type above, so the two lines appear together or not
  // at all. Keep both tests alike.
  if (d.PidPath.size() > 3) l.push_back(fmt::format("\tPIDFile={}", futils::Root(d.PidPath)));
  if (d.PhpScript.size() > 3) {
    l.push_back(fmt::format("ExecStartPre={} {}", php, PhpScriptPath(d.PhpScript)));
  }
  if (d.TimeoutStopSec > 1) l.push_back(fmt::format("\tTimeoutStopSec={}s", d.TimeoutStopSec));
  // In the unit a PhpScript takes the place of PreStartCmd, whereas the init script runs both.
  if (d.PhpScript.size() < 3 && d.PreStartCmd.size() > 3) {
    l.push_back(fmt::format("\tExecStartPre={}", d.PreStartCmd));
  }
  l.push_back(fmt::format("\tExecStart={}", d.StartCmd));
  // systemd's stop carries an extra flag that the init script does not add. It is appended only if
  // the command lacks it, so it never appears twice.
  std::string stop = d.StopCmd;
  if (!Contains(stop, "-systemd")) stop += " -systemd";
  l.push_back(fmt::format("\tExecStop={}", stop));
  // Comes after the MaxOpenFiles line on purpose to keep the last word: systemd uses the later
  // value when both are present.
  if (d.LimitNoFile > 0) l.push_back(fmt::format("\tLimitNOFILE={}", d.LimitNoFile));
  l.insert(l.end(), {"[Install]", "\tWantedBy=default.target"});
  return Join(l, "\n");
}

std::string MonitRuleText(const ServiceDefinition& d) {
  std::vector<std::string> l = {
      fmt::format("check process {} with pidfile {}", d.AppName, futils::Root(d.PidPath)),
      fmt::format("\tstart program = \"{}\"", d.StartCmd),
      fmt::format("\tstop program = \"{}\"", d.StopCmd)};
  // Host, port and protocol extend one single line, separated by tabs. A host of four characters
  // or fewer gives no test.
  if (d.MonitHost.size() > 4) {
    std::string test = fmt::format("\tif failed host {}", d.MonitHost);
    if (d.MonitPort > 0) test += fmt::format("\tport {} IPV4", d.MonitPort);
    if (d.MonitCheckType == "dns") test += "\ttype udp protocol dns then restart";
    l.push_back(std::move(test));
  }
  // The empty last element makes Join end the rule with a line break.
  l.insert(l.end(), {"\tif 5 restarts within 5 cycles then timeout", ""});
  return Join(l, "\n");
}

}  // namespace zelmarunix
