/*
 * Mounts and detaches network shares by running the system's mount and umount programs, with
 * /proc/mounts deciding whether a path is mounted. SmbShare works in a fixed order: check the
 * paths, return if already mounted, find a helper program, look for a helper still at work on the
 * same path, then build the options and start mount. A refused argument therefore starts no mount.
 * RunMount carries the password and folds the possible ways to fail into one error.
 */
#include "core/amount/amount.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/process.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace amount {

namespace {

// A share that does not answer must not hold the archiving task forever.
constexpr std::chrono::seconds kMountLimit{60};

// The output stays beside the error because mount prints its reason there, while the error may
// hold just an exit status.
struct MountRun {
  std::string output;
  std::optional<futils::Error> error;
};

// Runs argv without a shell, with the daemon's environment plus
// PASSWD=<password> (never on the command line), output and errors together.
MountRun RunMount(const std::vector<std::string>& args, std::string_view password) {
  futils::RunSpec spec{.argv = args, .timeout = kMountLimit, .fixed_env = false};
  spec.extra_env.push_back("PASSWD=" + std::string(password));
  futils::RunOutcome run = futils::RunProcess(spec);
  std::fill(spec.extra_env[0].begin(), spec.extra_env[0].end(), '\0');
  MountRun out{std::move(run.output), std::nullopt};
  // Tested first so that a run killed at the limit is reported as such, whatever other error the
  // kill leaves behind.
  if (run.timed_out) {
    out.error =
        futils::Fail(fmt::format("no answer within {} seconds, killed", kMountLimit.count()));
  } else if (run.start_error) {
    out.error = std::move(run.start_error);
  } else if (run.wait_error) {
    out.error = std::move(run.wait_error);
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
    // The first two fields of a line are the device and the mount point. The comparison is exact,
    // so "/mnt/a/" does not match a mount on "/mnt/a".
    std::string device, target;
    if (fields >> device >> target && target == path) return true;
  }
  return false;
}

futils::Result<> Unmount(std::string_view mountPath) {
  if (!isMounted(mountPath)) return {};
  // With -l the mount leaves the directory tree at once even while files on it are open; the
  // kernel finishes when the last user is gone.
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
  // Both lengths are taken as given, slash included: "/l" is refused and "/lo" passes.
  if (mountPath.size() < 3) return futils::Fail("Mount Path, no such defined path");
  if (sharePath.size() < 3) return futils::Fail("Share Path, no defined such path");
  if (isMounted(mountPath)) return {};

  std::string host(server);
  // Drops slashes of both kinds wherever they stand, so "\\nas01\" becomes "nas01" and fits the
  // //host/share form.
  std::erase_if(host, [](char c) { return c == '\\' || c == '/'; });
  std::string share = futils::StripLeadingSlash(sharePath);
  // "logs/proxy/today" is cut to "logs". Without a slash find gives npos and substr keeps the
  // whole name.
  share = share.substr(0, share.find('/'));
  const std::string source = fmt::format("//{}/{}", host, share);

  const std::string mount = futils::FindProgram("mount");
  const std::string cifs = futils::FindProgram("mount.cifs");
  const std::string smbfs = futils::FindProgram("mount.smbfs");
  std::string type;
  std::string helper;
  // An empty path means not found; cifs wins when both helpers exist.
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
  // Looks for a helper that is still busy with this path, which /proc/mounts does not list yet.
  // Quoting keeps the dots in both paths literal, and ".*?" spans the arguments between them.
  const std::string pattern = RE2::QuoteMeta(helper) + ".*?" + RE2::QuoteMeta(mountPath);
  if (const int pid = futils::PIDOFPattern(pattern); pid > 0) {
    return futils::Fail(fmt::format("already mount process ({}) exists PID {}", pattern, pid));
  }

  std::string name(user);
  std::string realm(domain);
  // The part after "@" replaces the domain argument even when it is then too short to be used:
  // "backup@ABC" with "LONGDOMAIN" sends no domain at all.
  if (const size_t at = name.find('@'); at != std::string::npos) {
    realm = name.substr(at + 1);
    name.resize(at);
  }
  // Decided once for both the comma check and the option string, so a domain that is left out is
  // not checked either.
  const bool with_domain = realm.size() > 3;
  // A comma would end the value and start a mount option of its own.
  if (name.find(',') != std::string::npos ||
      (with_domain && realm.find(',') != std::string::npos)) {
    return futils::Fail("user or domain holds a \",\"");
  }
  std::string options = "username=" + name;
  if (with_domain) options += ",domain=" + realm;
  options += ",vers=2.0";

  const std::vector<std::string> args = {mount, "-t",   type, source, std::string(mountPath),
                                         "-o",  options};
  // Starts at 1 because the log line prints the program separately. The password is not among the
  // arguments, so they can be logged in full.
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
