/*
 * Runs a program from an argument vector and turns what the process runner reports into a result
 * and, mostly, a log line. The shorter entry points only fill in options; ExecArgvWith builds the
 * run specification, opens the output file if one is named, starts the program and hands the
 * outcome to Finish. A file that cannot be opened goes to Finish as well, so it takes the same
 * path as a program that did not start.
 */
#include "core/futils/execargv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/futils/oserror.h"
#include "core/futils/uniquefd.h"

namespace futils {

namespace {

using Steady = std::chrono::steady_clock;

std::string Prefix(const SourceLocation& loc) {
  std::string tag = GetCalleRuntime(loc);
  return tag.empty() ? tag : tag + ": ";
}

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The first of start error, time limit and wait error that is set decides the result. Output
// collected so far is handed back in every case; a wait error is returned without a log line here.
ExecResult Finish(RunOutcome run, const std::string& line, const SourceLocation& caller,
                  Steady::time_point start, std::chrono::milliseconds limit) {
  const std::string prefix = Prefix(caller);
  if (run.start_error) {
    const std::string why = run.start_error->text();
    executeLogging(fmt::format("{} failed to start command:[{}] {}", prefix, line, why));
    return {std::move(run.output),
            Wrap(fmt::format("{} failed to start [{}]: {}", prefix, line, why), *run.start_error)};
  }
  if (run.timed_out) {
    executeLogging(fmt::format("{} timeout to start command:[{}]", prefix, line));
    // The limit is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 40000
    // ms gives 40.
    return {std::move(run.output), Fail(fmt::format("[{}] timed out after {} seconds", line,
                                                    (limit.count() + 999) / 1000))};
  }
  if (run.wait_error) {
    Error err = Wrap(fmt::format("[{}] failed: {}", line, run.wait_error->text()), *run.wait_error);
    return {std::move(run.output), std::move(err)};
  }
  executeLogging(fmt::format("{} [{}] ({:.3f} seconds)", prefix, line, SecondsSince(start)));
  return {std::move(run.output), std::nullopt};
}

}  // namespace

// For reading only: nothing is quoted, so {"a b"} and {"a", "b"} give the same line.
std::string ArgvLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

ExecResult ExecArgv(const std::vector<std::string>& argv, SourceLocation caller) {
  return ExecArgvWith(argv, {}, caller);
}

ExecResult ExecArgvToFile(const std::vector<std::string>& argv, const std::string& output_file,
                          bool stderr_too, SourceLocation caller) {
  return ExecArgvWith(argv, {.output_file = output_file, .stderr_too = stderr_too}, caller);
}

ExecResult ExecArgvWith(const std::vector<std::string>& argv, const ArgvOptions& options,
                        SourceLocation caller) {
  const auto start = Steady::now();
  if (argv.empty() || argv[0].empty()) return {"", Fail("exec: no command")};
  RunSpec spec{.argv = argv,
               .timeout = options.timeout,
               .extra_env = options.extra_env,
               .capture_stderr = options.stderr_too};
  RunOutcome run;
  // Opened before the start; a failure reads as a failed start.
  UniqueFd file;
  if (!options.output_file.empty()) {
    file = UniqueFd(::open(options.output_file.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) {
      run.start_error = Fail(fmt::format("fork/exec {}: {}", argv[0], ErrnoText(errno)));
      return Finish(std::move(run), ArgvLine(argv), caller, start, options.timeout);
    }
    // The specification gets only the number; `file` keeps ownership and must stay open until
    // RunProcess has returned.
    spec.output_fd = file.get();
  }
  run = RunProcess(spec);
  return Finish(std::move(run), ArgvLine(argv), caller, start, options.timeout);
}

}  // namespace futils
