// The command runner: every outside program the daemon starts is found
// here (FindProgram, ResolveProgram) and run here with the fixed child
// environment, a time limit and the command log "/var/log/executor.log".
// Callers quote outside values themselves and never put secrets on a
// command line: the command log records every line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "core/futils/uniquefd.h"

namespace futils {

// What a runner gives back: the output the child wrote and, when the run
// failed, the error. Both are set together on a failure with output.
struct ExecResult {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The 23 entries of every child's environment, with a fresh BOT_SECRET.
std::vector<std::string> ExecEnv();

// 32 random bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> RandHex32();

// Full path of a program named without a directory: "bash" gives
// "/usr/bin/bash". Searches the directories of REVERSE_PROXY_PROGRAM_DIRS
// first, then the remembered path (30 minutes), then the fixed directories;
// empty when found nowhere.
std::string FindProgram(std::string_view name);

// The program to run for a fixed path such as "/usr/sbin/update-rc.d": a
// program of the same base name in REVERSE_PROXY_PROGRAM_DIRS wins,
// otherwise the path as given.
std::string ResolveProgram(std::string_view path);

// The common runner: bash -c `command`, 40 seconds, output of standard
// output and error together. Lines naming "/rrdtool " go to
// ExecCommandViaShell, lines naming "/useradd" to ExecCommand.
ExecResult ExecuteShell(std::string_view command,
                        SourceLocation caller = SourceLocation::current());

// sh -c `command`, 5 seconds; points "rrdtool update" at rrdcached when its
// socket exists.
ExecResult ExecCommandViaShell(std::string_view command,
                               SourceLocation caller = SourceLocation::current());

// Runs the command split at white space, without a shell, 120 seconds.
// Quotes are not understood. Writes no command-log line.
ExecResult ExecCommand(std::string_view command);

// Runs the daemon's own executable with one argument and the daemon's own
// environment; standard output only.
ExecResult ExecuteMe(std::string_view argument);

// Appends "YYYY-MM-DD HH:MM:SS message\n" to the command log.
void executeLogging(std::string_view message);

// An account a child runs as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The process runner under all of the above, for callers that start their
// children themselves (service starts, user creation, daemon reload).
// Every child runs in a process group of its own. When the limit passes
// while the program itself still runs, the whole group is killed. When the
// program has ended but a background child still holds the output, the
// output is read for `drain` more and the call returns, leaving that child
// running.
struct RunSpec {
  std::vector<std::string> argv;         // argv[0]: the program's path
  std::chrono::milliseconds timeout{0};  // 0: no limit
  bool fixed_env = true;                 // ExecEnv(), else the daemon's own
  // NAME=value entries added to (and replacing the same names of) that
  // environment, for a secret a program reads from its environment.
  std::vector<std::string> extra_env{};
  bool capture_stderr = true;  // together with stdout, else discarded
  bool search_path = false;    // argv[0] without "/" searched in PATH
  std::chrono::milliseconds drain{1000};
  // Killed when the calling thread ends (the process's end included), for
  // a background job that must never outlive the daemon.
  bool end_with_caller = false;
  // Called with the child's pid once it runs, so that its owner can end it
  // (its process group) before it is done.
  std::function<void(pid_t)> started{};
  // Standard output written to this descriptor (a file the caller opened)
  // instead of read back; the error output goes there too with
  // capture_stderr, otherwise it is what comes back in `output`.
  int output_fd = -1;
  // Started as this account, its supplementary groups dropped.
  std::optional<RunAs> run_as{};
  // In a process group of its own, which the limit kills whole. Off for a
  // program that makes a session of its own (setsid replaces itself only
  // when it does not lead a group).
  bool own_group = true;
};

struct RunOutcome {
  std::string output;
  // The program could not be started ("fork/exec <path>: <reason>").
  std::optional<Error> start_error;
  // It ended badly: "exit status N", "signal: killed".
  std::optional<Error> wait_error;
  // The limit passed before the program ended.
  bool timed_out = false;

  bool ok() const { return !start_error && !wait_error; }
};

RunOutcome RunProcess(const RunSpec& spec);

// RunProcess in its two halves, for a caller that does not wait for the
// child (a daemon it starts) or does something between the two.
struct Child {
  pid_t pid = -1;
  UniqueFd output;  // what is read back; none when output_fd takes it all
};
// Starts spec.argv (not empty); 0, or the errno of the failed start.
int SpawnProcess(const RunSpec& spec, Child& child);
// Reads the child's output and reaps it, within spec.timeout and spec.drain.
RunOutcome CollectProcess(const RunSpec& spec, Child child);

}  // namespace futils
