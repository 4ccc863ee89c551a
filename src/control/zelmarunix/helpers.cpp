/*
 * Helper functions for the service status code, covering files and folders, program lookup, shell
 * commands, addresses, systemctl output and dates. Many only forward to futils or ipclass; the
 * others add a rule of their own, such as a search order or a default value. Lookups that find
 * nothing return an empty string, so callers must test for that before they use the path.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <ctime>

#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/files.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"

namespace zelmarunix {

bool FileExists(std::string_view path) { return futils::FileExists(path); }

bool fileExists(std::string_view path) { return futils::FileExists(path); }

bool DirectoryExists(std::string_view path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder and CreateDir leaves it
  // alone.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CreateDir(std::string_view path) {
  if (DirectoryExists(path)) return;
  futils::CreateDir(path);
}

void Chmod(std::string_view path, mode_t mode) { futils::Chmod(std::string(path), mode); }

std::string FindProgram(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kDirs = {
      "/bin",           "/sbin",           "/usr/bin",          "/usr/sbin",
      "/usr/local/bin", "/usr/local/sbin", "/usr/kerberos/bin", "/usr/libexec"};
  if (name.empty()) return "";
  // The program seam of the tests: a stub of that name wins.
  const std::string first = fmt::format("{}/{}", kDirs[0], name);
  // A changed path is returned without checking that the file exists. An unchanged one means no
  // stub is set, and the folders are searched in order; the first hit wins.
  if (std::string resolved = futils::ResolveProgram(first); resolved != first) return resolved;
  for (std::string_view dir : kDirs) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (futils::FileExists(path)) return path;
  }
  return "";
}

// The unversioned binary is preferred, then 7.4 down to 7.0.
std::string LocatePHP5bin() {
  static constexpr std::array<std::string_view, 6> kCandidates = {
      "/usr/bin/php",    "/usr/bin/php7.4", "/usr/bin/php7.3",
      "/usr/bin/php7.2", "/usr/bin/php7.1", "/usr/bin/php7.0"};
  for (std::string_view path : kCandidates) {
    if (futils::FileExists(path)) return std::string(path);
  }
  return "";
}

std::string FileMD5(std::string_view path) { return futils::MD5File(std::string(path)); }

std::string Md5(std::string_view text) { return futils::Md5String(text); }

// The command is one argument after "-c", so bash itself handles pipes, quotes and redirections in
// it. Output collected before a failure is returned along with the error.
futils::ExecResult ServiceExecuteShell(std::string_view command) {
  futils::RunOutcome run = futils::RunProcess({
      .argv = {futils::ResolveProgram("/usr/bin/bash"), "-c", std::string(command)},
      .timeout = std::chrono::milliseconds(0),
      .fixed_env = false,
  });
  if (run.start_error) return {std::move(run.output), std::move(run.start_error)};
  return {std::move(run.output), std::move(run.wait_error)};
}

futils::Result<> ExecuteShell(std::string_view command) {
  futils::ExecResult r = ServiceExecuteShell(command);
  if (r.ok()) return {};
  return futils::Wrap(fmt::format("{} [{}]", r.error->text(), r.output), *r.error);
}

int PIDOFPattern(std::string_view pattern) { return futils::PIDOFPattern(pattern); }

std::vector<std::string> allLocalIPs() { return ipclass::AllLocalIPs(); }

bool isIPv6(std::string_view text) { return ipclass::IsIPv6(text); }

// Only the text counts: systemctl status exits with an error code for a stopped unit, yet its
// output is still wanted.
std::string RunDaemonStatus(std::string_view service) {
  futils::RunOutcome run = futils::RunProcess({
      .argv = {futils::FindProgram("systemctl"), "status", std::string(service)},
      .timeout = std::chrono::seconds(10),
  });
  return std::move(run.output);
}

bool isDaemonMustReload(std::string_view service) {
  // Looks for the hint systemctl prints when a unit file has changed on disk; empty output gives
  // false.
  return RunDaemonStatus(service).find("systemctl daemon-reload") != std::string::npos;
}

// Blanks around the number are dropped, so " 42 " gives 42. A result of 0 may also mean that the
// text was no number.
std::int64_t StrToInt64(std::string_view text) {
  return futils::ParseDecimal(futils::Trim(text)).value_or(0);
}

std::string CurDateAddDay(int days) {
  // 0 stands for the default of 5 days; a negative count goes back in time.
  if (days == 0) days = 5;
  // Calendar days of local time, so that a change of daylight saving time
  // keeps the time of day.
  std::time_t t = std::chrono::system_clock::to_time_t(futils::Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The day may run past the end of the month, as mktime carries it over: March 30 plus 5 is day
  // 35, which becomes April 4.
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  t = std::mktime(&tm);
  ::localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

}  // namespace zelmarunix
