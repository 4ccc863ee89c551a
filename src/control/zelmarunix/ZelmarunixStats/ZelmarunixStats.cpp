/*
 * Measures a process together with its direct children from /proc and records the result in a
 * round-robin file through rrdtool. RunRRD drives it: it makes sure the graph file exists, has
 * getAverageCPUAndTotalMemory sample the master and each child, and passes the combined figures to
 * one rrdtool update. The small readers at the top turn /proc text into numbers and report
 * failures as results. A process can end between two reads, so for the samples a figure that can't
 * be read becomes 0 instead of stopping the measurement. No state is kept between calls.
 */
#include "control/zelmarunix/ZelmarunixStats/ZelmarunixStats.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/oserror.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace ZelmarunixStats {
namespace {

// 365 days of one average per 180-second step.
constexpr int kRows = 175200;

// `err` is written only on failure, so callers look at it just when the result is empty. Files in
// /proc report no usable size, which is why the stream is drained to its end. An empty file gives
// an empty string, not an error.
std::optional<std::string> ReadProcFile(const std::string& path, int* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    *err = errno;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *err = EIO;
    return std::nullopt;
  }
  return text.str();
}

// The whole text must be the number: "12" parses, while "12x", " 12", an empty text or a value too
// large for T give nullopt. DirectChildren relies on this to tell pid folders from other names in
// /proc.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on runs of blanks, tabs and newlines, so no empty field is returned. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The fields of "/proc/<pid>/stat" after the command name: element 0 is the
// state (field 3 of the file).
futils::Result<std::vector<std::string>> StatFields(int pid) {
  int err = 0;
  const std::string path = fmt::format("/proc/{}/stat", pid);
  auto text = ReadProcFile(path, &err);
  if (!text) return futils::Fail(futils::OsError("open", path, err));
  // The command name stands in parentheses and may itself hold blanks and parentheses, as in "7
  // (a) b) S 1". Only the last ")" surely ends it, and splitting from there keeps the later
  // positions fixed.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return futils::Fail(fmt::format("{}: unreadable", path));
  std::vector<std::string> out;
  // The fields are copied because `text` ends with this function.
  for (auto f : Fields(std::string_view(*text).substr(close + 1))) out.emplace_back(f);
  // Twenty elements make index 19, the highest one the callers use, valid without a further check.
  if (out.size() < 20) return futils::Fail(fmt::format("{}: too few fields", path));
  return out;
}

// An average over the life of the process, not the current load. With 100 ticks a second, an
// uptime of 1000 s and a start at tick 90000, the age is 100 s; 500 ticks of CPU time are 5 s,
// which gives 5 percent.
futils::Result<double> CpuPercent(int pid) {
  auto fields = StatFields(pid);
  if (!fields) return fields.error();
  // Element i is field i + 3 of the file: 11 and 12 are the user and system time (fields 14 and
  // 15), 19 is the start time after boot (field 22), all in clock ticks.
  const auto utime = Number<std::uint64_t>((*fields)[11]);
  const auto stime = Number<std::uint64_t>((*fields)[12]);
  const auto start = Number<std::uint64_t>((*fields)[19]);
  if (!utime || !stime || !start)
    return futils::Fail(fmt::format("/proc/{}/stat: not a number", pid));
  int err = 0;
  auto uptime_text = ReadProcFile("/proc/uptime", &err);
  if (!uptime_text) return futils::Fail(futils::OsError("open", "/proc/uptime", err));
  const auto up_fields = Fields(*uptime_text);
  std::optional<double> uptime;
  if (!up_fields.empty()) uptime = Number<double>(up_fields[0]);
  if (!uptime) return futils::Fail("/proc/uptime: not a number");
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double age = *uptime - static_cast<double>(*start) / hz;
  const double used = static_cast<double>(*utime + *stime) / hz;
  // A process that has just started can show an age of zero or slightly less, as the two clocks
  // are read apart; this keeps it out of the division.
  if (age <= 0) return 0.0;
  return 100 * used / age;
}

futils::Result<std::uint64_t> ResidentBytes(int pid) {
  int err = 0;
  const std::string path = fmt::format("/proc/{}/statm", pid);
  auto text = ReadProcFile(path, &err);
  if (!text) return futils::Fail(futils::OsError("open", path, err));
  const auto fields = Fields(*text);
  std::optional<std::uint64_t> pages;
  // The second field is the resident set in pages: 300 pages of 4096 bytes give 1228800.
  if (fields.size() >= 2) pages = Number<std::uint64_t>(fields[1]);
  if (!pages) return futils::Fail(fmt::format("{}: not a number", path));
  return *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

ProcessSample Sample(int pid) {
  const ProcessStats s = getProcessStats(pid);
  // An unreadable figure of locked memory counts as none.
  const auto locked = getLockedMemoryForProcess(pid);
  return {s.cpu_percent, s.rss_bytes, locked ? *locked : 0};
}

}  // namespace

std::string GraphPath(std::string_view app_name) {
  return fmt::format("{}/PPPROCESS_{}.rrd", futils::Root("/home/zelmar/rrd"), app_name);
}

void DelRRD(std::string_view app_name) { futils::DeleteFile(GraphPath(app_name)); }

// A file that exists is kept as it is, so a change to the layout below reaches new files only. A
// gap of more than 600 s between updates is stored as unknown, and "U" sets no upper limit for the
// two memory figures.
futils::Result<> createRRD(const std::string& rrdtool, const std::string& path) {
  if (futils::FileExists(path)) return {};
  const std::string line = fmt::format(
      "{} create {} --step 180 DS:cpu:GAUGE:600:0:100 DS:memory:GAUGE:600:0:U "
      "DS:memlock:GAUGE:600:0:U RRA:AVERAGE:0.5:1:{}",
      rrdtool, futils::ShellQuote(path), kRows);
  futils::ExecResult r = futils::ExecuteShell(line);
  if (r.ok()) return {};
  rplog::Error("{} error creating RRD: {}", futils::GetCalleRuntime(), r.output);
  return *r.error;
}

