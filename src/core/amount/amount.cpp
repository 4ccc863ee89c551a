#include "core/amount/amount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/process.h"
#include "core/futils/text.h"
#include "core/log/log.h"

extern char** environ;

namespace amount {

namespace {

using Steady = std::chrono::steady_clock;

// A share that does not answer must not hold the archiving task forever.
constexpr std::chrono::seconds kMountLimit{60};

struct MountRun {
  std::string output;
  std::optional<futils::Error> error;
};

std::string WaitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGKILL ? "signal: killed"
                                       : fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return "wait: unknown status";
}

// Runs argv without a shell, with the daemon's environment plus
// PASSWD=<password>, output and errors together. The command runner has no
// way to add one variable for one child, so the mount starts here.
MountRun RunMount(const std::vector<std::string>& args, std::string_view password) {
  MountRun out;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    out.error = futils::Fail(fmt::format("fork/exec {}: {}", args[0], std::strerror(errno)));
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::string secret = "PASSWD=" + std::string(password);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PASSWD=", 7) != 0) envp.push_back(*e);
  }
  envp.push_back(secret.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != 0) {
    ::close(pipefd[0]);
    out.error = futils::Fail(fmt::format("fork/exec {}: {}", args[0], std::strerror(rc)));
    return out;
  }

  const auto deadline = Steady::now() + kMountLimit;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof(buf));
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    out.error = futils::Fail(fmt::format("no answer within {} seconds, killed", kMountLimit.count()));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.error = futils::Fail(WaitText(status));
  }
  return out;
}

}  // namespace

bool isMounted(std::string_view path) {
  std::ifstream in("/proc/mounts");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, target;
    if (fields >> device >> target && target == path) return true;
  }
  return false;
}

futils::Result<> Unmount(std::string_view mountPath) {
  if (!isMounted(mountPath)) return {};
  const futils::RunOutcome run = futils::RunProcess(
      {.argv = {futils::FindProgram("umount"), "-l", std::string(mountPath)}, .fixed_env = false});
  if (!run.ok()) {
    const futils::Error& err = run.start_error ? *run.start_error : *run.wait_error;
    return futils::Wrap(fmt::format("failed to unmount {}: {}", mountPath, err.text()), err);
  }
  return {};
}

futils::Result<> SmbShare(std::string_view server, std::string_view sharePath,
                          std::string_view mountPath, std::string_view user,
                          std::string_view password, std::string_view domain) {
  if (mountPath.size() < 3) return futils::Fail("Mount Path, no such defined path");
  if (sharePath.size() < 3) return futils::Fail("Share Path, no defined such path");
  if (isMounted(mountPath)) return {};

  std::string host(server);
  std::erase_if(host, [](char c) { return c == '\\' || c == '/'; });
  std::string share = futils::StripLeadingSlash(sharePath);
  share = share.substr(0, share.find('/'));
  const std::string source = fmt::format("//{}/{}", host, share);

  const std::string mount = futils::FindProgram("mount");
  const std::string cifs = futils::FindProgram("mount.cifs");
  const std::string smbfs = futils::FindProgram("mount.smbfs");
  std::string type;
  std::string helper;
  if (!cifs.empty()) {
    type = "cifs";
    helper = cifs;
  } else if (!smbfs.empty()) {
    type = "smbfs";
    helper = smbfs;
  }

  // Without a helper mount cannot tell which file system to use.
  if (type.empty()) {
    return futils::Fail(fmt::format("{} Error mounting {} {} [{}]", futils::GetCalleRuntime(),
                                    source, "no mount.cifs or mount.smbfs program found", ""));
  }
  const std::string pattern = RE2::QuoteMeta(helper) + ".*?" + RE2::QuoteMeta(mountPath);
  if (const int pid = futils::PIDOFPattern(pattern); pid > 0) {
    return futils::Fail(fmt::format("already mount process ({}) exists PID {}", pattern, pid));
  }

  std::string name(user);
  std::string realm(domain);
  if (const size_t at = name.find('@'); at != std::string::npos) {
    realm = name.substr(at + 1);
    name.resize(at);
  }
  const bool with_domain = realm.size() > 3;
  // A comma would end the value and start a mount option of its own.
  if (name.find(',') != std::string::npos || (with_domain && realm.find(',') != std::string::npos)) {
    return futils::Fail("user or domain holds a \",\"");
  }
  std::string options = "username=" + name;
  if (with_domain) options += ",domain=" + realm;
  options += ",vers=2.0";

  const std::vector<std::string> args = {mount, "-t", type, source, std::string(mountPath), "-o",
                                         options};
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
  rplog::Debug("{} [{} {}]", futils::GetCalleRuntime(), mount, joined);
  if (mount.empty()) {
    return futils::Fail(fmt::format("{} Error mounting {} {} [{}]", futils::GetCalleRuntime(),
                                    source, "mount program not found", ""));
  }
  const MountRun run = RunMount(args, password);
  if (run.error) {
    return futils::Fail(fmt::format("{} Error mounting {} {} [{}]", futils::GetCalleRuntime(),
                                    source, run.error->text(), run.output));
  }
  return {};
}

}  // namespace amount
