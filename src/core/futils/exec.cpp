/*
 * Starts other programs, collects their output and turns their end into an error text. The Exec
 * functions build a RunSpec and hand it to RunProcess, which calls SpawnProcess to set up the
 * pipe, environment and arguments, and CollectProcess to read, enforce the time limit and reap.
 * SpawnProcess picks posix_spawn, or fork and exec where the child must die with its caller or run
 * as another account. A start that fails gives start_error; a program that ran and ended badly
 * gives wait_error. The directories in REVERSE_PROXY_PROGRAM_DIRS come first in FindProgram and
 * ResolveProgram.
 */
#include "core/futils/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/uniquefd.h"
#include "core/log/log.h"

extern char** environ;

namespace futils {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits of ExecuteShell, ExecCommandViaShell and ExecCommand, in this order. ExecuteShell's error
// text spells out its 40 seconds, so the two change together.
constexpr milliseconds kShellLimit{40000};
constexpr milliseconds kViaShellLimit{5000};
constexpr milliseconds kDirectLimit{120000};
constexpr std::string_view kRrdSocket = "/run/rrdcached.sock";

constexpr std::array<std::string_view, 9> kProgramDirs = {
    "/usr/bin", "/usr/sbin",         "/usr/local/bin", "/usr/local/sbin",  "/bin",
    "/sbin",    "/usr/kerberos/bin", "/usr/libexec",   "/usr/lib/openldap"};

// strerror in the lower-case form of the runner's other texts.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGABRT:
      return "aborted";
    case SIGALRM:
      return "alarm clock";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGHUP:
      return "hangup";
    case SIGILL:
      return "illegal instruction";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGPIPE:
      return "broken pipe";
    case SIGQUIT:
      return "quit";
    case SIGSEGV:
      return "segmentation fault";
    case SIGTERM:
      return "terminated";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return fmt::format("signal {}", sig);
  }
}

// Turns a waitpid status into an error, or nothing for exit code 0: code 3 gives "exit status 3",
// a kill by SIGKILL "signal: killed".
std::optional<Error> StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(text);
  }
  return Fail(fmt::format("exit status {}", status));
}

std::string CallerPrefix(const SourceLocation& loc) {
  std::string tag = GetCalleRuntime(loc);
  if (tag.empty()) return "";
  return tag + ": ";
}

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The program of that base name in REVERSE_PROXY_PROGRAM_DIRS; empty when
// the variable is unset or none is there.
std::string SeamProgram(std::string_view base) {
  const char* dirs = std::getenv("REVERSE_PROXY_PROGRAM_DIRS");
  if (dirs == nullptr || *dirs == '\0' || base.empty()) return "";
  std::string_view rest(dirs);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Without a colon left, colon is npos and substr takes the whole rest; "/a::/b" gives /a, an
    // empty part that is skipped, then /b.
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string path = fmt::format("{}/{}", dir, base);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

// Splits at runs of white space, so no field is empty and a blank text gives none. Quotes mean
// nothing here: a "b c" gives three fields.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on after the inserted text, which may hold `from` itself, as in ExecCommandViaShell;
    // searching it again would never end. `from` must not be empty.
    pos += to.size();
  }
}

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The descriptors a child starts with: 1 is `out`, 2 is `err` (-1: /dev/null).
struct Streams {
  int out = -1;
  int err = -1;
};

