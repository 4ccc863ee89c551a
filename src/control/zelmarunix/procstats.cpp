// Figures of processes and of the host for the status builder, read from
// "/proc" and the kernel.
#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "control/zelmarunix/status.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/notifs/notifs.h"

namespace zelmarunix {
namespace {

// Copies the stream buffer to its end, so the file's size is not needed; files under "/proc"
// report a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The fields are views into s, so the text behind s must outlive the result. Runs of blanks count
// as one separator: " 12  7\n" gives "12" and "7".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !Blank(s[i])) ++i;
    // Trailing blanks bring i to the end with start equal to it; without the test they would add
    // an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole of s must be the number. "", "12a", " 5" and a value too large for T all give nullopt.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of "/proc/<pid>/stat" from the 3rd on: the name (2nd) may hold
// blanks and parentheses, so counting starts after its last ")".
std::optional<std::vector<std::string_view>> StatFieldsFrom3(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Index n of the result holds field n + 3: "42 (a b) S 1 42" gives "S" at 0 and the parent pid
  // "1" at 1. The views point into text, which the caller must keep.
  return Fields(std::string_view(text).substr(close + 1));
}

std::string Plural(std::int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

}  // namespace

futils::Result<std::int64_t> getMemoryUsageByPID(int pid) {
  const std::string path = fmt::format("/proc/{}/statm", pid);
  const auto text = ReadWhole(path);
  if (!text) return futils::Fail(fmt::format("open {}: cannot read", path));
  const auto fields = Fields(*text);
  if (fields.size() < 2) return futils::Fail(fmt::format("{}: unexpected content", path));
  const auto pages = Number<std::int64_t>(fields[1]);
  if (!pages) return futils::Fail(fmt::format("{}: not a number: {}", path, fields[1]));
  // The second field of statm is the resident size in pages. At 4 KiB a page, 2560 pages give
  // 10240 KiB.
  return *pages * 4;
}

// Finds direct children only, by one pass over all of "/proc"; StatusMemoryUsage calls it once for
// each process to reach the deeper levels.
futils::Result<std::vector<int>> getChildPIDs(int pid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return futils::Fail("open /proc: cannot list");
  std::vector<int> children;
  while (const dirent* e = ::readdir(dir)) {
    const auto child = Number<int>(e->d_name);
    if (!child) continue;
    const auto stat = ReadWhole(fmt::format("/proc/{}/stat", *child));
    // A process may end between the listing and this read. It is left out and the scan goes on.
    if (!stat) continue;
    const auto fields = StatFieldsFrom3(*stat);
    // Index 1 is the parent pid. A field that does not parse is nullopt, which never equals pid.
    if (fields && fields->size() > 2 && Number<int>((*fields)[1]) == pid) {
      children.push_back(*child);
    }
  }
  ::closedir(dir);
  return children;
}

std::pair<std::int64_t, std::int64_t> StatusMemoryUsage(int pid) {
  std::set<int> visited;
  std::vector<int> pending{pid};
  std::int64_t memory = 0;
  while (!pending.empty()) {
    const int current = pending.back();
    pending.pop_back();
    // A pid can be queued twice, or come back when the kernel reuses it during the walk. The set
    // makes each count once and lets the loop end.
    if (!visited.insert(current).second) continue;
    // A process whose memory cannot be read adds nothing here but stays in the count: a pid that
    // has ended gives {0, 1}.
    if (auto kib = getMemoryUsageByPID(current)) memory += *kib;
    if (auto children = getChildPIDs(current)) {
      for (int c : *children) {
        if (!visited.contains(c)) pending.push_back(c);
      }
    }
  }
  return {memory, static_cast<std::int64_t>(visited.size())};
}

std::pair<std::int64_t, std::chrono::seconds> getProcessAgeInSeconds(int pid) {
  const auto uptime_text = ReadWhole("/proc/uptime");
  const auto stat_text = ReadWhole(fmt::format("/proc/{}/stat", pid));
  if (!uptime_text || !stat_text) return {0, std::chrono::seconds(0)};
  const auto up_fields = Fields(*uptime_text);
  if (up_fields.empty()) return {0, std::chrono::seconds(0)};
  const auto uptime = Number<double>(up_fields[0]);
  const auto rest = StatFieldsFrom3(*stat_text);
  // The 22nd field, the start time in clock ticks.
  if (!uptime || !rest || rest->size() < 20) return {0, std::chrono::seconds(0)};
  const auto ticks = Number<std::int64_t>((*rest)[19]);
  if (!ticks) return {0, std::chrono::seconds(0)};
  // The start time counts from boot, at 100 ticks a second. An uptime of 5000.7 and a start at
  // 450000 ticks give 5000 - 4500 = 500 seconds.
  const std::int64_t age = static_cast<std::int64_t>(*uptime) - *ticks / 100;
  return {age, std::chrono::seconds(age)};
}

std::string ProcessUptime(int pid) { return formatDuration(getProcessAgeInSeconds(pid).second); }

std::string formatDuration(std::chrono::seconds d) {
  std::int64_t total = d.count();
  std::int64_t days = total / 86400;
  std::int64_t months = 0;
  // A month is 30 days, but exactly 30 days stay "30 days". 31 days give "1 month, 1 day", and 60
  // give "2 months" with no day part.
  if (days > 30) {
    months = days / 30;
    days %= 30;
  }
  const std::int64_t hours = total % 86400 / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  std::vector<std::string> parts;
  if (months > 0) parts.push_back(Plural(months, "month"));
  if (days > 0) parts.push_back(Plural(days, "day"));
  if (hours > 0) parts.push_back(Plural(hours, "hour"));
  if (minutes > 0) parts.push_back(Plural(minutes, "minute"));
  // Seconds appear only when no larger unit does: 45 gives "45 seconds", 3605 gives "1 hour", and
  // 0 gives "0 seconds".
  if (parts.empty()) parts.push_back(Plural(total % 60, "second"));
  return fmt::format("{}", fmt::join(parts, ", "));
}

futils::Result<double> getLoadAvg() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return futils::Fail("sysinfo: cannot read the load average");
  // The kernel keeps loads as fixed-point numbers with 16 fraction bits, the one-minute figure
  // first: 98304 is 1.5.
  return static_cast<double>(info.loads[0]) / 65536.0;
}

bool IsOverLoaded(futils::SourceLocation caller) {
  const auto load = getLoadAvg();
  // An unreadable load counts as not overloaded, so the caller's work goes ahead.
  if (!load) return false;
  const int cpus = notifs::UsableCpus();
  if (*load <= cpus) return false;
  std::string_view file = caller.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  const std::string position =
      fmt::format("{}[{}:{}]: ", file, notifs::GetFunctionName(caller), caller.line());
  rplog::Debug("{} Load {} is greater than {}, Aborting task ({})", futils::GetCalleRuntime(),
               *load, cpus, position);
  return true;
}

std::int64_t lastLiveInMin() {
  const auto up = notifs::UptimeSeconds();
  // An unknown uptime reads as a very long one, not as a host that has just started.
  if (!up) return 9999999;
  return static_cast<std::int64_t>(*up) / 60;
}

std::int64_t getInfoInt(std::string_view key) {
  const std::string path = sockets::SettingsFilePath(key);
  if (path.empty()) return 0;
  const auto text = ReadWhole(path);
  if (!text) return 0;
  const std::string_view value = futils::Trim(*text);
  // "!nil" is treated like an empty value. Callers get 0 for a missing, empty or malformed setting
  // alike and cannot tell it from a stored 0.
  if (value.empty() || value == "!nil") return 0;
  return Number<std::int64_t>(value).value_or(0);
}

}  // namespace zelmarunix
