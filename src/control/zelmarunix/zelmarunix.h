// Ties a long-running service into the appliance's service management: from
// one ServiceDefinition it writes the LSB init script, the systemd unit and
// the monit rule, registers the script with the init tools the host has, and
// removes all of it again. The nginx service wrapper and the health-check
// manager call it; the status builder shares its small helpers.
//
// Paths in a definition and the init-script paths given to the removal
// functions are the appliance's own ("/etc/init.d/nginx"): this package adds
// the root prefix (futils::Root) where it touches the file system. The
// helpers at the end take paths exactly as given.
//
// Commands run through the package's own shell helpers ("/usr/bin/bash -c",
// no time limit, the daemon's own environment, no command-log line). No
// operation reports failure to its caller; none keeps state or takes a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/exec.h"
#include "core/futils/result.h"

namespace zelmarunix {

// One managed service, built by its owner and passed by value. An absent
// text is empty; flags are false and numbers 0 unless set. A text "counts"
// in most places only when longer than a threshold given at each use.
struct ServiceDefinition {
  std::string StartCmd;
  std::string PreStartCmd;
  std::string StopCmd;
  std::string RestartCmd;
  std::int64_t TimeoutStopSec = 0;
  std::string ReloadCmd;
  bool RestartOnFailure = false;
  bool RestartAlways = false;
  bool KillModeProcess = false;
  std::string User;
  std::string Group;
  std::string StatusCmd;
  std::string InstallCmd;    // carried for the owner
  std::string UninstallCmd;  // read by the status record
  std::string ReconfigureCmd;
  std::string InitPath;  // its base name is the service name
  std::string PidPath;
  std::string DaemonCmd;  // carried for the owner
  std::string Binary;     // carried for the owner
  std::string SyslogConf;
  std::string AppName;  // APP_...: names the monit rule and the status section
  std::int64_t CPUQuota = 0;
  std::int64_t CPUWeight = 0;
  bool NoMonit = false;
  std::string Description;  // carried for the owner
  std::string ProcessPattern;
  bool NetCapabilities = false;
  bool PrivateDevices = false;
  bool OutputToNull = false;
  bool RestrictAF = false;
  bool PrivateTmp = false;
  std::int64_t MallocArenaMax = 0;
  bool MaxOpenFiles = false;
  std::vector<std::string> Environment;  // NAME=value entries
  bool SetIDCapabilities = false;
  std::string EnableKey;
  std::int64_t LimitNoFile = 0;
  bool UnlimitedStack = false;
  std::string PhpScript;  // relative to /usr/share/zelmar-core
  std::string MonitCheckType;
  std::string MonitHost;
  std::int64_t MonitPort = 0;
};

// --- registration -----------------------------------------------------------

// Sets the enable flag, writes the init script (0755), the monit rule and
// the systemd unit, and registers the script with update-rc.d and chkconfig
// when the script is new or changed. A definition holding a line break, or
// whose service name is not a plain word, is refused with an error line.
void EnableService(ServiceDefinition def);
// Writes "/etc/systemd/system/<name>.service" and enables it, when the host
// has systemd; reloads systemd only when the unit changed or it asks to.
void EnableSystemdService(ServiceDefinition def);
// Writes "/etc/monit/conf.d/<AppName>.monitrc" unless NoMonit; reloads monit
// when the rule changed.
void EnableMonit(ServiceDefinition def);
// Removes script, unit, enable flag, rsyslog file and monit rule.
void ServiceUninstall(ServiceDefinition def);

// Stops the script, unregisters it from every init tool present, deletes it.
void RemoveServiceINIT(std::string_view init_path);
// Stops the script, then RemoveServiceWithoutStop.
void RemoveService(std::string_view init_path);
// Unregisters and deletes the script without stopping it.
void RemoveServiceWithoutStop(std::string_view init_path);

// --- generated text (no I/O) ---------------------------------------------------

// The base name of InitPath: ServiceName("/etc/init.d/nginx") == "nginx".
std::string ServiceName(std::string_view init_path);

// Refuses what cannot be written safely: "<member> holds a line break", and
// "service name <name> is not a plain word" for a name that a shell would
// need quoted (only [A-Za-z0-9_@%+=:,./-] pass) or that is empty, "." or "..".
[[nodiscard]] futils::Result<> CheckDefinition(const ServiceDefinition& def);

// The init script, ending with "exit 0\n". `php` is the interpreter's path.
std::string InitScriptText(const ServiceDefinition& def, std::string_view php);
// The systemd unit, without a final newline. `local_ips` are added to
// NO_PROXY.
std::string SystemdUnitText(const ServiceDefinition& def, std::string_view php,
                            const std::vector<std::string>& local_ips);
// The monit rule, ending with a newline.
std::string MonitRuleText(const ServiceDefinition& def);

// --- helpers shared with the status builder ------------------------------------

// True unless the file system reports that the path does not exist.
bool FileExists(std::string_view path);
bool fileExists(std::string_view path);
// True when the path can be queried and is a directory.
bool DirectoryExists(std::string_view path);
// Creates the directory with its parents (0755) when it does not exist.
void CreateDir(std::string_view path);
// Changes the mode only when the path exists.
void Chmod(std::string_view path, mode_t mode);
// The first existing "<dir>/<name>" of /bin, /sbin, /usr/bin, /usr/sbin,
// /usr/local/bin, /usr/local/sbin, /usr/kerberos/bin, /usr/libexec; a
// program of that name in REVERSE_PROXY_PROGRAM_DIRS comes first. Empty
// when none; nothing is remembered between calls.
std::string FindProgram(std::string_view name);
// The first existing of /usr/bin/php, php7.4 ... php7.0; empty when none.
std::string LocatePHP5bin();
// 32 lower-case hex digits; empty when the file is missing or unreadable.
std::string FileMD5(std::string_view path);
std::string Md5(std::string_view text);
// Runs "/usr/bin/bash -c <command>" without a time limit in the daemon's
// own environment, output of standard output and error together. The error
// is "<run error> [<output>]".
[[nodiscard]] futils::Result<> ExecuteShell(std::string_view command);
// The same run; gives back the run's error and the output.
futils::ExecResult ServiceExecuteShell(std::string_view command);
// The pid of the first process whose command line (its name when that is
// empty) matches the RE2 pattern; 0 when none.
int PIDOFPattern(std::string_view pattern);
// Every address of every interface but loopback and unspecified ones; IPv6
// only when the setting EnableipV6 is not 0.
std::vector<std::string> allLocalIPs();
// False for four dotted groups of 1 to 3 digits; otherwise true for an IP
// address that is neither IPv4 nor IPv4-mapped: isIPv6("fe80::1") is true,
// isIPv6("::ffff:1.2.3.4") false.
bool isIPv6(std::string_view text);
// "systemctl status <name>" (fixed child environment, 10 seconds); the text
// it wrote.
std::string RunDaemonStatus(std::string_view service);
// The status text asks for "systemctl daemon-reload".
bool isDaemonMustReload(std::string_view service);
// The trimmed text as a decimal integer, 0 when it does not parse:
// StrToInt64(" 42 ") == 42, StrToInt64("4.2") == 0.
std::int64_t StrToInt64(std::string_view text);
// Local time now plus `days` (0 means 5) as YYYY-MM-DD HH:MM:SS.
std::string CurDateAddDay(int days);

}  // namespace zelmarunix
