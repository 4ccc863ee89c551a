/*
 * Turns one log file into a compressed archive in a directory tree by year, month and day.
 * SystemLogRotate drives the steps in a fixed order: a plain log is renamed and left until its
 * writers close it, a .gz is expanded into the temporary directory, and then the content, or
 * failing that the path, gives the name and date. The text goes through a working copy under
 * LogRotatePath and is compressed from there into the directory that GetBackupMaxDaysDir picks.
 * That function may mount a share, which CleanBackupMaxDaysDir unmounts after a success. Progress
 * 100 marks success and 110 a failure.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "LogRotate.h"
#include "core/amount/amount.h"
#include "core/compressor/compressor.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "internal.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "storage/notifs/notifs.h"

namespace LogRotate {

namespace {

constexpr std::string_view kProgress = "squid.legal.progress";
constexpr std::string_view kSyslogTag = "logrotate";
// Longer than the log writer's own periodic rotation check, which closes a
// moved file even when no line comes for it.
constexpr std::chrono::seconds kWriterLetGo{45};

void Progress(int percent, std::string_view text) {
  (void)notifs::BuildProgress(percent, text, kProgress);
}
void Syslog(const std::string& text) { (void)notifs::TosyslogGen(text, kSyslogTag); }
void Notify(const std::string& subject) {
  (void)notifs::SquidAdminMysql(notifs::kFailure, subject, "", "SystemLogRotate", 3519);
}

bool EndsWith(const std::string& s, std::string_view end) {
  // The size test must come first because sizes are unsigned: for "a" and ".gz" the start 1 - 3
  // would wrap to a huge offset and compare would throw.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not matched again:
  // "x.log.log.log" with ".log.log" to ".log" gives "x.log.log". `from` must not be empty, or the
  // loop would insert without end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a regular file gives false, as does a missing
  // path.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool ifDirMounted(const std::string& path) {
  std::ifstream in("/proc/mounts");
  if (!in) {
    // An unreadable mount table counts as "not mounted", so getAutomountPath fails rather than
    // writing into a bare local directory.
    rplog::Error("{} Error opening /proc/mounts: cannot read", futils::GetCalleRuntime());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

futils::Result<std::string> getAutomountPath(const BackupSettings& settings) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string resource = futils::Root("/automounts/" + settings.SquidRotateAutomountRes);
  // Listing the resource is what makes the automounter mount it.
  (void)futils::DirectoryScan(resource);
  if (!ifDirMounted(resource)) {
    return futils::Fail(fmt::format("{} AutomountPath {} not mounted", tag, resource));
  }
  const std::string folder = resource + "/" + settings.SquidRotateAutomountFolder;
  std::error_code ec;
  if (!futils::IsDirDirectory(folder)) std::filesystem::create_directories(folder, ec);
  const std::string stamp = futils::TimeStampToString();
  // A mounted share can still refuse writes, so a small file named after the current time is
  // written as a test. `ec` stays clear when the folder was already there, which lets one
  // condition cover both the create and the write.
  if (ec || !futils::FilePutContents(folder + "/" + stamp, stamp)) {
    return futils::Fail(fmt::format("{} AutomountPath {} Permission denied", tag, resource));
  }
  return folder;
}

futils::Result<std::string> GetBackupMaxDaysDir(const BackupSettings& settings) {
  // Automount wins over the NAS setting, and the local directory is used only when both are off.
  // CleanBackupMaxDaysDir repeats these two tests, so a change to the order here has to be made
  // there too.
  if (settings.UseAutomount == 1) return getAutomountPath(settings);
  // Settings hold appliance paths; a test root holds the appliance.
  if (settings.BackupSquidLogsUseNas == 0) return futils::Root(settings.BackupMaxDaysDir);
  std::string folder = sockets::GET_INFO_STR("BackupSquidLogsNASFolder2");
  // A folder name of fewer than three characters, an unset one included, falls back to the
  // default: "ab" is replaced, "abc" is kept.
  if (folder.size() < 3) folder = "zelmar-backup-syslog";
  const std::string mount_point = futils::Root(settings.NasMountPoint);
  futils::CreateDir(mount_point);
  if (auto mounted = MountTONas(); !mounted) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), mounted.error().text());
    return mounted.error();
  }
  return fmt::format("{}/{}", mount_point, folder);
}

void CleanBackupMaxDaysDir(const BackupSettings& settings) {
  // Only the NAS branch of GetBackupMaxDaysDir mounts at NasMountPoint; with automount or a local
  // directory there is nothing to unmount.
  if (settings.UseAutomount == 1 || settings.BackupSquidLogsUseNas == 0) return;
  (void)amount::Unmount(futils::Root(settings.NasMountPoint));
}

void SystemLogRotate(const std::string& path) {
  const std::string tag = futils::GetCalleRuntime();
  // The clock is read once, so the moved file, the fallback name and the suffix of a duplicate
  // archive all carry the same stamp.
  const std::int64_t now = futils::TimeStamp();
  LocalTime date = BreakDown(now);
  const BackupSettings settings = LoadSettings();

  // A link named like a log is not ours to archive or empty.
  if (!IsRegularFile(path)) {
    Progress(110, "No such file");
    rplog::Debug("{} {} no such file", tag, path);
    return;
  }
  // This name and the current date are defaults; they stand only when neither content test below
  // recognises the file.
  std::string name = NameFromPath(path, date, now);
  // `file` is the input that is analysed and finally removed or emptied, `source` is what gets
  // copied to the working file, and `shown` is the path put in messages. They start equal and part
  // as the input is moved, expanded or copied.
  std::string file = path;
  std::string source = path;
  std::string shown = path;

  // A file that a writer appends to is moved aside, never emptied in place:
  // the writer reopens its path, and what it wrote until then is in the
  // moved file, which is archived once nobody holds it any more.
  std::string moved;
  // A run that fails before the archive exists puts the file back where the
  // writer has not made a new one; else the moved file waits for a later pass.
  auto put_back = [&] {
    // For a .gz input `moved` stays empty and there is nothing to put back.
    if (moved.empty() || PutBack(moved, path)) return;
    rplog::Error("{} {} stays as {} for a later rotation", tag, path, moved);
  };
  if (!EndsWith(path, ".gz")) {
    auto aside = MoveAside(path, now);
    if (!aside) {
      rplog::Error("{} {}", tag, aside.error().text());
      Progress(110, "{failed}");
      return;
    }
    moved = file = source = *aside;
    // This process's writer lets go at once; the daemon's, when this runs
    // from the command line, as soon as it sees the move.
    NginxLogging::CloseWritersOf(path);
    // The wait has to follow the rename and the close request. A process still holding the file
    // could add lines after the copy was taken, and those would be lost when the moved file is
    // deleted.
    if (const auto held = WaitUntilClosed(moved, kWriterLetGo); !held.empty()) {
      rplog::Error("{} {} is still written by process {}: left as {} for a later rotation", tag,
                   path, held.front(), moved);
      Progress(110, "{failed}");
      return;
    }
  }

  if (EndsWith(path, ".gz")) {
    Progress(10, "{uncompress}");
    // "/data/squid.gz" expands to "squid.log" in the temporary directory. For a path without a
    // slash rfind gives npos, and npos + 1 is 0, so the whole path is taken as the name.
    const std::string plain =
        futils::TEMPDIR() + "/" + ReplaceAll(path.substr(path.rfind('/') + 1), ".gz", ".log");
    if (auto done = compressor::UnCompressGZ(path, plain); !done) {
      const std::string err = done.error().text();
      Syslog(fmt::format("{} Error uncompress {} {}", tag, path, err));
      rplog::Error("{} uncompress {} {}", tag, path, err);
      Progress(110, err);
      // Only a bad file under an upload directory is deleted; any other .gz that fails to expand
      // stays where it is.
      if (path.find("/conf/upload") != std::string::npos) futils::DeleteFile(path);
      return;
    }
    // From here the expanded file alone holds the content, and it takes the place of the .gz in
    // all later steps.
    futils::DeleteFile(path);
    file = source = plain;
  }

  Progress(20, "Analyze file");
  // This test must come before the generic syslog one: proxy lines carried through syslog also
  // start with a syslog date and would pass as generic.
  if (LogIsAnAccessLog(file)) {
    const NameRecord record = GetProxyLogFileName(file);
    const std::string copy = futils::TEMPDIR() + "/" + record.FileName;
    // The result starts as a failure with the record's error, so the one check below covers both a
    // missing name and a failed copy.
    futils::Result<> copied = futils::Fail(record.Err);
    if (!record.FileName.empty()) copied = CopyAsLog(file, copy);
    if (!copied) {
      rplog::Error("{} {} --> {} {} ", tag, file, record.FileName, copied.error().text());
      put_back();
      return;
    }
    (void)TruncateNoFollow(file);
    name = record.FileName;
    // Year, month and day come from the end of the log, so the archive is filed under the day the
    // log ends, not the day of the rotation.
    date = LocalTime{static_cast<int>(record.Year), static_cast<int>(record.Month),
                     static_cast<int>(record.Day)};
    Progress(20, name);
    source = shown = copy;
  } else if (const NameRecord record = LogIsAnGenericSyslog(file); record.Err.empty()) {
    rplog::Debug("{} {} is a Generic Syslog", tag, file);
    name = record.FileName;
    date = LocalTime{static_cast<int>(record.Year), static_cast<int>(record.Month),
                     static_cast<int>(record.Day)};
  }

  const std::string work = futils::Root(settings.LogRotatePath);
  rplog::Debug("{} BackupSettings.LogRotatePath = {}", tag, work);
  if (!futils::IsDirDirectory(work)) {
    rplog::Debug("{} Create Directory {}", tag, work);
    futils::CreateDir(work);
  }
  // The result of the create call is not looked at; this second test decides whether the run can
  // go on.
  if (!futils::IsDirDirectory(work)) {
    Syslog(fmt::format("{}: Unable to rotate {} (Cannot create directory {})", tag, file, work));
    const std::string text =
        fmt::format("Log rotation: Unable to rotate {} (Cannot create directory {})", file, work);
    Notify(text);
    rplog::Error("{}", text);
    Progress(110, "{failed}");
    put_back();
    return;
  }

  // Some names already end in ".log" and some do not: "ngix12-2026123-8" gains the suffix, while
  // "access.12.1.log" would get it twice and is folded back to one.
  const std::string working = ReplaceAll(work + "/" + name + ".log", ".log.log", ".log");
  // A pass that fails at any step from here (a full disk) leaves no
  // working copy behind.
  struct RemoveWorking {
    // A reference is enough because `working` is declared earlier and so is destroyed later. The
    // guard exists before the copy starts, so a half-written copy is removed as well.
    const std::string& path;
    ~RemoveWorking() { futils::DeleteFile(path); }
  } remove_working{working};
  rplog::Debug("{} Copy {} to {}", tag, shown, working);
  Progress(50, working);
  if (auto copied = CopyAsLog(source, working); !copied) {
    const std::string err = copied.error().text();
    Syslog(fmt::format("{}: Unable to copy {} to {} with error {}", tag, shown, working, err));
    const std::string text =
        fmt::format("Log rotation: Unable to copy {} to {} with error {}", shown, working, err);
    Notify(text);
    rplog::Error("{} {}", tag, text);
    Progress(110, "{failed}");
    put_back();
    return;
  }
  rplog::Debug("{} MovedFilePath=[{}]", tag, working);
  if (!IsRegularFile(working)) {
    rplog::Error("{} {} no such file", tag, working);
    put_back();
    return;
  }

  auto root = GetBackupMaxDaysDir(settings);
  if (!root) {
    Syslog(fmt::format("{}: Unable to get Destination directory {}", tag, root.error().text()));
    Progress(110, "BackupMaxDaysDir " + root.error().text());
    put_back();
    return;
  }
  rplog::Debug("{} MovedFilePath=[{}]", tag, working);
  Progress(55, name);
  const std::string dated =
      fmt::format("{}/proxy/{}/{}/{}", *root, date.year, date.month, date.day);
  rplog::Debug("{} FinalDirectory: {}", tag, dated);
  futils::CreateDir(dated);
  if (!futils::IsDirDirectory(dated)) {
    Syslog(fmt::format("{}: Unable to rotate {} (Cannot create directory {})", tag, file, dated));
    const std::string text =
        fmt::format("Log rotation: Unable to Create Directory {} with error", dated);
    rplog::Error("{}", text);
    Notify(text);
    Progress(110, "{failed}");
    put_back();
    return;
  }

  std::string archive = fmt::format("{}/{}.gz", dated, name);
  // A second rotation of site 12 within the same hour finds "ngix12-2026123-8.gz" taken and adds
  // the Unix time, so the earlier archive is kept.
  if (futils::FileExists(archive)) archive = fmt::format("{}/{}-{}.gz", dated, name, now);
  rplog::Debug("{} Compressed file: {}", tag, archive);
  Progress(70, "{compressing}");
  const std::string compressing = fmt::format("{} Compressing {}", tag, working);
  rplog::Debug("{}", compressing);
  Syslog(compressing);

  // Created first with its final mode: the archive holds client requests.
  auto compressed = CreateAsLog(archive);
  // `created` records that the archive is this run's own. When CreateAsLog fails because something
  // already has that name, the clean-up below must not delete it.
  const bool created = compressed.has_value();
  if (created) compressed = compressor::CompressGZ(working, archive);
  if (!compressed) {
    const std::string err = compressed.error().text();
    Syslog(
        fmt::format("{}: Unable to Compress {} to {} with error {}", tag, working, archive, err));
    rplog::Error("{} Unable to Compress {} to {} with error {}", tag, working, archive, err);
    if (created) futils::DeleteFile(archive);
    Progress(110, "{failed}");
    put_back();
    return;
  }

  // The input goes only now that compression has succeeded. `moved` is empty just for .gz input,
  // where `file` is the expanded copy.
  if (!moved.empty()) {
    rplog::Debug("{} Remove {}", tag, moved);
    futils::DeleteFile(moved);
  } else {
    rplog::Debug("{} Truncat {}", tag, file);
    // A failure here is only logged, since the archive is already complete.
    if (auto emptied = TruncateNoFollow(file); !emptied) {
      rplog::Error("{} {}", tag, emptied.error().text());
    }
  }
  rplog::Info("Success Rotate file to [{}]", archive);
  Syslog(fmt::format("{}: Success Rotate file {} to [{}] ", tag, shown, archive));
  Progress(100, "{success}");
  CleanBackupMaxDaysDir(settings);
  MoveToNas();
}

}  // namespace LogRotate
