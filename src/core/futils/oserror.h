// Texts of operating-system failures, in the form the daemon's messages
// have always carried: "open /x: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace futils {

// strerror(err) with its first letter in lower case: "permission denied".
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>", e.g. OsError("open", "/x", ENOENT).
std::string OsError(std::string_view op, std::string_view path, int err);

// Lexical clean of a path: doubled "/" folded, "." removed, ".." taken
// back where it can be, no trailing "/". CleanPath("/a//b/../c/") == "/a/c";
// CleanPath("") == ".".
std::string CleanPath(std::string_view path);

}  // namespace futils
