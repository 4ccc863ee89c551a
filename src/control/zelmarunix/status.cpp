// The status text of a service: enable value, master pid, figures of its
// process tree, the cache file and the memory history.
#include "control/zelmarunix/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "control/zelmarunix/ZelmarunixStats/ZelmarunixStats.h"
#include "control/zelmarunix/notifications.h"
#include "control/zelmarunix/statusimpl.h"
#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/files.h"
#include "core/futils/namedlocks.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"

namespace zelmarunix {
namespace {

constexpr std::string_view kWatchdogDir = "/home/zelmar/watchdog";
constexpr std::string_view kMemoryDir = "/usr/share/zelmar-core/ressources/pmemory";
constexpr std::size_t kMaxSamples = 200;

// The lock of one AppName. Locks are made on first use and never freed, so
// a reference stays valid for the life of the process.
std::mutex& AppLock(const std::string& name) {
  // Made once, even when several threads come here first. It is not destroyed at exit, so a thread
  // still running then can use its lock.
  static auto* locks = new futils::NamedLocks;
  return locks->Get(name);
}

std::string CachePath(const std::string& app) {
  return futils::Root(fmt::format("{}/cache/{}.ini", kWatchdogDir, app));
}

// The tests run from the strictest case down. A value with a backquote cannot stand in backquotes,
// so it takes triple quotes, as does one with a line break. "#" and ";" would start a comment for
// an ini reader: a;b is put in backquotes.
std::string QuoteIniValue(const std::string& v) {
  if (v.find('\n') != std::string::npos || v.find('`') != std::string::npos) {
    return "\"\"\"" + v + "\"\"\"";
  }
  if (v.find('#') != std::string::npos || v.find(';') != std::string::npos) {
    return "`" + v + "`";
  }
  // Plain quotes keep blanks at the edges, which a reader would otherwise trim away.
  if (!v.empty() &&
      (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
    return "\"" + v + "\"";
  }
  return v;
}

std::vector<std::string> SplitSamples(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = text.find(';', start);
    // Without a further ";" the count is far too large and substr stops at the end of the text.
    // Empty pieces are kept: "5;;7" gives three, and an empty text gives one.
    out.push_back(text.substr(start, sep - start));
    if (sep == std::string::npos) return out;
    start = sep + 1;
  }
}

// A key that exists keeps its place in the list and gets the new value; otherwise the pair is
// added at the end.
void SetKey(std::vector<IniKey>& keys, std::string_view key, std::string value) {
  for (IniKey& k : keys) {
    if (k.key == key) {
      k.value = std::move(value);
      return;
    }
  }
  keys.push_back({std::string(key), std::move(value)});
}

}  // namespace

namespace statusimpl {

std::int64_t EnableValue(const StatusIniSpec& svc, futils::SourceLocation caller) {
  const std::int64_t value = svc.ForceEnabled == 1 ? 1 : getInfoInt(svc.EnableKey);
  rplog::Debug("{} {}={}", futils::GetCalleRuntime(caller), svc.EnableKey, value);
  // AlwaysEnabled changes only the result. The log line above still shows the stored or forced
  // value.
  return svc.AlwaysEnabled ? 1 : value;
}

}  // namespace statusimpl

std::string FormatIni(std::string_view section, const std::vector<IniKey>& keys) {
  std::size_t width = 0;
  for (const IniKey& k : keys) width = std::max(width, k.key.size());
  std::string out = fmt::format("[{}]\n", section);
  for (const IniKey& k : keys) {
    // Keys are padded to the longest one so that the "=" signs line up: with "pid" and "uptime"
    // the width is 6 and "pid" gets three blanks.
    out += fmt::format("{:<{}} = {}\n", k.key, width, QuoteIniValue(k.value));
  }
  return out;
}

bool OpenFilesNearLimit(std::int64_t descriptors, std::int64_t limit) {
  // With a limit of 1024 the warning starts at 825 open files. Limits of 210 or less never warn,
  // which also covers a limit reported as 0.
  return descriptors > 10 && limit - 200 > 10 && descriptors > limit - 200;
}

futils::Result<int> GetPidFromPath(std::string_view path) {
  const std::string p(path);
  if (!futils::FileExists(p)) return futils::Fail(fmt::format("open {}: no such file", p));
  const std::string text = futils::FileGetContents(p);
  const std::string_view t = futils::Trim(text);
  int pid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // The whole trimmed text must be one number: "123\n" gives 123, "123 456" fails. Whether such a
  // process lives is left to the caller.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return futils::Fail(fmt::format("{}: not a pid: \"{}\"", p, t));
  }
  return pid;
}