void RunRRD(std::string_view app_name, int pid) {
  if (pid == 0) return;
  const std::string rrdtool = futils::FindProgram("rrdtool");
  if (rrdtool.size() < 3) rplog::Debug("{} rrdtool not found", futils::GetCalleRuntime());
  const std::string path = GraphPath(app_name);
  // Creation comes before the measurement, so a process that is already gone can still leave a new
  // file without a sample.
  if (!createRRD(rrdtool, path)) return;

  auto tree = getAverageCPUAndTotalMemory(pid);
  if (!tree) {
    rplog::Debug("{} Error getting process stats({}): {}", futils::GetCalleRuntime(), app_name,
                 tree.error().text());
    return;
  }
  // "N" stamps the sample with the current time. The values must follow the order of the DS
  // entries in createRRD: 20 percent, 4 MiB and 12 kB become "N:20.00:4.00:12".
  const std::string sample =
      fmt::format("N:{:.2f}:{:.2f}:{}", tree->cpu_percent, tree->memory_mib, tree->locked_kb);
  const std::string line =
      fmt::format("{} update {} {}", rrdtool, futils::ShellQuote(path), sample);
  const futils::ExecResult r = futils::ExecuteShell(line);
  // Another writer holding the file, or two samples in one second, only
  // cost this sample.
  if (!r.ok() && r.output.find("lock RRD") == std::string::npos &&
      r.output.find("minimum one second step") == std::string::npos) {
    rplog::Debug("{} error updating RRD [{}]: {}", futils::GetCalleRuntime(), line, r.output);
  }
}

// The two figures are read independently, so failing to read one doesn't discard the other.
ProcessStats getProcessStats(int pid) {
  ProcessStats out;
  if (auto cpu = CpuPercent(pid)) {
    out.cpu_percent = *cpu;
  } else {
    rplog::Debug("Error getting CPU usage for PID {}: {}", pid, cpu.error().text());
  }
  if (auto rss = ResidentBytes(pid)) {
    out.rss_bytes = *rss;
  } else {
    rplog::Debug("Error getting memory usage for PID {}: {}", pid, rss.error().text());
  }
  return out;
}

futils::Result<std::int64_t> LockedMemoryFromStatus(std::string_view status_text) {
  std::size_t pos = 0;
  while (pos < status_text.size()) {
    auto end = status_text.find('\n', pos);
    if (end == std::string_view::npos) end = status_text.size();
    const std::string_view line = status_text.substr(pos, end - pos);
    pos = end + 1;
    // The first matching line decides, even when its value is invalid. A status text without it,
    // such as that of a kernel thread, falls through to 0.
    if (!line.starts_with("VmLck:")) continue;
    const auto fields = Fields(line);
    if (fields.size() < 2) return futils::Fail(fmt::format("invalid VmLck line: {}", line));
    const auto kb = Number<std::int64_t>(fields[1]);
    if (!kb) return futils::Fail(fmt::format("invalid VmLck value: {}", fields[1]));
    return *kb;
  }
  return 0;
}

futils::Result<std::int64_t> getLockedMemoryForProcess(int pid) {
  int err = 0;
  const std::string path = fmt::format("/proc/{}/status", pid);
  auto text = ReadProcFile(path, &err);
  if (!text) return futils::Fail(futils::OsError("open", path, err));
  return LockedMemoryFromStatus(*text);
}

TreeStats CombineTree(const ProcessSample& master, const std::vector<ProcessSample>& children) {
  double cpu = master.cpu_percent;
  std::uint64_t rss = master.rss_bytes;
  std::int64_t locked = master.locked_kb;
  for (const ProcessSample& c : children) {
    cpu += c.cpu_percent;
    rss += c.rss_bytes;
    locked += c.locked_kb;
  }
  TreeStats out;
  // The master is counted too, so the divisor is at least 1 even without children.
  out.cpu_percent = cpu / static_cast<double>(children.size() + 1);
  out.memory_mib = static_cast<double>(rss) / 1048576.0;
  out.locked_kb = locked;
  return out;
}

// Scans all of /proc, as the parent is known only from each process's own stat file. If /proc
// can't be opened the list is empty, just as for a process without children.
std::vector<int> DirectChildren(int pid) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const auto child = Number<int>(e->d_name);
    if (!child) continue;
    auto fields = StatFields(*child);
    // Gone while we read, or not ours.
    if (!fields) continue;
    // Element 1 is the parent pid. A field that isn't a number compares unequal and is skipped.
    if (Number<int>((*fields)[1]) == pid) out.push_back(*child);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

futils::Result<TreeStats> getAverageCPUAndTotalMemory(int pid) {
  // Without this check a missing process would be recorded as a sample of zeros, because Sample
  // hides read errors. Pid 0 is refused as well, since DirectChildren(0) would match the processes
  // that have no parent.
  if (pid <= 0 || !futils::FileExists(fmt::format("/proc/{}/stat", pid))) {
    return futils::Fail(fmt::format("process {} not found", pid));
  }
  const ProcessSample master = Sample(pid);
  std::vector<ProcessSample> children;
  for (int child : DirectChildren(pid)) children.push_back(Sample(child));
  return CombineTree(master, children);
}

}  // namespace ZelmarunixStats
