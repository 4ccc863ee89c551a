// Keeps the audit storage to today's dated directory, and the passes an
// administrator starts from the command line.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/nginxsites/pieces.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"
#include "waf/modsecurity/ModSecurityParser/scan.h"

namespace ModSecurityParser {
namespace internal {
namespace {

using std::chrono::steady_clock;

// SourcePass::last_clean starts at 0, so the first source pass of a process runs CleanupOldFiles.
// After that the gap must exceed 1800 seconds; a pass exactly 1800 seconds later still skips it.
constexpr auto kSourceCleanEvery = std::chrono::minutes(30);
// Compared with whole minutes, rounded down by integer division: a report 599 seconds old counts
// as 9 and is left alone, one of 600 seconds counts as 10 and is taken.
constexpr std::int64_t kOlderThanMinutes = 9;

// nginx's workers write reports into today's directory.
void CreateTodayDir(const std::string& root) {
  // Ownership is set only when the directory is created here; one that already exists is left as
  // it is.
  const std::string today = root + "/" + TodayDirName();
  if (isDirectory(today)) return;
  futils::CreateDir(today);
  futils::ChownFolder(today, "www-data", "www-data");
}

// lstat keeps a link to a directory from counting as a directory. A path that cannot be examined
// counts as not empty, so an error never leads to a removal.
bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return std::filesystem::is_empty(path, ec) && !ec;
}

}  // namespace

// The day is taken in local time, for example 20261215. The eight digits and the terminator fit
// the 16-byte buffer, and localtime_r fills a caller-owned struct, so concurrent callers do not
// share a result.
std::string TodayDirName() {
  const std::time_t now = std::chrono::system_clock::to_time_t(futils::Now());
  std::tm local{};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return day;
}

// Returns the directories removed, those inside the day directories and the emptied day
// directories together. A day that fails to clean is logged and the others are still visited.
std::int64_t cleanupAllEmptyDirectories(const std::string& root) {
  const std::string tag = futils::GetCalleRuntime();
  CreateTodayDir(root);
  const std::string today = TodayDirName();
  std::int64_t count = 0;
  for (const std::string& name : directoryDirs(root)) {
    const std::string path = root + "/" + name;
    auto removed = removeEmptyDirectoriesRecursive(path, name == today);
    if (removed) {
      count += *removed;
    } else {
      rplog::Error("{} cleanupAllEmptyDirectories: Error cleaning {}: {}", tag, path,
                   removed.error().text());
    }
    // Checked again after the recursive pass, because that pass may just have emptied the
    // directory. Today's directory is exempt even when empty, since the workers need it to write
    // into.
    if (name != today && IsEmptyDir(path) && removeTree(root, name)) {
      rplog::Info("{} Removed empty day directory: {}", tag, name);
      ++count;
    }
  }
  return count;
}

// One pass over the audit storage, bounded by a file count and a duration. A second caller does
// not wait for the running pass but returns at once. Without a working database connection no
// report is handled and the empty directories stay.
void parseModSecuritySourcePath(const SourceLimits& limits) {
  const std::string tag = futils::GetCalleRuntime();
  {
    // The lock covers only the test and setting of the flag. It has to be released before the work
    // starts, because Release takes the same non-recursive mutex when the pass ends.
    std::lock_guard lock(SourcePassState().mu);
    if (SourcePassState().running) {
      rplog::Debug("{} ParseModSecuritySourcePath: Already processing, skipping", tag);
      return;
    }
    SourcePassState().running = true;
  }
  // Clears the flag on each way out, including the early returns below. Without it one failed
  // connection would leave running set and later passes would all be skipped.
  struct Release {
    ~Release() {
      std::lock_guard lock(SourcePassState().mu);
      SourcePassState().running = false;
    }
  } release;

  InitBatchProcessor();
  const std::string root = AuditDir();
  if (!isDirectory(root)) futils::CreateDir(root);
  const std::int64_t now = UnixNow();
  // The old directories go before the scan further down, so their files are not listed for
  // processing.
  if (now - SourcePassState().last_clean > std::chrono::seconds(kSourceCleanEvery).count()) {
    CleanupOldFiles(root);
    SourcePassState().last_clean = now;
  }
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} Connection to PostgreSQL failed: {}", tag, db.error().text());
    return;
  }
  futils::ChownFolder(root, "www-data", "www-data");
  const std::vector<std::string> files = directoryScanRecurse(root);
  // A "bad connection" error ends the pass without a log line; other ping errors are logged first.
  if (auto pinged = (*db)->Ping(); !pinged) {
    if (pinged.error().text().find("bad connection") == std::string::npos) {
      rplog::Error("{} {}", tag, pinged.error().text());
    }
    return;
  }
  if (!files.empty()) {
    rplog::Info("{} ParseModSecuritySourcePath: Found {} files to process (limit: {})", tag,
                files.size(), limits.maxFiles);
    const auto start = steady_clock::now();
    // The deadline is tested between files only, so a single slow report can overrun it. The
    // steady clock keeps changes of the system time out of the calculation.
    const auto deadline = start + limits.duration;
    std::size_t handled = 0;
    for (const std::string& path : files) {
      if (handled >= limits.maxFiles) {
        rplog::Info("{} ParseModSecuritySourcePath: Reached file limit ({}), stopping", tag,
                    limits.maxFiles);
        break;
      }
      if (steady_clock::now() > deadline) {
        rplog::Info("{} ParseModSecuritySourcePath: Reached time limit ({}), stopping", tag,
                    DurationText(limits.duration));
        break;
      }
      CallReportStep(limits.step, *db, path);
      ++handled;
      if (handled % 200 == 0) {
        const double elapsed = std::chrono::duration<double>(steady_clock::now() - start).count();
        rplog::Info("{} ParseModSecuritySourcePath: Progress {}/{} ({:.1f}/sec)", tag, handled,
                    files.size(), elapsed > 0 ? static_cast<double>(handled) / elapsed : 0.0);
      }
    }
    rplog::Info(
        "{} ParseModSecuritySourcePath: processed {} files in {} (remaining: {}, batch inserted: "
        "{}, dropped: {})",
        tag, handled, DurationText(steady_clock::now() - start), files.size() - handled,
        BatchInserted(), BatchDropped());
  }
  // Comes after the loop so that directories emptied while reports were handled are found in the
  // same pass.
  cleanupAllEmptyDirectories(root);
}

}  // namespace internal

