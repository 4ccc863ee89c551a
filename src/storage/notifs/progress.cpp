/*
 * Writes the small files that the web console polls: a serialized percent and message, or plain
 * log text. Both public functions first make sure the directory exists, check each name so that it
 * cannot leave that directory, and hand the full path to one shared writer. Write problems never
 * reach the caller, as both functions return true regardless.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "storage/notifs/notifs.h"

namespace notifs {

namespace {

// A name the console gave must stay a file directly inside the directory.
bool PlainFileName(std::string_view name) {
  // A NUL byte is refused because c_str() would end the path there, and the file opened would not
  // be the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Owner and group www-data through the open descriptor; failures ignored.
void ChownWebUser(int fd) {
  std::array<char, 16384> buf;
  passwd pw{};
  passwd* user = nullptr;
  // An unknown user gives 0 with a null result, so both are tested; the file then keeps its owner.
  if (::getpwnam_r("www-data", &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr) {
    return;
  }
  auto gid = futils::GidFromGroupName("www-data");
  (void)::fchown(fd, user->pw_uid, gid ? *gid : user->pw_gid);
}

// Writes the whole file in place, never through a link at the path, then
// sets mode 0644 and owner www-data.
futils::Result<> WriteWebFile(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode here
  // applies only to a new file and is cut by the umask, hence the fchmod after writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return futils::Fail(futils::OsError("open", path, errno));
  futils::Result<> result;
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take only part of the data, so the loop goes on with the rest and retries when a
    // signal interrupts it.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = futils::Fail(futils::OsError("write", path, errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fchmod(fd, 0644);
  ChownWebUser(fd);
  // A close error is reported only if nothing failed before, so the first error is kept.
  if (::close(fd) != 0 && result) result = futils::Fail(futils::OsError("close", path, errno));
  return result;
}

}  // namespace

bool BuildProgress(int percent, std::string_view message, std::string_view names) {
  const std::string dir = futils::Root(kProgressDir);
  futils::CreateDir(dir);
  std::vector<std::string_view> list;
  if (names.find(',') == std::string_view::npos) {
    list.push_back(names);
  } else {
    for (std::size_t start = 0;;) {
      const auto comma = names.find(',', start);
      // For the last piece comma is npos and the count is huge, which substr cuts to the end.
      // "a,,b" gives "a", "" and "b"; the empty one is refused below.
      list.push_back(names.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const std::string text = futils::Serialize({
      {"POURC", std::to_string(percent)},
      {"TEXT", std::string(message)},
  });
  for (const std::string_view name : list) {
    // A refused name or failed write is logged and the remaining names are still handled.
    if (!PlainFileName(name)) {
      rplog::Error("{} refusing progress file name \"{}\"", futils::GetCalleRuntime(), name);
      continue;
    }
    if (auto written = WriteWebFile(fmt::format("{}/{}", dir, name), text); !written) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), written.error().text());
    }
  }
  return true;
}

// Unlike BuildProgress, the name is not split, so a comma is simply part of it.
bool BuildLog(std::string_view text, std::string_view name) {
  if (!PlainFileName(name)) {
    rplog::Error("{} refusing log file name \"{}\"", futils::GetCalleRuntime(), name);
    return true;
  }
  const std::string dir = futils::Root(kProgressDir);
  futils::CreateDir(dir);
  (void)WriteWebFile(fmt::format("{}/{}", dir, name), text);
  return true;
}

}  // namespace notifs