// Tries the pid file first and the process pattern second. The second value is a trail of what was
// tried, which BuildIni puts in its report when an enabled service is down.
std::pair<int, std::vector<std::string>> IniGetPid(const StatusIniSpec& svc) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> report;
  if (svc.Debug) report.push_back(fmt::format("Pidpath: {}", svc.PidPath));
  rplog::Debug("{} Pidpath: {}", tag, svc.PidPath);
  const std::string pid_file = futils::Root(svc.PidPath);
  if (svc.PidPath.size() > 3) {
    const auto pid = GetPidFromPath(pid_file);
    report.push_back(fmt::format("Pidpath results: {}", pid ? *pid : 0));
    if (!pid) report.push_back(fmt::format("Pidpath Error: {}", pid.error().text()));
    // A pid file that names a dead process does not end the search; the pattern is tried next.
    if (pid && futils::ProcessExists(*pid)) return {*pid, std::move(report)};
  }
  rplog::Debug("{} Checkstatus of: {}", tag, svc.ProcessPattern);
  report.push_back(fmt::format("Checkstatus of binary with: [{}]", svc.ProcessPattern));
  const int found = svc.ProcessPattern.empty() ? 0 : futils::PIDOFPattern(svc.ProcessPattern);
  rplog::Debug("{} {}={}", tag, svc.ProcessPattern, found);
  report.push_back(fmt::format("binary results: {}", found));
  if (!futils::ProcessExists(found)) return {0, std::move(report)};
  // The pid found by pattern is written back, so the next call can be answered by the pid file. A
  // failed write is only logged, as the pid itself is good.
  if (svc.PidPath.size() > 3) {
    if (auto w = futils::FilePutContents(pid_file, std::to_string(found)); !w) {
      rplog::Debug("{} {}", tag, w.error().text());
    }
  }
  return {found, std::move(report)};
}

// Expects Enabled, MasterPid and MasterMemory to be filled in already, as BuildIni does. A
// disabled service loses its history and its graph data.
void StatusBuildStats(const StatusIniSpec& svc) {
  const std::string dir = futils::Root(kMemoryDir);
  CreateDir(dir);
  const std::string history = fmt::format("{}/{}", dir, svc.AppName);
  if (svc.Enabled == 0) {
    futils::DeleteFile(history);
    ZelmarunixStats::DelRRD(svc.AppName);
    return;
  }
  std::vector<std::string> samples;
  if (futils::FileExists(history)) {
    samples = SplitSamples(futils::FileGetContents(history));
  }
  // The history starts over when it gets too long. With 200 samples read, one more is added; the
  // next call reads 201, clears them and writes a single one.
  if (samples.size() > kMaxSamples) samples.clear();
  samples.push_back(std::to_string(svc.MasterMemory));
  if (auto w = futils::FilePutContents(history, fmt::format("{}", fmt::join(samples, ";"))); !w) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), w.error().text());
  }
  ZelmarunixStats::RunRRD(svc.AppName, static_cast<int>(svc.MasterPid));
}