// fork and exec, for what posix_spawn cannot ask for: a child that dies with
// the calling thread, or one that runs as another account. Between fork and
// exec the child makes only async-signal-safe calls. Answers 0 or the errno
// of the failed start.
int SpawnByFork(const RunSpec& spec, bool search, char** argv, char** env, Streams io, pid_t& pid) {
  const std::string& program = spec.argv[0];
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.ok()) return errno;
  int report[2];  // carries the errno of a failed exec
  // Close-on-exec makes the pipe tell both outcomes: an exec that works closes the child's end and
  // the parent reads 0 bytes, one that fails writes its errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Taken before the fork: a parent that ended before prctl took effect sends no signal, and the
  // child notices by its changed parent id.
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before its signals are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    if (spec.end_with_caller) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the caller ended already
    }
    if (spec.own_group) ::setpgid(0, 0);
    ::dup2(devnull.get(), 0);
    ::dup2(io.out, 1);
    ::dup2(io.err >= 0 ? io.err : devnull.get(), 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Exec resets handled signals by itself but leaves ignored ones ignored, so each is set to its
    // default. The refusals for SIGKILL and SIGSTOP do not matter.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // The mask outlives exec: without this the program would start with its signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    // The user id goes last: once root is given up, the process may no longer change its groups.
    // If a step fails the program is not run and the errno goes to the parent.
    if (spec.run_as && (::setgroups(0, nullptr) != 0 || ::setgid(spec.run_as->gid) != 0 ||
                        ::setuid(spec.run_as->uid) != 0)) {
      e = errno;
    } else {
      if (search) {
        ::execvpe(program.c_str(), argv, env);
      } else {
        ::execve(program.c_str(), argv, env);
      }
      e = errno;
    }
    (void)!::write(report_write.get(), &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  if (spec.own_group)
    ::setpgid(child, child);  // as the child does: a kill of the group may come first
  // The read below ends only when no write end is left open, so the parent's own goes first.
  report_write.reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  // A whole int means the exec failed; the child is reaped here because its pid reaches no caller.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(child, nullptr, 0);
    return exec_errno;
  }
  pid = child;
  return 0;
}

