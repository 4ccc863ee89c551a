// nginx's $time_local form of a moment, for the records the daemon writes
// beside nginx's own (converted error lines, WAF alerts). The zone is the one
// of the time helpers: TZ when set (empty or unknown: UTC), else the host's.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace futils {

// NginxTimeLocal(1797189499) == "13/Dec/2026:20:18:19 +0100" in Europe/Paris.
std::string NginxTimeLocal(std::int64_t unix_seconds);

}  // namespace futils
