// The status text of a managed service for the web console, and its
// watchdog. The nginx service wrapper and the health-check manager fill a
// StatusIniSpec from their ServiceDefinition and call BuildIni from any
// thread; builds of one AppName are serialised by a lock of that name (held
// for the whole build, watchdog commands included), builds of different
// services run side by side.
//
// As in the registration code, the paths of a spec (PidPath, InitPath,
// StopTimeFile) are the appliance's own: this package adds the root prefix
// where it touches the file system, and the text shows them as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"

namespace zelmarunix {

// Input of a status build, passed by value; members marked "filled" are
// set on the builder's own copy.
struct StatusIniSpec {
  std::string AppName;  // section, cache file, lock key, notification subjects
  std::string EnableKey;
  bool AlwaysEnabled = false;
  std::string PidPath;
  std::string ProcessPattern;  // RE2, matched against command lines
  bool CountByPattern = false;
  std::string ServiceCmd;
  std::string PreRestartCmd;
  std::string UninstallCmd;
  bool UninstallAllowed = false;
  std::string InitPath;
  std::string StopTimeFile;  // Unix time of the last stop
  std::string InstallCmd;
  std::int64_t Enabled = 0;  // filled
  std::int64_t Installed = 0;
  bool NoNotify = false;
  std::string SyslogTag;
  std::int64_t MasterMemory = 0;     // filled, KiB
  std::int64_t ProcessesNumber = 0;  // filled
  bool Watchdog = false;
  std::int64_t KnownPid = 0;  // used when above 5
  bool SkipProcessCheck = false;
  std::int64_t ForceEnabled = 0;
  bool Debug = false;
  std::string HTTPCheckAddr;  // host or host:port
  std::string Report;
  std::int64_t MasterPid = 0;  // filled
};

// --- the status text ------------------------------------------------------------

// The INI text of the service, kept as "/home/zelmar/watchdog/cache/<AppName>.ini".
// In watchdog mode a cache younger than 3 minutes is answered as it is, and
// so is any cache while the host is overloaded. Never fails.
std::string BuildIni(StatusIniSpec spec);

// One key of the status text.
struct IniKey {
  std::string key;
  std::string value;
};
// The section as written: keys padded to the longest name, then " = ";
// a value with a newline or "`" goes in """...""", one with "#" or ";" in
// backquotes, one with blanks at either end in double quotes.
// FormatIni("A", {{"ab", "1"}, {"c", "x;y"}}) == "[A]\nab = 1\nc  = `x;y`\n".
std::string FormatIni(std::string_view section, const std::vector<IniKey>& keys);

// The master pid (0 when none) and the report of the search. A pid found
// by pattern is written back into the pid file.
std::pair<int, std::vector<std::string>> IniGetPid(const StatusIniSpec& spec);
// The integer in the file (path as given); 0 and an error when it cannot be
// read or is not a number.
[[nodiscard]] futils::Result<int> GetPidFromPath(std::string_view path);

// The master is near its open-files limit: more than 10 descriptors, a
// limit above 210, and fewer than 200 descriptors left.
// OpenFilesNearLimit(830, 1024) is true, OpenFilesNearLimit(824, 1024) false.
bool OpenFilesNearLimit(std::int64_t descriptors, std::int64_t limit);

// --- figures of processes and host -------------------------------------------------

// The process's age as readable text: "2 hours, 5 minutes".
std::string ProcessUptime(int pid);
// Memory in KiB of the process and all its descendants, and how many they are.
std::pair<std::int64_t, std::int64_t> StatusMemoryUsage(int pid);
// Resident memory of one process in KiB.
[[nodiscard]] futils::Result<std::int64_t> getMemoryUsageByPID(int pid);
// Direct children; an error only when "/proc" cannot be listed.
[[nodiscard]] futils::Result<std::vector<int>> getChildPIDs(int pid);
// Age in whole seconds and as a duration; both 0 when unknown.
std::pair<std::int64_t, std::chrono::seconds> getProcessAgeInSeconds(int pid);
// formatDuration(61min) == "1 hour, 1 minute"; formatDuration(0s) == "0 seconds";
// 31 days, 2 hours and 5 seconds give "1 month, 1 day, 2 hours".
std::string formatDuration(std::chrono::seconds d);
// The 1-minute load average exceeds the CPUs this process may use.
bool IsOverLoaded(futils::SourceLocation caller = futils::SourceLocation::current());
[[nodiscard]] futils::Result<double> getLoadAvg();
// Host uptime in whole minutes; 9999999 when unknown.
std::int64_t lastLiveInMin();
// The setting read straight from its file, bypassing the settings cache:
// empty or "!nil" give 0, so does a text that is not a decimal integer.
std::int64_t getInfoInt(std::string_view key);

// --- watchdog -----------------------------------------------------------------------

// Installs an enabled service whose init script is missing, uninstalls a
// disabled one when allowed. Watchdog mode only.
void CheckInstalled(StatusIniSpec spec);
// Starts an enabled service (systemd unit when there is one). Watchdog mode only.
void WatchdogMode(StatusIniSpec spec);
// GET http://<HTTPCheckAddr>/ from 127.0.0.1 within 3 seconds; any answer
// passes. Runs only in watchdog mode with an address, a service command and
// a pre-restart command.
[[nodiscard]] futils::Result<> CheckHTTP(const StatusIniSpec& spec);
// Runs PreRestartCmd and ServiceCmd from a self-deleting script.
void RestartService(const StatusIniSpec& spec);
// Memory history "/usr/share/zelmar-core/ressources/pmemory/<AppName>" and
// the process graph; both deleted for a disabled service.
void StatusBuildStats(const StatusIniSpec& spec);

// --- syslog lines ---------------------------------------------------------------------

// "'<AppName>' Watchdog: <text> [SUCCESS|FAILED]" under the tag "monit".
void StatusSyslog(std::string_view text, bool success, const StatusIniSpec& spec);
// The text under `tag`, severity info.
void syslogSpec(std::string_view text, std::string_view tag);
// The text under `tag`, severity notice; false when syslog cannot be reached.
bool tosyslogGen(std::string_view text, std::string_view tag);

}  // namespace zelmarunix
