// Programs run with an argument vector instead of a shell line, for callers
// whose arguments come from outside (a search pattern, a file name): run the
// way ExecuteShell runs a line (fixed child environment, 40 seconds, a line
// in the command log), but no argument is ever read by a shell.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/exec.h"

namespace futils {

// ExecArgv({"/usr/bin/tac", "/var/log/x.log"}): standard output and error
// output together in `output`; `error` set on a start failure ("fork/exec
// ..."), an exit status other than 0 ("[line] failed: exit status 1") or the
// time limit ("[line] timed out after 40 seconds").
ExecResult ExecArgv(const std::vector<std::string>& argv,
                    SourceLocation caller = SourceLocation::current());

// The same with standard output written straight into `output_file`
// (created 0600 or emptied first; a link there is not followed), so that a
// large output never passes through memory. With `stderr_too` the error
// output goes there as well; otherwise it comes back in `output`. After the
// time limit the file keeps what the program wrote so far.
ExecResult ExecArgvToFile(const std::vector<std::string>& argv, const std::string& output_file,
                          bool stderr_too, SourceLocation caller = SourceLocation::current());

// How ExecArgvWith runs a program.
struct ArgvOptions {
  std::chrono::milliseconds timeout{40000};
  // NAME=value entries added to the fixed child environment.
  std::vector<std::string> extra_env{};
  // Standard output written there as ExecArgvToFile does; empty: it comes
  // back in `output`.
  std::string output_file{};
  bool stderr_too = true;  // the error output with standard output
};

// ExecArgv or ExecArgvToFile with a limit and environment of the caller's;
// the time-limit error names the limit ("timed out after 90 seconds").
ExecResult ExecArgvWith(const std::vector<std::string>& argv, const ArgvOptions& options,
                        SourceLocation caller = SourceLocation::current());

// The vector as one line for logs: the parts joined with single blanks.
std::string ArgvLine(const std::vector<std::string>& argv);

}  // namespace futils