// Removes each top-level directory except today's, whatever its name or age. Inside today's
// directory only subdirectories last modified more than 24 hours ago go. A failed removal is
// logged or passed over, and the rest continues.
void CleanupOldFiles(const std::string& root) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Info("{} CleanupOldFiles: Starting directory-level cleanup", tag);
  const std::string today = internal::TodayDirName();
  const std::int64_t cutoff = internal::UnixNow() - 24 * 3600;
  auto entries = internal::listBeneath(root, "");
  if (!entries) {
    rplog::Error("{} CleanupOldFiles: Cannot read {}: {}", tag, root, entries.error().text());
    return;
  }
  std::int64_t removed = 0;
  for (const internal::DirEntryInfo& entry : *entries) {
    if (!entry.dir) continue;  // files at the top are not ours to judge
    if (entry.name == today) {
      auto inside = internal::listBeneath(root, today);
      if (!inside) continue;
      for (const internal::DirEntryInfo& sub : *inside) {
        if (!sub.dir || sub.ModTime >= cutoff) continue;
        if (internal::removeTree(root, today + "/" + sub.name)) ++removed;
      }
      continue;
    }
    if (auto gone = internal::removeTree(root, entry.name); !gone) {
      rplog::Error("{} CleanupOldFiles: Failed to remove old dir {}: {}", tag,
                   root + "/" + entry.name, gone.error().text());
    } else {
      rplog::Info("{} CleanupOldFiles: Removed old date directory {}", tag, entry.name);
      ++removed;
    }
  }
  // Leaves a directory for today behind even if none existed before the clean-up.
  internal::CreateTodayDir(root);
  rplog::Info("{} CleanupOldFiles: Removed {} directories", tag, removed);
}

void ParseModSecuritySourcePath() { internal::parseModSecuritySourcePath({}); }

void ModSecurityBackgroundTojson() { internal::backgroundTojson({}); }

// Handles the reports that have lain longer than kOlderThanMinutes, with no limit on count or
// time. Unlike the source pass it does not look at the running flag.
void internal::backgroundTojson(const ReportStep& step) {
  const std::string tag = futils::GetCalleRuntime();
  InitBatchProcessor();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} Connection to PostgreSQL failed: {}", tag, db.error().text());
    return;
  }
  if (auto pinged = (*db)->Ping(); !pinged) {
    rplog::Error("{} {}", tag, pinged.error().text());
    return;
  }
  nginxsites::ModSecurityCreateCurDir();
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t now = internal::UnixNow();
  std::int64_t count = 0;
  for (const std::string& path : internal::findAllfilesRecursively(AuditDir())) {
    struct stat st;
    // A file whose time cannot be read counts as old.
    const std::int64_t minutes = ::lstat(path.c_str(), &st) == 0 ? (now - st.st_mtim.tv_sec) / 60
                                                                 : internal::kOlderThanMinutes + 1;
    if (minutes <= internal::kOlderThanMinutes) continue;  // the report workers take it
    rplog::Debug("{}: Parsing {}", tag, path);
    internal::CallReportStep(step, *db, path);
    ++count;
  }
  rplog::Info(
      "{} ModSecurityBackgroundTojson: processed {} files in {} (batch inserted: {}, dropped: {})",
      tag, count, internal::DurationText(std::chrono::steady_clock::now() - start), BatchInserted(),
      BatchDropped());
}

// Only prints the records to the debug log: no JSON file is written, nothing is stored and the
// report stays. Reading it still leaves a base64 copy in CopyDir(). Records without a rule id are
// skipped, while an encoding error ends the run.
void ParseModSecurityReportManual(const std::string& reportPath) {
  const std::string tag = futils::GetCalleRuntime();
  const std::vector<MoSecTags> records = ParseScanModSecurityReport(reportPath, MoSecHeader{});
  if (records.empty()) {
    rplog::Debug("{}: {} no rule as been found", tag, reportPath);
    return;
  }
  for (const MoSecTags& record : records) {
    if (record.Id == 0) {
      rplog::Debug("{} {} report 0 Id", tag, reportPath);
      continue;
    }
    auto text = EncodeTags(record);
    if (!text) {
      rplog::Error("{} Unable to export to json {} {}", tag, reportPath, text.error().text());
      return;
    }
    rplog::Debug("{}", *text);
  }
}

}  // namespace ModSecurityParser
