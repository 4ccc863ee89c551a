// Process helpers: find, examine and kill processes of the host through
// "/proc". nginx control, the service helpers, the database pools and the
// instant backup call them. Nothing here keeps state; answers may be stale
// the moment they return.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace futils {

// One open descriptor found by Lsof.
struct OpenFile {
  int PID = 0;
  std::string User;     // real user's name, the id as text when unknown
  std::string Command;  // the short name ("comm")
  std::string FD;       // descriptor number as named in /proc/PID/fd
  std::string Target;   // link target as read, " (deleted)" included
};
// {"pid":..,"user":..,"command":..,"FD":..,"target":..} in this order.
void to_json(nlohmann::ordered_json& j, const OpenFile& f);

// The pid written in a pid file, 0 when unreadable or not a number.
int GetPIDFromFile(const std::string& path);

// False for 0 and 1, for zombies and for processes signal 0 cannot reach.
bool ProcessExists(int pid);
bool isProcessZombie(int pid);

// SIGKILL with a line in "/var/log/killproc.log"; true when the process is
// already gone, false only when the signal fails.
bool KillProcess(int pid);
void logKillProc(std::string_view message);

// The lowest pid whose command line (its name when that is empty) matches
// the RE2 pattern anywhere; 0 when none or the pattern is invalid.
int PIDOFPattern(std::string_view pattern);
// Every such pid, ascending.
std::vector<int> PIDOFPatternALL(std::string_view pattern);

// The parent pid; 0 when unknown.
int GetPPID(int pid);
int PPIDof(int pid);
// Whether `pid` is a live process whose session and process group are both
// `leader`: one that a daemon which called setsid() started, still there
// when the leader is gone.
bool InSessionOf(int pid, int leader);
// Every such process, ascending.
std::vector<int> ProcessesOfSession(int leader);

// "/proc/PID/cmdline" with NULs as blanks, trimmed: a, "", b gives "a  b".
std::string ProcessCommandLine(int pid);

// Age since the process started; {0, 0s} on any failure.
std::pair<std::int64_t, std::chrono::seconds> ProcessAgeInSeconds(int pid);
std::int64_t ProcessAgeInMinutes(int pid);

// The soft "Max open files" limit; 0 when unreadable or unlimited.
std::int64_t ProcessMaxOpenFiles(int pid);
// The number of open descriptors; 0 when they cannot be listed.
std::int64_t ProccessCurOpenFiles(int pid);

// The descriptors of every process that hold one of the paths open.
// Fails with "no paths provided" and "read /proc: ...".
[[nodiscard]] Result<std::vector<OpenFile>> Lsof(const std::vector<std::string>& paths);

}  // namespace futils
