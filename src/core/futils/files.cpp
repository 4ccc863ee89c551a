#include "core/futils/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/futils/text.h"

namespace futils {

bool FileExists(std::string_view path) {
  const std::string p(Trim(path));
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  if (::stat(p.c_str(), &st) == 0) return true;
  // Only a path reported missing is missing; a path we may not examine exists.
  return errno != ENOENT;
}

std::string FileGetContents(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return "";
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return "";
  return std::string(Trim(buf.str()));
}

}  // namespace futils
