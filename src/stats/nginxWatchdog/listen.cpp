#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "control/nginxtools/checkconfig.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/execargv.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/notifs/notifs.h"

namespace nginxWatchdog {

namespace {

using Clock = std::chrono::system_clock;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "^listen\s+(.+)$" on a trimmed line.
std::optional<std::string_view> ListenValue(std::string_view line) {
  constexpr std::string_view kWord = "listen";
  if (!line.starts_with(kWord) || line.size() == kWord.size() || !IsBlank(line[kWord.size()])) {
    return std::nullopt;
  }
  std::size_t i = kWord.size();
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return std::nullopt;
  return line.substr(i);
}

// Repairs of one cause, and when the next one may run once two have failed.
struct Backoff {
  std::vector<std::string> cause;
  int repairs = 0;
  int step = 0;  // waits already started
  std::optional<Clock::time_point> next_repair;
};
// Never destroyed: a check may still run while the process exits.
struct BackoffState {
  std::mutex mu;  // guards backoff
  Backoff backoff;
  // Held from a run's mismatch to the end of its second rebuild: the rebuild
  // itself has no guard against a second one at the same time.
  std::mutex repair;
};
BackoffState& Backoffs() {
  static auto* s = new BackoffState();
  return *s;
}

// Whether this run may repair `cause`; logs when a wait starts.
bool MayRepair(const std::vector<std::string>& cause, const std::string& tag) {
  std::lock_guard lock(Backoffs().mu);
  if (Backoffs().backoff.cause != cause) {
    Backoffs().backoff = Backoff{};
    Backoffs().backoff.cause = cause;
    return true;
  }
  if (Backoffs().backoff.repairs < 2) return true;
  const Clock::time_point now = futils::Now();
  if (!Backoffs().backoff.next_repair) {
    const std::chrono::minutes wait = RepairBackoff(Backoffs().backoff.step++);
    Backoffs().backoff.next_repair = now + wait;
    rplog::Warn("{} listen mismatch persists after repair, next repair in {}m", tag, wait.count());
    return false;
  }
  if (now < *Backoffs().backoff.next_repair) return false;
  Backoffs().backoff.next_repair.reset();
  return true;
}

void Repaired(const std::vector<std::string>& cause) {
  std::lock_guard lock(Backoffs().mu);
  if (Backoffs().backoff.cause == cause) ++Backoffs().backoff.repairs;
}

void ResetBackoff() {
  std::lock_guard lock(Backoffs().mu);
  Backoffs().backoff = Backoff{};
}

// The lines of nginx's configuration dump that hold "listen". nginx runs
// without a shell: a shell whose command line names the configuration
// would pass for nginx's master in the master lookup while it runs. Only
// the dump (standard output) is read; it fails like the filter it replaces
// when nginx fails or no line holds the word.
futils::Result<std::string> ListenLinesOfDump() {
  const std::string conf = futils::Root("/etc/nginx/nginx.conf");
  const std::vector<std::string> args = {
      "-c", conf,
      "-e", nginxtools::StartupErrorLog(),
      "-g", fmt::format("pid {};", futils::Root("/run/nginx.pid")),
      "-T"};
  const std::string temp = futils::TempFileName();
  // In turn with the builds' tests of the same tree, within its limit.
  const futils::ExecResult run = nginxtools::RunTreeTest(conf, args, temp);
  const std::string dump = futils::FileGetContents(temp);
  futils::DeleteFile(temp);
  if (!run.ok()) return futils::Fail(fmt::format("{} {}", run.error->text(), run.output));
  std::string lines;
  for (std::string_view line : futils::SplitLines(dump)) {
    if (line.find("listen") == std::string_view::npos) continue;
    lines.append(line);
    lines += '\n';
  }
  if (lines.empty()) return futils::Fail("no line of the dump holds listen");
  return lines;
}

}  // namespace

std::chrono::minutes RepairBackoff(int step) {
  constexpr std::chrono::minutes kFirst{10};
  constexpr std::chrono::minutes kLongest{60};
  if (step < 0) step = 0;
  if (step >= 3) return kLongest;
  return kFirst * (1 << step);
}

void ResetListenCheckForTest() { ResetBackoff(); }

std::vector<std::string> ListenValues(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : futils::SplitLines(text)) {
    if (auto value = ListenValue(futils::Trim(line))) out.emplace_back(*value);
  }
  return out;
}

std::vector<std::string> ConfiguredListens() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string dir = futils::Root("/etc/nginx/reverse.d");
  std::vector<std::string> out;
  for (const std::string& name : futils::DirectoryScan(dir)) {
    rplog::Debug("Checking file {} {}", name, tag);
    std::vector<std::string> values = ListenValues(futils::FileGetContents(dir + "/" + name));
    out.insert(out.end(), std::make_move_iterator(values.begin()),
               std::make_move_iterator(values.end()));
  }
  return out;
}

std::vector<std::string> MissingListens(const std::vector<std::string>& configured,
                                        const std::vector<std::string>& live) {
  const std::unordered_set<std::string_view> seen(live.begin(), live.end());
  std::vector<std::string> missing;
  for (const std::string& value : configured) {
    if (value.find("127.0.0.1") != std::string::npos) continue;
    if (!seen.contains(value)) missing.push_back(value);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

void CheckOpenInterfaces() {
  const std::string tag = futils::GetCalleRuntime();
  const std::vector<std::string> configured = ConfiguredListens();
  rplog::Debug("Interfaces discovered in conf file [{}] {}", fmt::join(configured, " "), tag);

  auto dump = ListenLinesOfDump();
  if (!dump) {
    rplog::Error("nginx -T |grep listen error: {} {}", dump.error().text(), tag);
    return;
  }
  const std::vector<std::string> live = ListenValues(*dump);
  rplog::Debug("Interfaces discovered in production [{}] {}", fmt::join(live, " "), tag);

  const std::vector<std::string> missing = MissingListens(configured, live);
  if (missing.empty()) {
    ResetBackoff();
    return;
  }
  std::unique_lock repair(Backoffs().repair, std::try_to_lock);
  if (!repair.owns_lock()) {
    rplog::Warn("{} listen mismatch [{}]: another check is repairing, skipped", tag,
                fmt::join(missing, " "));
    return;
  }
  if (!MayRepair(missing, tag)) return;
  rplog::Error(
      "Missmatches found between interfaces set in conf and interface live, "
      "action=>restart {}",
      tag);
  notifs::SquidAdminMysql(notifs::kFailure,
                          fmt::format("Missmatches found between interfaces in conf and live, "
                                      "restart {}",
                                      tag),
                          "Nginx Missmatches", tag, __LINE__);
  RebuildAll();
  RebuildAll();
  Repaired(missing);
}

}  // namespace nginxWatchdog
