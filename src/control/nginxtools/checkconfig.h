// The nginx configuration tests: every builder tests the staging tree with
// CheckConfig before anything reaches "/etc/nginx", and the start of nginx
// runs the repairing CheckConfigT on the live tree. Both repair the few
// failures they know (missing include files, missing ban maps, vanished
// listen addresses) and test again. No state and no lock: callers may run
// them side by side.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace nginxtools {

// How many times one call runs nginx's test at most.
inline constexpr int kMaxConfigTests = 16;

// The log nginx writes to before a configuration's error_log takes over,
// given with -e on every nginx command line: Debian builds nginx with
// stderr there, which prints messages in the log form; with a file nginx
// prints the "nginx: [emerg] ..." lines that the repairs read.
std::string StartupErrorLog();

// Tests the main configuration file `path` with "nginx -c <path> -t". On a
// failure it creates missing include files and tests again, or copies the
// staging file that nginx rejected to "/etc/nginx-failed-config" and returns
// nginx's "[emerg]" line as the error.
[[nodiscard]] futils::Result<> CheckConfig(std::string_view path);

// Tests "/etc/nginx/nginx.conf", repairing what it can; false only when the
// depth passes 15 (callers pass 0).
bool CheckConfigT(int depth);

// Rebuilds, each in its own process, every site whose live server file
// listens on `address`, which the host no longer has.
void cannotAssingRequestedAddress(std::string_view address);

}  // namespace nginxtools
