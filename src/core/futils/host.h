// Host facts and memory mounts: the host's name and time zone, its load,
// whether a local service socket answers, and the tmpfs mounts that the
// per-site caches live on. No state; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/futils/result.h"

namespace futils {

// True when `mount_point` (exactly as listed in /proc/self/mounts, no
// trailing "/") is a mount point and the file system there is tmpfs.
bool IsPartitionTmpfs(const std::string& mount_point);

// Mounts a tmpfs of `size_mib` MiB (nosuid, nodev, noexec, noatime) on an
// existing directory; logs and returns false on failure.
bool MountTMPFS(const std::string& mount_point, std::int64_t size_mib);

// Size of the tmpfs mounted there in MiB, from its "size=<n>k" option; 0
// when it is not mounted or the option is absent.
std::int64_t MountTMPFSCurSize(const std::string& mount_point);

// Lazy unmount ("umount -l") through the command runner.
bool DisMount(const std::string& mount_point);

// The kernel's host name; "localhost.localdomain" when it cannot be read.
std::string CurrentHostname();

// The setting myhostname when its settings file exists and it holds at
// least 3 characters; otherwise "hostname -f" with its ending newline
// removed. Empty output is an error.
[[nodiscard]] Result<std::string> GetHostnameFqdn();

// "/etc/timezone" when it names a zone the database knows, else the zone
// that "/etc/localtime" links to, else "UTC".
std::string GetTimeZone();

// True when a stream connection to the unix socket can be opened.
bool UnixSocketCheck(const std::string& socket_path);

// The 1-minute load average; 0 (logged) when it cannot be read.
double LoadAvg1min();

}  // namespace futils
