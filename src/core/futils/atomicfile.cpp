#include "core/futils/atomicfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/futils/journal.h"
#include "core/futils/oserror.h"

namespace futils {

namespace {

Error SysFail(std::string_view op, const std::string& path) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

void SyncParent(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<> WriteAndRename(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysFail("create", tmp);
  auto fail = [&](std::string_view op) {
    Error e = SysFail(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp makes 0600; the final mode is set before any byte is written.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::geteuid() == 0) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    Error e = SysFail("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysFail("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  SyncParent(path);
  return {};
}

}  // namespace

Result<> ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  WriteJournal::BeforeChange(path, WriteJournal::Change::kReplace);
  auto written = WriteAndRename(path, text, mode);
  if (!written) WriteJournal::WriteFailed(path, written.error());
  return written;
}

Result<> ReplaceFileIfChanged(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
                static_cast<std::size_t>(st.st_size) == text.size();
    std::string current;
    if (same) {
      current.resize(text.size());
      std::size_t got = 0;
      while (got < current.size()) {
        const ssize_t n = ::read(fd, current.data() + got, current.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      same = got == current.size() && current == text;
    }
    ::close(fd);
    if (same) return {};
  }
  return ReplaceFile(path, text, mode);
}

Result<> ReplaceFileWithCopy(const std::string& source, const std::string& path, mode_t mode) {
  auto text = ReadWholeFile(source);
  if (!text) {
    WriteJournal::WriteFailed(path, text.error());
    return text.error();
  }
  return ReplaceFile(path, *text, mode);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace futils
