/*
 * Turns errno values into message text and normalizes paths purely as strings, without asking the
 * file system.
 */
#include "core/futils/oserror.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace futils {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form of strerror_r returns the text, which need not lie in buf, so msg is read and not
  // the buffer.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  std::string out(msg);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string OsError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A leading ".." of a relative path must stay: "../a/../.." pushes "..", takes back "a", then
    // pushes again and gives "../..". Under "/" it is dropped, so "/.." becomes "/".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace futils
