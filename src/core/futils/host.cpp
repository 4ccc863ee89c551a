/*
 * Answers questions about the machine from the kernel, files under /etc and the hostname program,
 * and mounts or detaches tmpfs file systems. The tmpfs queries share one lookup that reads the
 * mount table afresh on each call, so a mount made or removed in between is seen. Host name and
 * time zone are sought in an order of sources, moving to the next when one gives nothing usable.
 * Nothing is cached between calls.
 */
#include "core/futils/host.h"

#include <date/tz.h>
#include <re2/re2.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace futils {

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// /proc/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: "\040" gives 0*64 + 4*8 + 0 =
    // 32, a blank. A backslash without three such digits after it is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct MountEntry {
  std::string device, mount_point, type, options;
};

// The first entry of the mount table for exactly this mount point.
std::optional<MountEntry> FindMount(const std::string& mount_point) {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::array<std::string_view, 4> f;
    std::string_view rest(line);
    std::size_t n = 0;
    // Splitting at single blanks works because blanks inside a field are escaped; unescaping must
    // therefore come after the split. The views point into line and last only until the next
    // getline.
    while (n < f.size() && !rest.empty()) {
      const auto sp = rest.find(' ');
      f[n++] = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (n < 4) continue;
    if (UnescapeMountField(f[1]) != mount_point) continue;
    return MountEntry{UnescapeMountField(f[0]), UnescapeMountField(f[1]), std::string(f[2]),
                      std::string(f[3])};
  }
  return std::nullopt;
}

bool ZoneLoads(const std::string& name) {
  // locate_zone reports an unknown name by throwing, which is turned into false below.
  if (name.empty()) return false;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool IsPartitionTmpfs(const std::string& mount_point) {
  // The table lookup comes first because statfs answers for any path: a plain directory inside a
  // tmpfs would also report tmpfs.
  if (!FindMount(mount_point)) return false;
  struct statfs fs {};
  // A mount point we cannot examine is not one we may call ours.
  if (::statfs(mount_point.c_str(), &fs) != 0) return false;
  return fs.f_type == kTmpfsMagic;
}

bool MountTMPFS(const std::string& mount_point, std::int64_t size_mib) {
  // The option is given in bytes, so 512 MiB becomes size=536870912; the mount table later shows
  // it as size=524288k.
  const std::string options = fmt::format("size={}", size_mib * 1048576);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs",
              MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_SILENT, options.c_str()) != 0) {
    rplog::Error("LinuxMountTMPFS: Error while mounting tmpfs partition for {} {}", mount_point,
                 ErrnoText(errno));
    return false;
  }
  return true;
}

std::int64_t MountTMPFSCurSize(const std::string& mount_point) {
  static const RE2 kSize("size=([0-9]+)k");
  const auto entry = FindMount(mount_point);
  if (!entry) return 0;
  std::string digits;
  if (!RE2::PartialMatch(entry->options, kSize, &digits)) return 0;
  const std::int64_t kib = StrToInt64(digits);
  // Rounds to whole MiB: 1536k is 1.5 and gives 2.
  return static_cast<std::int64_t>(Round(static_cast<double>(kib) / 1024.0, 0));
}

bool DisMount(const std::string& mount_point) {
  // The command goes through a shell, so the path is quoted to keep blanks, quotes and $(...) in
  // it literal.
  const std::string command =
      fmt::format("{} -l {}", FindProgram("umount"), ShellQuote(mount_point));
  const ExecResult run = ExecuteShell(command);
  if (!run.ok()) {
    rplog::Error("Umount {} error {} {}", mount_point, run.error->text(), run.output);
    return false;
  }
  return true;
}

std::string CurrentHostname() {
  std::array<char, 256> buf{};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut
  // short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "localhost.localdomain";
  return buf.data();
}

Result<std::string> GetHostnameFqdn() {
  if (FileExists(Root("/etc/zelmar-core/settings/Daemons/myhostname"))) {
    std::string name = sockets::GET_INFO_STR("myhostname");
    // A setting of one or two characters counts as unset and falls through to the program.
    if (name.size() > 2) return name;
  }
  RunSpec spec;
  spec.argv = {ResolveProgram("/bin/hostname"), "-f"};
  spec.fixed_env = false;
  spec.capture_stderr = false;
  const RunOutcome run = RunProcess(spec);
  const auto& failure = run.start_error ? run.start_error : run.wait_error;
  if (failure) return Fail(fmt::format("error when GetHostnameFqdn: {}", failure->text()));
  std::string name = run.output;
  // Just one newline is dropped, so output consisting of a lone newline ends up as the empty-name
  // error.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  // An empty answer is no name: callers put the result into certificates.
  if (name.empty()) return Fail("error when GetHostnameFqdn: empty output");
  return name;
}

std::string GetTimeZone() {
  const std::string named(Trim(FileGetContents("/etc/timezone")));
  if (ZoneLoads(named)) return named;
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink("/etc/localtime", buf.data(), buf.size());
  if (n > 0) {
    // readlink adds no terminating zero, so the length must come from n. It fails on a regular
    // file, which leads to "UTC".
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // A relative link is resolved from /etc: "../usr/share/zoneinfo/America/New_York" cleans to
    // "/usr/share/zoneinfo/America/New_York", and the part after the marker is the zone.
    if (target.front() != '/') target = "/etc/" + target;
    target = CleanPath(target);
    constexpr std::string_view kMarker = "/zoneinfo/";
    if (const auto at = target.find(kMarker); at != std::string::npos) {
      const std::string zone = target.substr(at + kMarker.size());
      if (ZoneLoads(zone)) return zone;
    }
  }
  return "UTC";
}

bool UnixSocketCheck(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing a path that fills sun_path leaves at least one zero byte of the cleared address as
  // terminator.
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

double LoadAvg1min() {
  double load[1] = {0};
  // getloadavg returns the number of samples it filled in, or -1, so anything but 1 is a failure.
  if (::getloadavg(load, 1) != 1) {
    rplog::Error("{} Unable to get the current machine load: {}", GetCalleRuntime(),
                 "cannot read /proc/loadavg");
    return 0;
  }
  return load[0];
}

}  // namespace futils
