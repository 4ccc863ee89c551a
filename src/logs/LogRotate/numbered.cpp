#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LogRotate.h"
#include "core/futils/caller.h"
#include "core/log/log.h"

namespace LogRotate {

namespace {

constexpr std::int64_t kMiB = 1048576;

std::string Copy(const std::string& path, std::int64_t n) { return path + "." + std::to_string(n); }

}  // namespace

bool RotateFileNumbered(const std::string& path, std::int64_t limit_mb, std::int64_t keep) {
  struct stat st {};
  // A link named like a log is not ours to move.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t size_mb = st.st_size / kMiB;
  if (size_mb < limit_mb) return false;
  for (std::int64_t i = keep; i >= 1; --i) {
    // A missing copy is the usual case; nothing to report.
    if (i == keep) {
      (void)std::remove(Copy(path, i).c_str());
    } else {
      (void)std::rename(Copy(path, i).c_str(), Copy(path, i + 1).c_str());
    }
  }
  const std::string tag = futils::GetCalleRuntime();
  if (std::rename(path.c_str(), Copy(path, 1).c_str()) != 0) {
    rplog::Error("{} RotateFileNumbered: rename {} → {}.1 failed: {}", tag, path, path,
                 std::strerror(errno));
    return false;
  }
  rplog::Info("{} RotateFileNumbered: rotated {} ({}MB) → {}.1", tag, path, size_mb, path);
  return true;
}

}  // namespace LogRotate
