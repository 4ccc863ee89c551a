/*
 * Reads process state from /proc afresh on each call and sends signals based on it. Small parsers
 * turn the raw files into fields and numbers, and the public functions build on them: a pattern
 * search lists the pids, matches each command line and falls back to the short name, while a kill
 * checks that the process exists, logs it and then signals. A process may vanish between two
 * reads, so an unreadable file gives 0, false or an empty result, or the pid is skipped; Lsof
 * alone returns errors.
 */
#include "core/futils/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/futils/text.h"

namespace futils {

namespace {

// Whole file, untrimmed; nullopt when unreadable.
std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  // Inserting an empty file sets failbit on buf, which is not looked at, so such a file gives ""
  // and not nullopt.
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

std::string ProcPath(int pid, std::string_view leaf) {
  return fmt::format("/proc/{}/{}", pid, leaf);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be one number that fits T: "+12" gives 12, while "", "12a" and an
// overflowing value give nullopt. The plus is removed first because from_chars does not accept it.
template <typename T>
std::optional<T> ParseInt(std::string_view s) {
  T v{};
  const char* end = s.data() + s.size();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

// The fields of "/proc/PID/stat" after the name: the name sits in
// parentheses and may itself hold blanks and ")", so split after the last
// ")". Element 0 is the state (field 3 of the file).
struct Stat {
  std::string name;
  std::vector<std::string> rest;
};
std::optional<Stat> ReadStat(int pid) {
  auto text = ReadAll(ProcPath(pid, "stat"));
  if (!text) return std::nullopt;
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat st;
  // For "42 (a) b) S 1 ..." the first "(" and the last ")" give the name "a) b", with rest[0] "S"
  // and rest[1] "1".
  st.name = text->substr(open + 1, close - open - 1);
  // Fields returns views into text, which dies with this call, so each one is copied.
  for (auto f : Fields(std::string_view(*text).substr(close + 1))) st.rest.emplace_back(f);
  return st;
}

// Command line with empty arguments dropped, joined by blanks.
std::string ListingCommandLine(int pid) {
  auto raw = ReadAll(ProcPath(pid, "cmdline"));
  if (!raw) return "";
  std::string out;
  std::size_t start = 0;
  while (start < raw->size()) {
    auto end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    // Skipping empty arguments makes a, "", b read "a b", where ProcessCommandLine keeps two
    // blanks. Patterns are matched against this form.
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(*raw, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

// Numeric entries of a /proc-like directory in ascending order.
std::optional<std::vector<int>> NumericEntries(const std::string& dir, bool by_name) {
  DIR* d = ::opendir(dir.c_str());
  // Lsof builds its message from errno after this return, so nothing that could change errno may
  // come between.
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    names.emplace_back(n);
  }
  ::closedir(d);
  // By name "10" comes before "9"; the numeric sort further down gives 9, 10. MatchingPids needs
  // the numeric order for its lowest pid.
  if (by_name) std::sort(names.begin(), names.end());
  std::vector<int> out;
  for (const auto& n : names) {
    if (auto v = ParseInt<int>(n)) out.push_back(*v);
  }
  if (!by_name) std::sort(out.begin(), out.end());
  return out;
}

std::string LocalTimeText() {
  const std::time_t t = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::vector<int> MatchingPids(std::string_view pattern, bool first_only) {
  std::vector<int> out;
  // Quiet keeps RE2 from logging a bad pattern; the caller just sees no match.
  RE2 re{re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet};
  if (!re.ok()) return out;
  auto pids = NumericEntries("/proc", false);
  if (!pids) return out;
  for (int pid : *pids) {
    std::string text = ListingCommandLine(pid);
    // Kernel threads have an empty command line, so the name from stat stands in for it.
    if (text.empty()) {
      auto st = ReadStat(pid);
      if (!st) continue;  // gone while we read
      text = st->name;
    }
    if (RE2::PartialMatch(text, re)) {
      out.push_back(pid);
      if (first_only) break;
    }
  }
  return out;
}

std::string UserName(long uid) {
  // Lsof passes -1 when it found no uid. Cast to uid_t, that would become a huge id and come back
  // as digits.
  if (uid < 0) return "";
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OpenFile& f) {
  j = nlohmann::ordered_json{
      {"pid", f.PID}, {"user", f.User}, {"command", f.Command}, {"FD", f.FD}, {"target", f.Target}};
}

int GetPIDFromFile(const std::string& path) {
  auto text = ReadAll(path);
  if (!text) return 0;
  // ParseInt refuses trailing characters, so the newline of a usual pid file has to be trimmed:
  // "123\n" gives 123.
  return ParseInt<int>(Trim(*text)).value_or(0);
}

bool isProcessZombie(int pid) {
  auto text = ReadAll(ProcPath(pid, "status"));
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0) {
      // The line looks like "State:\tZ (zombie)"; either mark is enough.
      return line.find("zombie") != std::string::npos || line.find('Z') != std::string::npos;
    }
  }
  return false;
}

bool ProcessExists(int pid) {
  // For kill(), 0 means the caller's own process group and -1 every process it may signal.
  // KillProcess relies on this test too: such a pid returns there before SIGKILL is sent.
  if (pid <= 1) return false;
  // Signal 0 still succeeds for a zombie, so it has to be ruled out first.
  if (isProcessZombie(pid)) return false;
  return ::kill(pid, 0) == 0;
}

void logKillProc(std::string_view message) {
  const std::string line = fmt::format("[{}] {}\n", LocalTimeText(), message);
  const std::string path = Root("/var/log/killproc.log");
  // With O_APPEND each line is written at the current end of the file, so writers do not overwrite
  // one another. A log that cannot be opened is ignored, and the kill goes ahead without it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool KillProcess(int pid) {
  if (!ProcessExists(pid)) return true;
  // Logged before the signal, because the command line can no longer be read once the process is
  // gone.
  logKillProc(fmt::format("KILL SIGKILL {} [{}]", pid, ProcessCommandLine(pid)));
  return ::kill(pid, SIGKILL) == 0;
}

int PIDOFPattern(std::string_view pattern) {
  auto pids = MatchingPids(pattern, true);
  return pids.empty() ? 0 : pids.front();
}

std::vector<int> PIDOFPatternALL(std::string_view pattern) { return MatchingPids(pattern, false); }

int GetPPID(int pid) {
  auto st = ReadStat(pid);
  // Element 1 is the parent, right after the state.
  if (!st || st->rest.size() < 2) return 0;
  return ParseInt<int>(st->rest[1]).value_or(0);
}

int PPIDof(int pid) { return GetPPID(pid); }

bool InSessionOf(int pid, int leader) {
  if (leader <= 0) return false;
  // State, parent, process group and session lead the fields.
  auto st = ReadStat(pid);
  if (!st || st->rest.size() < 4 || st->rest[0] == "Z" || st->rest[0] == "X") return false;
  const std::string id = std::to_string(leader);
  // With leader 50, fields "S 1 50 50" match although the parent is now 1. A child that moved to
  // its own process group, "S 1 60 50", does not.
  return st->rest[2] == id && st->rest[3] == id;
}

std::vector<int> ProcessesOfSession(int leader) {
  std::vector<int> out;
  if (leader <= 0) return out;
  // An unlistable /proc is treated as holding no processes.
  for (int pid : NumericEntries("/proc", false).value_or(std::vector<int>{})) {
    if (InSessionOf(pid, leader)) out.push_back(pid);
  }
  return out;
}

std::string ProcessCommandLine(int pid) {
  auto raw = ReadAll(ProcPath(pid, "cmdline"));
  if (!raw) return "";
  // The NUL that ends the last argument also becomes a blank, which Trim takes off.
  std::replace(raw->begin(), raw->end(), '\0', ' ');
  return std::string(Trim(*raw));
}

std::pair<std::int64_t, std::chrono::seconds> ProcessAgeInSeconds(int pid) {
  const std::pair<std::int64_t, std::chrono::seconds> fail{0, std::chrono::seconds(0)};
  auto uptime_text = ReadAll("/proc/uptime");
  if (!uptime_text) return fail;
  const auto uf = Fields(*uptime_text);
  if (uf.empty()) return fail;
  double uptime = 0;
  auto [p, ec] = std::from_chars(uf[0].data(), uf[0].data() + uf[0].size(), uptime);
  if (ec != std::errc()) return fail;
  auto st = ReadStat(pid);
  // Field 22 of the file, the start time in ticks, is element 19 here.
  if (!st || st->rest.size() < 20) return fail;
  auto ticks = ParseInt<std::int64_t>(st->rest[19]);
  if (!ticks) return fail;
  // Both values count from boot, and the division takes 100 ticks for one second: uptime 5000.75
  // and start 123456 give 5000 - 1234 = 3766 seconds.
  const std::int64_t age = static_cast<std::int64_t>(std::trunc(uptime)) - *ticks / 100;
  return {age, std::chrono::seconds(age)};
}

// Rounds down: 119 seconds is 1 minute.
std::int64_t ProcessAgeInMinutes(int pid) { return ProcessAgeInSeconds(pid).first / 60; }

std::int64_t ProcessMaxOpenFiles(int pid) {
  auto text = ReadAll(ProcPath(pid, "limits"));
  if (!text) return 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Max open files") == std::string::npos) continue;
    const auto f = Fields(line);
    if (f.size() < 4) return 0;
    // The words "Max", "open" and "files" are elements 0 to 2, so the soft limit is element 3.
    // "unlimited" does not parse and becomes 0.
    return ParseInt<std::int64_t>(f[3]).value_or(0);
  }
  return 0;
}

std::int64_t ProccessCurOpenFiles(int pid) {
  DIR* d = ::opendir(ProcPath(pid, "fd").c_str());
  if (d == nullptr) return 0;
  std::int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // When pid is the calling process, the descriptor opened for this listing is counted as well.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

Result<std::vector<OpenFile>> Lsof(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail("no paths provided");
  std::set<std::string, std::less<>> wanted;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string abs = p;
    // The kernel reports open files by absolute path, so a relative name could not match.
    // CleanPath does not resolve links, so a path leading through a symbolic link will not match
    // its real location.
    if (p.front() != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof(cwd)) != nullptr) abs = std::string(cwd) + "/" + p;
    }
    wanted.insert(CleanPath(abs));
  }
  auto pids = NumericEntries("/proc", true);
  if (!pids) {
    const Error cause = Fail(std::strerror(errno));
    return Wrap("read /proc: " + cause.text(), cause);
  }
  std::vector<OpenFile> out;
  constexpr std::string_view kDeleted = " (deleted)";
  for (int pid : *pids) {
    const std::string fd_dir = ProcPath(pid, "fd");
    auto fds = NumericEntries(fd_dir, true);
    // A process that has ended or whose descriptors may not be read is left out, without failing
    // the whole call.
    if (!fds) continue;
    std::string comm;
    if (auto c = ReadAll(ProcPath(pid, "comm"))) comm = c->substr(0, c->find('\n'));
    long uid = -1;
    if (auto status = ReadAll(ProcPath(pid, "status"))) {
      std::istringstream in(*status);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        const auto f = Fields(line);
        // Element 1 after "Uid:" is the real uid; the effective one follows it.
        if (f.size() >= 2) uid = ParseInt<long>(f[1]).value_or(-1);
        break;
      }
    }
    std::string user;
    // The name is looked up at the first match and kept for the other descriptors of this pid, so
    // processes without a match cost no user lookup.
    bool user_known = false;
    for (int fd : *fds) {
      const std::string link = fd_dir + "/" + std::to_string(fd);
      char buf[4096];
      const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
      if (n < 0) continue;
      // readlink adds no terminating NUL, so the length must come from n.
      const std::string target(buf, static_cast<std::size_t>(n));
      std::string_view cmp = target;
      // The mark is cut for the comparison only: "/a/log (deleted)" is found under "/a/log", and
      // the result still shows the full target.
      if (cmp.size() >= kDeleted.size() && cmp.substr(cmp.size() - kDeleted.size()) == kDeleted) {
        cmp.remove_suffix(kDeleted.size());
      }
      const std::string key =
          !cmp.empty() && cmp.front() == '/' ? CleanPath(cmp) : std::string(cmp);
      if (wanted.find(key) == wanted.end()) continue;
      if (!user_known) {
        user = UserName(uid);
        user_known = true;
      }
      out.push_back({pid, user, comm, std::to_string(fd), target});
    }
  }
  return out;
}

}  // namespace futils
