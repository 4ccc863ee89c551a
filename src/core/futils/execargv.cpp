#include "core/futils/execargv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"

extern char** environ;

namespace futils {

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLimit{40000};

std::string Prefix(const SourceLocation& loc) {
  std::string tag = GetCalleRuntime(loc);
  return tag.empty() ? tag : tag + ": ";
}

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

std::optional<Error> StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return Fail(fmt::format("signal: {}", name != nullptr ? name : "unknown"));
  }
  return Fail(fmt::format("exit status {}", status));
}

// The outcome of a run into files, in the terms of RunOutcome.
RunOutcome SpawnToFile(const std::vector<std::string>& argv, const std::string& output_file,
                       const std::string& error_file) {
  RunOutcome out;
  const std::string& program = argv[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (error_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_texts = ExecEnv();
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.start_error = Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(rc)));
    return out;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Steady::now() + kLimit;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out.timed_out = true;
      break;
    }
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      ::poll(nullptr, 0, 20);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  out.wait_error = StatusError(status);
  return out;
}

ExecResult Finish(RunOutcome run, const std::string& line, const SourceLocation& caller,
                  Steady::time_point start) {
  const std::string prefix = Prefix(caller);
  if (run.start_error) {
    const std::string why = run.start_error->text();
    executeLogging(fmt::format("{} failed to start command:[{}] {}", prefix, line, why));
    return {std::move(run.output),
            Wrap(fmt::format("{} failed to start [{}]: {}", prefix, line, why), *run.start_error)};
  }
  if (run.timed_out) {
    executeLogging(fmt::format("{} timeout to start command:[{}]", prefix, line));
    return {std::move(run.output), Fail(fmt::format("[{}] timed out after 40 seconds", line))};
  }
  if (run.wait_error) {
    Error err = Wrap(fmt::format("[{}] failed: {}", line, run.wait_error->text()), *run.wait_error);
    return {std::move(run.output), std::move(err)};
  }
  executeLogging(fmt::format("{} [{}] ({:.3f} seconds)", prefix, line, SecondsSince(start)));
  return {std::move(run.output), std::nullopt};
}

}  // namespace

std::string ArgvLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

ExecResult ExecArgv(const std::vector<std::string>& argv, SourceLocation caller) {
  const auto start = Steady::now();
  if (argv.empty() || argv[0].empty()) return {"", Fail("exec: no command")};
  RunOutcome run = RunProcess({.argv = argv, .timeout = kLimit});
  return Finish(std::move(run), ArgvLine(argv), caller, start);
}

ExecResult ExecArgvToFile(const std::vector<std::string>& argv, const std::string& output_file,
                          bool stderr_too, SourceLocation caller) {
  const auto start = Steady::now();
  if (argv.empty() || argv[0].empty()) return {"", Fail("exec: no command")};
  std::string error_file;
  if (!stderr_too) error_file = TempFileName();
  RunOutcome run = SpawnToFile(argv, output_file, error_file);
  if (!error_file.empty()) {
    std::ifstream in(error_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.output = text.str();
    DeleteFile(error_file);
  }
  return Finish(std::move(run), ArgvLine(argv), caller, start);
}

}  // namespace futils
