// The log search of the REST log views: the last lines of a log file, newest
// first, optionally only those matching a pattern. The work is done by
// outside programs (ripgrep or grep/zgrep, tail, tac) started with argument
// vectors, never through a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace grep {

// GrepTail("/var/log/nginx/realtime/3.log", "status*404", 100): up to 100
// matching lines, newest first, and a final empty line. A pattern of fewer
// than 3 characters (or "NONE") gives the plain last `count` lines. Never
// fails: errors come back as lines.
std::vector<std::string> GrepTail(const std::string& path, std::string pattern,
                                  std::int64_t count);

}  // namespace grep
