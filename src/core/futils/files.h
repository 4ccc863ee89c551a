// File helpers: existence, whole-file reads and writes.
#pragma once

#include <string>
#include <string_view>

namespace futils {

// True for any symbolic link (also a dangling one) and for every path that
// is not reported missing; blanks around the path are ignored.
bool FileExists(std::string_view path);

// Whole content with white space removed at both ends; empty when the file
// is missing or unreadable. The path is used as given.
std::string FileGetContents(std::string_view path);

}  // namespace futils