std::string BuildIni(StatusIniSpec svc) {
  // Held for the whole build, so two builds for one AppName cannot mix their writes to the cache
  // and the history. Other services are not held up.
  std::lock_guard lock(AppLock(svc.AppName));
  const std::string tag = futils::GetCalleRuntime();
  CreateDir(futils::Root(kWatchdogDir));
  const std::string cache = CachePath(svc.AppName);

  if (svc.Watchdog && futils::FileExists(cache)) {
    rplog::Debug("{} exists {}", cache, cache);
    // The watchdog is content with a cached text less than 3 minutes old.
    if (futils::FileTimeMin(cache) < 3) return futils::FileGetContents(cache);
  }
  // Under load a cached text of any age will do. Without one the build goes on in spite of the
  // load.
  if (IsOverLoaded() && futils::FileExists(cache)) return futils::FileGetContents(cache);

  svc.Enabled = statusimpl::EnableValue(svc);
  std::vector<IniKey> keys = {
      {"service_name", svc.AppName},
      {"master_version", "0.0.0"},
      {"service_cmd", svc.ServiceCmd},
      {"pid_path", svc.PidPath},
      {"watchdog_features", "1"},
      {"family", "network"},
      {"installed", std::to_string(svc.Installed)},
      {"application_installed", std::to_string(svc.Installed)},
      {"service_disabled", std::to_string(svc.Enabled)},
  };

  int pid = 0;
  std::vector<std::string> report;
  // A known pid saves the search. The report then stays empty, and the pid is still checked for
  // life below.
  if (svc.KnownPid > 5) {
    pid = static_cast<int>(svc.KnownPid);
  } else {
    std::tie(pid, report) = IniGetPid(svc);
  }
  CheckInstalled(svc);

  if (!svc.SkipProcessCheck) {
    if (!futils::ProcessExists(pid)) {
      if (svc.Enabled == 1) {
        rplog::Debug("{} Not Running! {} NoWatchdogProcess=1", tag, svc.AppName);
        svc.Report = fmt::format("{}", fmt::join(report, "\n"));
      }
      // Runs for every service found dead, enabled or not; only the report text depends on
      // Enabled.
      WatchdogMode(svc);
    }
    // The probe runs even when no process was found. A failure sends a notification, with level 0
    // in production time and 2 outside it, and then restarts the service.
    if (auto probe = CheckHTTP(svc); !probe) {
      const std::string err = probe.error().text();
      squidAdminMysql(futils::IsProductionTime() ? 0 : 2,
                      fmt::format("{{{}}}: {} {}, {{action}}=[{{restart_service}}]", svc.AppName,
                                  svc.HTTPCheckAddr, err),
                      err, "", 145);
      RestartService(svc);
    }
    // A pid that names no live process (a stale known pid) is not a master.
    if (pid < 3 || !futils::ProcessExists(pid)) {
      // pid is not looked up again after WatchdogMode or RestartService, so a service they have
      // just started shows as running only in a later build.
      keys.push_back({"running", "0"});
    } else {
      const std::int64_t curfd = futils::ProccessCurOpenFiles(pid);
      const std::int64_t maxfd = futils::ProcessMaxOpenFiles(pid);
      if (OpenFilesNearLimit(curfd, maxfd)) {
        squidAdminMysql(1,
                        fmt::format("Warning {{{}}} reach Max open files limit ({}/{})",
                                    svc.AppName, curfd, maxfd),
                        "", "", 156);
      }
      const auto [age, age_duration] = getProcessAgeInSeconds(pid);
      keys.push_back({"running", "1"});
      // Kept in svc as well as in keys, because StatusBuildStats reads the pid and the memory from
      // there.
      svc.MasterPid = pid;
      keys.push_back({"master_pid", std::to_string(pid)});
      keys.push_back({"master_time", std::to_string(age)});
      const auto [memory, count] = StatusMemoryUsage(pid);
      svc.MasterMemory = memory;
      svc.ProcessesNumber = count;
      keys.push_back({"processes_number", std::to_string(count)});
      keys.push_back({"master_memory", std::to_string(memory)});
      if (svc.CountByPattern) {
        // The count and the memory now cover every process that matches the pattern, each with its
        // children. SetKey replaces the two values pushed above. svc keeps the figures of the
        // master's own tree, and those go into the history.
        const std::vector<int> all = svc.ProcessPattern.empty()
                                         ? std::vector<int>{}
                                         : futils::PIDOFPatternALL(svc.ProcessPattern);
        std::int64_t sum = 0;
        for (int p : all) sum += StatusMemoryUsage(p).first;
        SetKey(keys, "processes_number", std::to_string(all.size()));
        SetKey(keys, "master_memory", std::to_string(sum));
      }
      keys.push_back({"uptime", formatDuration(age_duration)});
      keys.push_back({"maxfd", std::to_string(futils::ProcessMaxOpenFiles(pid))});
      keys.push_back({"curfd", std::to_string(curfd)});
      StatusBuildStats(svc);
    }
  }

  std::string text = FormatIni(svc.AppName, keys);
  futils::DeleteFile(cache);
  // The text is returned even if it cannot be stored. The old cache is gone by then, so the next
  // call builds anew.
  if (auto w = futils::FilePutContents(cache, text); !w) {
    rplog::Debug("{} {}", tag, w.error().text());
  }
  return text;
}

}  // namespace zelmarunix
