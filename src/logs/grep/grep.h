// The log search of the REST log views: the last lines of a log file, newest
// first, optionally only those matching a pattern. The work is done by
// outside programs (ripgrep or grep/zgrep, tail, tac) started with argument
// vectors, never through a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/futils/result.h"

namespace grep {

// GrepTail("/var/log/nginx/realtime/3.log", "status*404", 100): up to 100
// matching lines, newest first, and a final empty line. A pattern of fewer
// than 3 characters (or "NONE") gives the plain last `count` lines. Never
// fails: errors come back as lines.
std::vector<std::string> GrepTail(const std::string& path, std::string pattern, std::int64_t count);

}  // namespace grep

namespace grep {

// The steps of GrepTail, for its tests.

// Search, keep the last `count` matches (500 when 0), newest first.
std::vector<std::string> searchAndReverse(const std::string& path, const std::string& pattern,
                                          std::int64_t count);

// Runs the search with its standard output into `output`. Also fails on the
// exit status 1 of a search that found nothing: "<error> <output> ".
[[nodiscard]] futils::Result<> searchFile(const std::string& path, const std::string& pattern,
                                          const std::string& output);

// The program and its arguments. With ripgrep ("/usr/share/zelmar-core/bin/rg",
// else the platform's on the program path):
// GrepCMD("/l/a.log", "status*404") ==
//   {rg, "--binary", "--ignore-case", "--line-buffered", "--colors", "match:none", "-N",
//    "-e", "status.*?404", "/l/a.log"};
// without any ripgrep, GrepForm.
std::vector<std::string> GrepCMD(const std::string& path, const std::string& pattern);

// The form for a host without ripgrep, "*" again matching any text:
// GrepForm("/l/a.log", "status*404") ==
//   {grep, "--binary-file=text", "-Ei", "-e", "status.*404", "--", "/l/a.log"},
// and zgrep for a path ending with ".gz".
std::vector<std::string> GrepForm(const std::string& path, const std::string& pattern);

// Replaces the file by its last `count` lines; the error text on failure.
[[nodiscard]] futils::Result<> tailFile(const std::string& path, std::int64_t count);

// The last `count` lines of the file in a new temporary file; its path.
std::string tailFilePreserve(const std::string& path, std::int64_t count);

// The lines of the file, last first, and a final empty line.
std::vector<std::string> reverseLines(const std::string& path);

}  // namespace grep
