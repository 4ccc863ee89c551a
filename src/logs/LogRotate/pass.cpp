#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <thread>

#include "LogRotate.h"
#include "core/futils/caller.h"
#include "core/futils/elasticpool.h"
#include "core/futils/files.h"
#include "core/futils/nofollow.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "internal.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "storage/notifs/notifs.h"

namespace LogRotate {

namespace {

// Truncated in place at the size limit, in this order.
constexpr const char* kFixedLogs[] = {
    "/var/log/nginx/access-error.log", "/var/log/nginx/modSecError.log",
    "/var/log/nginx/crowdsec.log",     "/var/log/nginx/pagespeed.log",
    "/var/log/nginx/error.log",        "/var/log/nginx/service.log",
    "/var/log/nginx/antivirus.log",    "/var/log/nginx/sla.log",
    "/var/log/nginx/modsec_audit.log", "/var/log/nginx/lua.log",
    "/var/log/nginx/uf/access.log",    "/var/log/nginx-prometheus-exporter.log",
    "/var/log/verdictip-post.log",     "/var/log/nginx/debug.log",
};

std::string NginxLogDir() { return futils::Root("/var/log/nginx"); }

// Below 1 counts as the default: a negative limit would empty every log.
std::int64_t SizeSetting(const char* key, std::int64_t fallback) {
  const std::int64_t value = sockets::GET_INFO_INT(key);
  return value < 1 ? fallback : value;
}
std::int64_t SizeLimit() { return SizeSetting("LogsRotateDefaultSizeRotation", 100); }

// "12", "+3", "-0": an optional sign and digits, as a per-site directory is named.
bool IsDecimal(const std::string& name) {
  const std::size_t start = !name.empty() && (name[0] == '+' || name[0] == '-') ? 1 : 0;
  return name.size() > start && name.find_first_not_of("0123456789", start) == std::string::npos;
}

// lstat size of a regular file; nothing for links, directories and missing files.
bool RegularSize(const std::string& path, std::int64_t* bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *bytes = st.st_size;
  return true;
}

// Archives every per-site access log above limit_mb whole megabytes.
void ArchiveAbove(std::int64_t limit_mb) {
  const std::string tag = futils::GetCalleRuntime();
  for (const std::string& path : RegularFilesBelow(NginxLogDir())) {
    if (!IsSiteAccessLog(path)) {
      rplog::Debug("{} SKIP {}", tag, path);
      continue;
    }
    std::int64_t bytes = 0;
    if (!RegularSize(path, &bytes)) continue;
    const std::int64_t size_mb = bytes / kMiB;
    rplog::Debug("{} {} -> {}MB ( need {}MB)", tag, path, size_mb, limit_mb);
    if (size_mb <= limit_mb) continue;
    (void)notifs::TosyslogGen(fmt::format("{} Perform {} log rotation {}MB", tag, path, size_mb),
                              "logrotate");
    SystemLogRotate(path);
  }
}

// Deletes the entries directly inside dir but directories whose
// modification is at least min_age minutes old. The directory belongs to
// www-data: it is opened without following a link on the way and its
// entries are removed beneath that descriptor, never through a link.
void DeleteOlderThan(const std::string& dir, std::int64_t min_age) {
  const std::string tag = futils::GetCalleRuntime();
  auto opened = futils::SafeDir::Open(dir);
  if (!opened) {
    if (futils::IsLinkRefused(opened.error())) rplog::Warn("{} {}", tag, opened.error().text());
    return;
  }
  auto entries = opened->List();
  if (!entries) return;
  const std::int64_t now = futils::TimeStamp();
  for (const auto& e : *entries) {
    if (S_ISDIR(e.st.st_mode) || (now - e.st.st_mtim.tv_sec) / 60 < min_age) continue;
    if (auto r = opened->Remove(e.name); !r) rplog::Error("{} {}", tag, r.error().text());
  }
}

void cleanNginxRealtimePath(const std::string& dir) {
  if (!futils::IsDirDirectory(dir)) return;
  const std::string tag = futils::GetCalleRuntime();
  for (const std::string& name : futils::DirectoryScan(dir)) {
    const std::string path = dir + "/" + name;
    std::int64_t bytes = 0;
    if (!RegularSize(path, &bytes)) continue;
    rplog::Debug("{} {} = {}", tag, path, bytes / kMiB);
    if (bytes / kMiB > 50) futils::DeleteFile(path);
  }
}

void RunPass() {
  const std::string tag = futils::GetCalleRuntime();
  NginxLogging::CloseAllWriters();
  RotateMe();
  const std::int64_t limit = SizeLimit();
  (void)RotateFileNumbered(futils::Root("/var/log/client-metrics.log"), 150, 5);
  // The walk lists before it moves: a copy made here is not rotated again.
  std::set<std::string> moved;
  for (const std::string& path : RegularFilesBelow(NginxLogDir())) {
    if (!IsSiteAccessLog(path) || moved.count(path) != 0) continue;
    if (RotateFileNumbered(path, 1024, 3)) {
      for (int i = 1; i <= 3; ++i) moved.insert(path + "." + std::to_string(i));
    }
  }
  for (const char* fixed : kFixedLogs) {
    const std::string path = futils::Root(fixed);
    std::int64_t bytes = 0;
    if (!RegularSize(path, &bytes)) continue;
    if (static_cast<double>(bytes) / kMiB >= static_cast<double>(limit)) {
      (void)TruncateNoFollow(path);
    }
  }
  for (const std::string& name : futils::DirDirs(NginxLogDir())) {
    if (!IsDecimal(name)) continue;
    const std::string dir = "/var/log/nginx/" + name;
    if (auto removed = futils::RemoveDirectoryIfEmpty(futils::Root(dir)); !removed) {
      rplog::Error("{} {} {}", tag, dir, removed.error().text());
    }
  }
  if (LoadSettings().SquidRotateOnlySchedule != 0) {
    rplog::Debug("{} Only by schedule... skiping", tag);
  } else {
    ArchiveAbove(limit);
  }
  CleanLogsEmergency();
  CleanNginxRealtime();
  CleanUploads();
}

// Runs `pass` in a thread of its own at the road's consumers' priority and
// waits for it. A pass copies and compresses every large log (most of a
// core for seconds); run by the scheduler it shares the processors with the
// log road's workers, and at their priority or above it would take their
// share while the socket fills.
void BelowTheRoad(const std::function<void()>& pass) {
  std::exception_ptr failed;
  std::jthread([&] {
    futils::AdjustThreadPriority(futils::kConsumerNice);
    try {
      ArchiverLock lock;
      pass();
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) std::rethrow_exception(failed);
}

void ArchiveAllSiteLogs(const std::string& tag) {
  NginxLogging::CloseAllWriters();
  for (const std::string& path : RegularFilesBelow(NginxLogDir())) {
    if (!IsSiteAccessLog(path)) continue;
    std::int64_t bytes = 0;
    if (!RegularSize(path, &bytes)) continue;
    (void)notifs::TosyslogGen(
        fmt::format("{} Perform {} log rotation {}MB", tag, path, bytes / kMiB), "logrotate");
    rplog::Info("Perform log rotation of the reverse-proxy {}", path);
    SystemLogRotate(path);
  }
}

}  // namespace

void ScanPeriod() { BelowTheRoad(RunPass); }

void CleanNginxLogsSchedule() {
  const std::string tag = futils::GetCalleRuntime();
  BelowTheRoad([&tag] { ArchiveAllSiteLogs(tag); });
}

void CleanLogsEmergency() {
  NginxLogging::CloseAllWriters();
  ArchiveAbove(SizeSetting("NginxMaxLogFileSize", 300));
}

void RotateMe() {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t limit = SizeLimit();
  const std::string path = futils::Root("/var/log/reverse-proxy.log");
  std::int64_t bytes = 0;
  (void)RegularSize(path, &bytes);
  const std::int64_t size_mb = bytes / kMiB;
  rplog::Debug("{} Current: {}MB, MAX:{}MB", tag, size_mb, limit);
  if (size_mb > limit) {
    if (auto emptied = TruncateNoFollow(path); !emptied) {
      rplog::Error("{} Error truncating log file: {} {}", tag, path, emptied.error().text());
    }
  }
  rplog::Info("{} Removed service log file...", tag);
}

void CleanNginxRealtime() {
  // NginxRealTimeLogSize stays unread: the 50 MB threshold is fixed.
  cleanNginxRealtimePath(futils::Root("/var/log/nginx/realtime"));
  cleanNginxRealtimePath(futils::Root("/var/log/nginx/response_times"));
}

void CleanUploads() {
  DeleteOlderThan(futils::Root("/home/nginx/uploads"), 120);
  DeleteOlderThan(futils::Root("/var/log/pagespeed"), 1440);
}

}  // namespace LogRotate