int SpawnByPosix(const RunSpec& spec, bool search, char** argv, char** env, Streams io,
                 pid_t& pid) {
  // The actions run in the child in the order added: the duplicates onto 1 and 2 must come before
  // everything from 3 up is closed, as their sources are usually there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, io.out, 1);
  if (io.err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of the daemon's descriptors reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The mask and ignored signals would pass through exec, so the child gets an empty mask and
  // default actions.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  const char* program = spec.argv[0].c_str();
  const int rc = search ? ::posix_spawnp(&pid, program, &actions, &attr, argv, env)
                        : ::posix_spawn(&pid, program, &actions, &attr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads what the pipe holds now; false once it is at its end.
bool ReadAvailable(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r > 0) {
      into.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // The descriptor must be non-blocking, as CollectProcess makes it: once the pipe is empty,
    // read fails with EAGAIN, r is -1 and the answer is true. Only 0, the end, answers false.
    return r != 0;
  }
}

// Milliseconds for poll until `t`: -1 without one, 0 once it has passed.
int MillisUntil(std::optional<Steady::time_point> t) {
  if (!t) return -1;
  // Rounded up: 0.3 ms left gives 1, not the 0 that means passed and would make poll spin.
  const auto left = std::chrono::ceil<milliseconds>(*t - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

Result<std::string> RandHex32() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error cause = Fail(ErrnoText(errno));
      return Wrap("failed to read random bytes: " + cause.text(), cause);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

// The environment for fixed_env. Nothing is copied from this process's own variables, PATH
// included, and BOT_SECRET is drawn anew on each call; a failed draw is logged and does not stop
// the start.
std::vector<std::string> ExecEnv() {
  std::string secret;
  if (auto r = RandHex32(); r.has_value()) {
    secret = std::move(*r);
  } else {
    rplog::Error("{} {}", GetCalleRuntime(), r.error().text());
  }
  return {
      "BOT_SECRET=" + secret,
      "NO_PROXY=127.0.0.1,localhost,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12",
      "DEBIAN_FRONTEND=noninteractive",
      "http_proxy=",
      "all_proxy=",
      "LANG=en_US.UTF-8",
      "USER=root",
      "LOGNAME=root",
      "HOME=/home/zelmar",
      "LANGUAGE=",
      "LC_CTYPE=C",
      "LC_NUMERIC=C",
      "LC_TIME=C",
      "LC_COLLATE=C",
      "LC_MONETARY=C",
      "LC_MESSAGES=C",
      "LC_PAPER=C",
      "LC_NAME=C",
      "LC_ADDRESS=C",
      "LC_TELEPHONE=C",
      "LC_MEASUREMENT=C",
      "LC_IDENTIFICATION=C",
      "LC_ALL=C",
  };
}

std::string FindProgram(std::string_view name) {
  if (name.empty()) return "";
  if (std::string seam = SeamProgram(name); !seam.empty()) return seam;
  std::string remembered = CacheMem::GetBinCache(name);
  // A remembered path counts only while the file is there; otherwise the directories are searched
  // again and the new place is stored.
  if (remembered.size() > 1 && FileExists(remembered)) return remembered;
  for (std::string_view dir : kProgramDirs) {
    std::string path = fmt::format("{}/{}", dir, name);
    struct stat st;
    // Anything but "does not exist" counts, as in the existence test.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
      CacheMem::SetBin(name, path);
      return path;
    }
  }
  return "";
}

std::string ResolveProgram(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::string seam = SeamProgram(base); !seam.empty()) return seam;
  return std::string(path);
}

// Appends a line with the local time to the executor log. A log that cannot be opened is passed
// over, so the command's result stands without it.
void executeLogging(std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
  const std::string line = fmt::format("{} {}\n", when, message);
  const std::string path = Root("/var/log/executor.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line keeps concurrent lines whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Starts the program and fills `child`, or answers an errno and leaves `child` untouched.
// spec.argv must hold a program; RunProcess checks that. The parent's write end closes when
// `writer` goes out of scope, without which the reader would never see the end of the output.
int SpawnProcess(const RunSpec& spec, Child& child) {
  const std::string& program = spec.argv[0];
  // A pipe carries what is read back: the output, or only the error output
  // when the output goes to the caller's descriptor.
  UniqueFd reader, writer;
  // No pipe is made only when both streams go to output_fd; child.output then holds no descriptor
  // and CollectProcess skips the reading.
  if (spec.output_fd < 0 || !spec.capture_stderr) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
    reader.reset(pipefd[0]);
    writer.reset(pipefd[1]);
  }
  Streams io;
  io.out = spec.output_fd >= 0 ? spec.output_fd : writer.get();
  if (spec.capture_stderr) {
    io.err = io.out;
  } else if (spec.output_fd >= 0) {
    io.err = writer.get();
  }

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.fixed_env || !spec.extra_env.empty()) {
    if (spec.fixed_env) {
      env_texts = ExecEnv();
    } else {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_texts.emplace_back(*e);
    }
    for (const std::string& extra : spec.extra_env) {
      // The name keeps its equals sign: "LANG=C" removes entries that begin with "LANG=" and
      // leaves "LANGUAGE=" alone.
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env_texts, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env_texts.push_back(extra);
    }
    // Pointers are taken once the list is complete, since adding to it may move the strings.
    // env_texts must live until the spawn below.
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const bool search = spec.search_path && program.find('/') == std::string::npos;
  const int rc = spec.end_with_caller || spec.run_as
                     ? SpawnByFork(spec, search, argv.data(), env, io, pid)
                     : SpawnByPosix(spec, search, argv.data(), env, io, pid);
  if (rc != 0) return rc;
  child.pid = pid;
  child.output = std::move(reader);
  return 0;
}

RunOutcome CollectProcess(const RunSpec& spec, Child child) {
  RunOutcome out;
  const pid_t pid = child.pid;
  UniqueFd output = std::move(child.output);
  // ReadAvailable reads until nothing is left, which on a blocking pipe could hang past the time
  // limit.
  if (output.ok()) ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
  // Becomes readable when the program ends, so poll wakes for it even if the output stays open or
  // silent.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<Steady::time_point> deadline;
  // The clock starts here, after spec.started has run; a timeout of 0 means no limit.
  if (spec.timeout.count() > 0) deadline = Steady::now() + spec.timeout;
  std::optional<Steady::time_point> drain_until;
  int status = 0;

  // Until the program ends: its output is read, and at the limit it is
  // killed with everything of its group.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    // Kills once: resetting the deadline keeps later rounds from killing again, and the loop goes
    // on until waitpid has reaped the program. The first kill reaches the group, the second the
    // program itself when it leads none.
    if (deadline && Steady::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      out.timed_out = true;
      drain_until = Steady::now() + spec.drain;
      deadline.reset();
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (output.ok()) fds[n++] = {output.get(), POLLIN, 0};
    if (pidfd.ok()) fds[n++] = {pidfd.get(), POLLIN, 0};
    int wait_ms = MillisUntil(deadline);
    // Without a pidfd nothing tells of the end, so waitpid is tried at least every 20 ms.
    if (!pidfd.ok()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      // Do not leave a zombie behind.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    // An open output was put in first, so it is fds[0]. At its end it is closed; left open, it
    // would make poll return at once each round.
    if (output.ok() && fds[0].revents != 0 && !ReadAvailable(output.get(), out.output)) {
      output.reset();
    }
  }

  // A background child may still hold the output: it is read until its end
  // or for `drain` more, and that child is left running.
  if (!drain_until) drain_until = Steady::now() + spec.drain;
  // After a kill at the limit the drain time counts from the kill, otherwise from here.
  while (output.ok()) {
    const int wait_ms = MillisUntil(drain_until);
    if (wait_ms == 0) break;
    pollfd fd{output.get(), POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) < 0 && errno != EINTR) break;
    if (fd.revents != 0 && !ReadAvailable(output.get(), out.output)) output.reset();
  }
  out.wait_error = StatusError(status);
  return out;
}

// Blocks until the program has ended and its output is read or drained. `started` gets the pid
// before any output is read, so a slow one holds up a program that fills the pipe.
RunOutcome RunProcess(const RunSpec& spec) {
  RunOutcome out;
  if (spec.argv.empty() || spec.argv[0].empty()) {
    out.start_error = Fail("exec: no command");
    return out;
  }
  Child child;
  if (const int rc = SpawnProcess(spec, child); rc != 0) {
    out.start_error = Fail(fmt::format("fork/exec {}: {}", spec.argv[0], ErrnoText(rc)));
    return out;
  }
  if (spec.started) spec.started(child.pid);
  return CollectProcess(spec, std::move(child));
}

ExecResult ExecCommandViaShell(std::string_view command, SourceLocation caller) {
  const std::string prefix = CallerPrefix(caller);
  std::string line(command);
  const std::string socket = Root(kRrdSocket);
  // Sends updates through the rrdcached daemon when its socket is there: "rrdtool update a.rrd"
  // becomes "rrdtool update --daemon unix:", the socket's path, then " a.rrd". Commands that
  // mention openvpn-clients are left as they are.
  if (line.find("/rrdtool ") != std::string::npos && IsSocket(socket) &&
      line.find("openvpn-clients") == std::string::npos) {
    ReplaceAll(line, "rrdtool update", "rrdtool update --daemon unix:" + socket);
  }
  const auto start = Steady::now();
  RunOutcome run = RunProcess({.argv = {FindProgram("sh"), "-c", line}, .timeout = kViaShellLimit});
  if (run.timed_out) return {"", Fail("context deadline exceeded")};
  if (!run.ok()) {
    Error err = run.start_error ? *run.start_error : *run.wait_error;
    executeLogging(fmt::format("{} ERROR [{}]->ExecCommandViaShell [{}] ({}) ({:.3f} seconds)",
                               prefix, command, err.text(), run.output, SecondsSince(start)));
    return {std::move(run.output), std::move(err)};
  }
  executeLogging(fmt::format("{} [{}]->ExecCommandViaShell  ({:.3f} seconds)", prefix, command,
                             SecondsSince(start)));
  return {std::move(run.output), std::nullopt};
}

// Runs the program directly, with no shell: pipes, wildcards and variables in the text reach it as
// plain arguments.
ExecResult ExecCommand(std::string_view command) {
  std::vector<std::string> argv = SplitFields(command);
  if (argv.empty()) return {"", Fail("empty command")};
  bool search = false;
  if (argv[0].find('/') != std::string::npos) {
    argv[0] = ResolveProgram(argv[0]);
  } else if (std::string seam = SeamProgram(argv[0]); !seam.empty()) {
    argv[0] = seam;
  } else {
    search = true;
  }
  RunOutcome run =
      RunProcess({.argv = std::move(argv), .timeout = kDirectLimit, .search_path = search});
  if (run.timed_out) return {"", Fail("context deadline exceeded")};
  if (run.start_error) return {std::move(run.output), std::move(run.start_error)};
  return {std::move(run.output), std::move(run.wait_error)};
}

ExecResult ExecuteShell(std::string_view command, SourceLocation caller) {
  const auto start = Steady::now();
  const std::string prefix = CallerPrefix(caller);
  // These take the 5 second limit of ExecCommandViaShell instead of the 40 seconds below; useradd
  // takes the 120 seconds of ExecCommand.
  if (command.find("/rrdtool ") != std::string_view::npos) {
    return ExecCommandViaShell(command);
  }
  if (command.find("/useradd") != std::string_view::npos) {
    ExecResult r = ExecCommand(command);
    executeLogging(
        fmt::format("{} [{}]->ExecCommand ({:.3f} seconds)", prefix, command, SecondsSince(start)));
    return r;
  }
  RunOutcome run = RunProcess(
      {.argv = {FindProgram("bash"), "-c", std::string(command)}, .timeout = kShellLimit});
  if (run.start_error) {
    const std::string& why = run.start_error->text();
    executeLogging(fmt::format("{} failed to start command:[{}] {}", prefix, command, why));
    return {"", Wrap(fmt::format("{} from {} failed to start [{}]: {}", GetCalleRuntime(), prefix,
                                 command, why),
                     *run.start_error)};
  }
  // Checked before wait_error, since a program killed at the limit has one too ("signal: killed").
  // The output read so far is kept, unlike in ExecCommandViaShell.
  if (run.timed_out) {
    const std::string why = run.wait_error ? run.wait_error->text() : "";
    executeLogging(fmt::format("{} timeout to start command:[{}] {}", prefix, command, why));
    return {std::move(run.output), Fail(fmt::format("[{}] timed out after 40 seconds", command))};
  }
  if (run.wait_error) {
    Error err =
        Wrap(fmt::format("[{}] failed: {}", command, run.wait_error->text()), *run.wait_error);
    return {std::move(run.output), std::move(err)};
  }
  executeLogging(fmt::format("{} [{}] ({:.3f} seconds)", prefix, command, SecondsSince(start)));
  return {std::move(run.output), std::nullopt};
}

// Runs the installed program with one argument, in this process's environment and with its error
// output left out of what is returned.
ExecResult ExecuteMe(std::string_view argument) {
  const std::string path = Root("/usr/local/sbin/reverse-proxy");
  if (!FileExists(path)) {
    rplog::Error("{} Unable to find my program...", GetCalleRuntime());
    return {"", Fail("unable to find my program")};
  }
  RunOutcome run = RunProcess(
      {.argv = {path, std::string(argument)}, .fixed_env = false, .capture_stderr = false});
  if (!run.ok()) {
    Error err = run.start_error ? *run.start_error : *run.wait_error;
    rplog::Error("{} {} {} {}", GetCalleRuntime(), path, argument, err.text());
    return {std::move(run.output), std::move(err)};
  }
  return {std::move(run.output), std::nullopt};
}

}  // namespace futils
