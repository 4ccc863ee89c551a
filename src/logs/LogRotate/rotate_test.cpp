// The hourly pass, the daily job, the archiver and their one lock, on a
// private root with sparse files, gzip and the real executable.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogRotate.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "internal.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "support/support.h"

namespace LogRotate {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

void Sparse(const std::string& path, std::int64_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, "");
  fs::resize_file(path, static_cast<std::uintmax_t>(bytes));
}

// Distinct lines, so that a copy cut or shifted anywhere shows.
std::string Lines(std::int64_t bytes) {
  std::string text;
  for (int i = 0; static_cast<std::int64_t>(text.size()) < bytes; ++i) {
    text += "{\"n\":" + std::to_string(i) + ",\"uri\":\"/x\"}\n";
  }
  return text;
}

// First and last line around 14 undated ones: the dates come from the 15
// first and the 15 last lines, which then overlap only in undated lines.
std::string Framed(const std::string& first, const std::string& last) {
  std::string text = first + "\n";
  for (int i = 0; i < 14; ++i) text += "undated " + std::to_string(i) + "\n";
  return text + last + "\n";
}
// Proxy lines of 2026-12-13 08:00 and 09:59 UTC.
const std::string kProxyLines = Framed("1797148800.5 1 10.0.0.1 TCP_MISS/200 5 GET /",
                                       "1797155940.5 1 10.0.0.1 TCP_MISS/200 5 GET /");

// 2026-12-03 08:15:00 UTC; every test runs in UTC unless it says otherwise.
constexpr std::int64_t kNow = 1796285700;

// Runs f in a new thread under TZ=zone: the local zone is cached per thread.
template <typename F>
void InZone(const char* zone, F f) {
  ::setenv("TZ", zone, 1);
  std::thread(f).join();
}

// Fixed clock and zone for a test body.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  void TearDown() override { futils::ResetNowForTest(); }
  std::string Log(const std::string& p) const { return root_("/var/log/nginx" + p); }
  std::string Archive(const std::string& name) const {
    return root_("/home/logrotate_backup/proxy/2026/12/3/" + name);
  }
  std::string Zcat(const std::string& gz) const { return testsupport::Capture("zcat " + gz); }
  std::string Progress() const {
    return ReadFile(root_("/usr/share/zelmar-core/ressources/logs/web/squid.legal.progress"));
  }
  testsupport::TempRoot root_;
};

TEST_F(RotateTest, ArchiveNamesFromThePath) {
  const LocalTime at{2026, 12, 3, 8, 15, 0};
  struct Case {
    const char* path;
    std::string want;
  } const cases[] = {
      {"/var/log/nginx/access.12.log", "ngix12-2026123-8"},
      {"/var/log/nginx/sub/access.3.log", "ngix3-2026123-8"},
      {"/var/log/nginx/access.0.log", "access.0.42.log"},
      {"/var/log/nginx/access.12.log.1", "access.12.1.42.log"},
      {"/var/log/nginx/access.7.log.gz", "access.7.gz.42.log"},
      {"/var/log/nginx/error.log", "error.42.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameFromPath(c.path, at, 42), c.want) << c.path;
}

TEST_F(RotateTest, SyslogDatesAndLogKinds) {
  struct Stamp {
    const char* line;
    std::int64_t want;
  } const stamps[] = {
      {"Dec 13 08:00:00 host prog: x", 1797148800},
      {"Dec  3 23:59:59 host prog: x", 1796342399},
      {"dec 13 08:00:00 lower-case month", 1797148800},
      {"Foo 13 08:00:00 host", 0},
      {"2026-12-13T08:00:00 host", 0},
      {"{\"time\":\"Dec 13 08:00:00\"}", 0},
  };
  for (const Stamp& s : stamps) EXPECT_EQ(parseLogToUnixTimestamp(s.line, 2026), s.want) << s.line;

  struct Kind {
    const char* name;
    std::string text;
    bool access;
  } const kinds[] = {
      {"native", "\n  1796285700.123    45 10.0.0.1 TCP_MISS/200 512 GET http://a/ - -\n", true},
      {"through syslog",
       "Dec 13 08:00:00 proxy squid[123]: 1796285700.1 45 10.0.0.1 TCP_MISS/200 5 GET /\n", true},
      {"json", "{\"time\":1796285700,\"status\":200}\n", false},
      {"syslog", "Dec 13 08:00:00 host nginx: started\n", false},
      // Reading stops at a line over 64 KiB.
      {"after a long line",
       std::string(70000, 'x') + "\n1796285700.1 45 10.0.0.1 TCP_MISS/200 5 GET /\n", false},
  };
  for (const Kind& k : kinds) {
    const std::string path = root_("/kind.log");
    WriteFile(path, k.text);
    EXPECT_EQ(LogIsAnAccessLog(path), k.access) << k.name;
  }
}

TEST_F(RotateTest, NameRecordsOfProxyAndSyslogFiles) {
  const std::string host = futils::CurrentHostname();
  const std::string proxy = root_("/proxy.log");
  WriteFile(proxy, kProxyLines);
  const std::string syslog = root_("/syslog.log");
  WriteFile(syslog, Framed("Dec 13 08:00:00 h p: a", "Dec 13 09:59:00 h p: b"));
  const std::string dateless = root_("/dateless.log");
  WriteFile(dateless, "1 1 10.0.0.1 TCP_MISS/200 5 GET /\n");

  InZone("Etc/GMT-2", [&] {
    // Read as UTC and broken down two hours east.
    const NameRecord s = LogIsAnGenericSyslog(syslog);
    EXPECT_EQ(s.Err, "");
    EXPECT_EQ(s.FileName, host + ".2026-12-13-10--2026-12-13-11.syslog.log");
    EXPECT_EQ(s.RelDir, "proxy/2026/12/13");

    const NameRecord p = GetProxyLogFileName(proxy);
    EXPECT_EQ(p.FileName, host + ".2026-12-13-10--2026-12-13-11.log");
    EXPECT_EQ(p.Hour, 11);

    EXPECT_EQ(GetProxyLogFileName(dateless).Err, "time start [] is too short");
    EXPECT_EQ(LogIsAnGenericSyslog(dateless).Err, "time start [0] is 0, probably failed");
  });
}

TEST_F(RotateTest, ArchivesTheMovedFileAndRemovesItAndTheWorkingCopy) {
  const std::string log = Log("/access.12.log");
  const std::string text = Lines(300000);
  WriteFile(log, text);

  SystemLogRotate(log);
  const std::string first = Archive("ngix12-2026123-8.gz");
  ASSERT_TRUE(fs::exists(first)) << Progress();
  EXPECT_EQ(Zcat(first), text);
  EXPECT_FALSE(fs::exists(log));  // moved aside, archived and removed
  EXPECT_TRUE(fs::is_empty(Log("")));
  EXPECT_TRUE(fs::is_empty(root_("/home/logrotate")));
  EXPECT_EQ(Progress(), "a:2:{s:5:\"POURC\";s:3:\"100\";s:4:\"TEXT\";s:9:\"{success}\";}");
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (const group* adm = ::getgrnam("adm"); adm != nullptr) {
    EXPECT_EQ(st.st_gid, adm->gr_gid);
  }

  // The same hour again: a second archive beside the first.
  WriteFile(log, "second\n");
  SystemLogRotate(log);
  EXPECT_EQ(Zcat(Archive("ngix12-2026123-8-" + std::to_string(kNow) + ".gz")), "second\n");
  EXPECT_EQ(Zcat(first), text);

  // Empty files give empty archives.
  const std::string empty = Log("/access.0.log");
  WriteFile(empty, "");
  SystemLogRotate(empty);
  EXPECT_EQ(Zcat(Archive("access.0." + std::to_string(kNow) + ".log.gz")), "");
}

// A pass that fails after its working copy exists (no room for the
// archive) removes the copy and leaves the log as it was.
TEST_F(RotateTest, FailedPassRemovesItsWorkingCopy) {
  const std::string log = Log("/access.12.log");
  WriteFile(log, "kept\n");
  // The archive's directory cannot be made: a file stands where it belongs.
  fs::create_directories(root_("/home/logrotate_backup"));
  WriteFile(root_("/home/logrotate_backup/proxy"), "in the way");
  SystemLogRotate(log);
  EXPECT_NE(Progress().find("{failed}"), std::string::npos) << Progress();
  EXPECT_EQ(ReadFile(log), "kept\n");
  ASSERT_TRUE(fs::is_directory(root_("/home/logrotate")));
  EXPECT_TRUE(fs::is_empty(root_("/home/logrotate")));
}

TEST_F(RotateTest, CompressedProxyAndLinkedSources) {
  // A compressed log is unpacked, archived under its own name and removed.
  const std::string gz = Log("/access.7.log.gz");
  WriteFile(Log("/plain"), "zipped\n");
  ASSERT_EQ(std::system(("gzip -c " + Log("/plain") + " > " + gz).c_str()), 0);
  SystemLogRotate(gz);
  EXPECT_FALSE(fs::exists(gz));
  EXPECT_EQ(Zcat(Archive("access.7.gz." + std::to_string(kNow) + ".log.gz")), "zipped\n");

  // A proxy access log is named and dated by its own lines.
  const std::string proxy = root_("/var/log/squid/access.log");
  const std::string lines = kProxyLines;
  fs::create_directories(root_("/var/log/squid"));
  WriteFile(proxy, lines);
  SystemLogRotate(proxy);
  EXPECT_FALSE(fs::exists(proxy));
  const std::string name = futils::CurrentHostname() + ".2026-12-13-8--2026-12-13-9.log.gz";
  EXPECT_EQ(Zcat(root_("/home/logrotate_backup/proxy/2026/12/13/" + name)), lines);

  // Without a time stamp it gets no name and stays as it is.
  const std::string dateless = root_("/var/log/squid/dateless.log");
  WriteFile(dateless, "1 1 10.0.0.1 TCP_MISS/200 5 GET /\n");
  SystemLogRotate(dateless);
  EXPECT_EQ(ReadFile(dateless), "1 1 10.0.0.1 TCP_MISS/200 5 GET /\n");
  EXPECT_TRUE(fs::is_directory(root_("/home/zelmar/tmp")));

  // A link named like a log is neither read nor emptied.
  const std::string victim = root_("/etc/victim");
  fs::create_directories(root_("/etc"));
  WriteFile(victim, "secret\n");
  fs::create_symlink(victim, Log("/access.9.log"));
  SystemLogRotate(Log("/access.9.log"));
  EXPECT_EQ(ReadFile(victim), "secret\n");
  EXPECT_FALSE(fs::exists(Archive("ngix9-2026123-8.gz")));
  EXPECT_EQ(Progress(), "a:2:{s:5:\"POURC\";s:3:\"110\";s:4:\"TEXT\";s:12:\"No such file\";}");
}

TEST_F(RotateTest, UnmountedAutomountEndsBeforeTheArchive) {
  (void)sockets::SET_INFO_INT("SquidRotateUseAutomount", 1);
  (void)sockets::SET_INFO_STR("SquidRotateAutomountRes", "nas1");
  (void)sockets::SET_INFO_STR("SquidRotateAutomountFolder", "logs");
  const std::string log = Log("/access.4.log");
  WriteFile(log, "kept\n");
  SystemLogRotate(log);
  EXPECT_EQ(ReadFile(log), "kept\n");
  EXPECT_NE(Progress().find("\"BackupMaxDaysDir "), std::string::npos) << Progress();
  EXPECT_NE(Progress().find("AutomountPath " + root_("/automounts/nas1") + " not mounted"),
            std::string::npos)
      << Progress();
}

TEST_F(RotateTest, PassSkipsNumberedRotationWhenOnlyBySchedule) {
  (void)sockets::SET_INFO_INT("SquidRotateOnlySchedule", 1);
  (void)sockets::SET_INFO_INT("NginxMaxLogFileSize", 5000);
  const std::string log = Log("/access.5.log");
  Sparse(log, 1024 * kMiB);
  WriteFile(log + ".1", "one");
  WriteFile(log + ".2", "two");
  WriteFile(log + ".3", "three");

  ScanPeriod();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log + ".1"), static_cast<std::uintmax_t>(1024 * kMiB));
  EXPECT_EQ(ReadFile(log + ".2"), "one");
  EXPECT_EQ(ReadFile(log + ".3"), "two");
  EXPECT_FALSE(fs::exists(log + ".4"));
  EXPECT_FALSE(fs::exists(root_("/home/logrotate_backup/proxy")));
}

// What one pass does with a size limit setting: access logs above it are
// archived, fixed logs at it emptied, links never touched.
TEST_F(RotateTest, PassHonoursTheSizeLimit) {
  struct Case {
    const char* limit;  // LogsRotateDefaultSizeRotation
    bool rotated;
  } const cases[] = {{"3", true}, {"0", false}, {"-2", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit ") + c.limit);
    testsupport::TempRoot root;
    (void)sockets::SET_INFO_STR("LogsRotateDefaultSizeRotation", c.limit);
    const std::string access = root("/var/log/nginx/access.6.log");
    const std::string text = Lines(4 * kMiB);
    fs::create_directories(root("/var/log/nginx"));
    WriteFile(access, text);
    const std::string fixed = root("/var/log/nginx/modSecError.log");
    Sparse(fixed, 3 * kMiB);
    const std::string below = root("/var/log/nginx/error.log");
    Sparse(below, 3 * kMiB - 1);
    const std::string victim = root("/etc/victim");
    Sparse(victim, 4 * kMiB);
    fs::create_symlink(victim, root("/var/log/nginx/access.9.log"));
    fs::create_symlink(victim, root("/var/log/nginx/debug.log"));

    ScanPeriod();
    const std::string archive = root("/home/logrotate_backup/proxy/2026/12/3/ngix6-2026123-8.gz");
    EXPECT_EQ(fs::exists(archive), c.rotated);
    // Archived: moved aside, archived and removed; the writer makes it anew.
    EXPECT_EQ(fs::exists(access), !c.rotated);
    if (!c.rotated) {
      EXPECT_EQ(fs::file_size(access), text.size());
    }
    EXPECT_EQ(fs::file_size(fixed), c.rotated ? 0u : 3u * kMiB);
    EXPECT_EQ(fs::file_size(below), 3u * kMiB - 1);
    EXPECT_EQ(fs::file_size(victim), 4u * kMiB);
    EXPECT_TRUE(fs::is_symlink(root("/var/log/nginx/access.9.log")));
    EXPECT_FALSE(fs::exists(root("/home/logrotate_backup/proxy/2026/12/3/ngix9-2026123-8.gz")));
    if (c.rotated) {
      EXPECT_EQ(Zcat(archive), text);
      struct stat st {};
      ASSERT_EQ(::stat(archive.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_TRUE(fs::is_empty(root("/home/logrotate")));
    }
  }
}

TEST_F(RotateTest, PassCleansDirectoriesRealtimeAndUploads) {
  fs::create_directories(Log("/12"));
  fs::create_directories(Log("/13"));
  WriteFile(Log("/13/keep"), "x");
  fs::create_directories(Log("/cache"));
  Sparse(Log("/realtime/5.log"), 51 * kMiB);
  Sparse(Log("/realtime/6.log"), 51 * kMiB - 100 * 1024);
  Sparse(Log("/response_times/5.log"), 51 * kMiB);
  const auto aged = [&](const std::string& path, std::int64_t seconds) {
    Sparse(path, 1);
    const timespec times[2] = {{kNow - seconds, 0}, {kNow - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  aged(root_("/home/nginx/uploads/young"), 119 * 60 + 59);
  aged(root_("/home/nginx/uploads/old"), 120 * 60);
  aged(root_("/var/log/pagespeed/young"), 1439 * 60 + 59);
  aged(root_("/var/log/pagespeed/old"), 1440 * 60);
  Sparse(root_("/var/log/reverse-proxy.log"), 101 * kMiB);
  Sparse(root_("/var/log/client-metrics.log"), 150 * kMiB);

  ScanPeriod();
  EXPECT_FALSE(fs::exists(Log("/12")));
  EXPECT_TRUE(fs::exists(Log("/13/keep")));
  EXPECT_TRUE(fs::exists(Log("/cache")));
  EXPECT_FALSE(fs::exists(Log("/realtime/5.log")));
  EXPECT_TRUE(fs::exists(Log("/realtime/6.log")));
  EXPECT_FALSE(fs::exists(Log("/response_times/5.log")));
  EXPECT_TRUE(fs::exists(root_("/home/nginx/uploads/young")));
  EXPECT_FALSE(fs::exists(root_("/home/nginx/uploads/old")));
  EXPECT_TRUE(fs::exists(root_("/var/log/pagespeed/young")));
  EXPECT_FALSE(fs::exists(root_("/var/log/pagespeed/old")));
  EXPECT_EQ(fs::file_size(root_("/var/log/reverse-proxy.log")), 0u);
  EXPECT_EQ(fs::file_size(root_("/var/log/client-metrics.log.1")), 150u * kMiB);
}

// True once some process waits for the archiver's lock file.
bool LockWaited() {
  struct stat st {};
  if (::stat(LockFilePath().c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(RotateTest, DailyJobWaitsForThePass) {
  const std::string log = Log("/access.3.log");
  WriteFile(log, "line\n");
  auto held = std::make_unique<ArchiverLock>();
  std::thread daily([] { CleanNginxLogsSchedule(); });
  ASSERT_TRUE(WaitUntil(LockWaited));
  EXPECT_EQ(ReadFile(log), "line\n");
  held.reset();
  daily.join();
  EXPECT_EQ(Zcat(Archive("ngix3-2026123-8.gz")), "line\n");
  EXPECT_FALSE(fs::exists(log));  // moved aside, archived and removed
}

TEST_F(RotateTest, CommandLineRotationWaitsForTheDaemonsPass) {
  futils::ResetNowForTest();  // the child runs on the real clock
  (void)sockets::SET_INFO_STR("LogsRotateDefaultSizeRotation", "5");
  const std::string log = Log("/access.8.log");
  const std::string text = Lines(6 * kMiB);
  WriteFile(log, text);
  testsupport::StubHostPrograms(root_);
  auto held = std::make_unique<ArchiverLock>();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(RP_BINARY_DIR "/reverse-proxy", "reverse-proxy", "-rotate", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil(LockWaited));
  EXPECT_EQ(fs::file_size(log), text.size());
  held.reset();
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(log));  // moved aside, archived and removed
  std::string archived;
  for (const auto& e : fs::recursive_directory_iterator(root_("/home/logrotate_backup"))) {
    if (e.path().filename().string().rfind("ngix8-", 0) == 0) archived = Zcat(e.path().string());
  }
  EXPECT_EQ(archived, text);
}

// Numbered records at 20,000 a second through a rotation, run by this
// process, which owns the writer as the daemon does (the archiver alone,
// and the hourly pass, which also closes every file of the writer), and by
// "-rotate" from the command line while this process writes: the archive
// and the live file together hold every number once. The site's log holds
// records before the rotation begins.
TEST_F(RotateTest, RotationLosesNoRecordTheWriterAppends) {
  using Steady = std::chrono::steady_clock;
  futils::ResetNowForTest();  // the command line runs on the real clock
  testsupport::StubHostPrograms(root_);
  (void)sockets::SET_INFO_STR("LogsRotateDefaultSizeRotation", "1");
  fs::create_directories(Log(""));
  enum class By { kArchiver, kPass, kCommandLine };
  struct Case {
    const char* name;
    std::int64_t site;
    By by;
  } const cases[] = {{"by the daemon's archiver", 4242, By::kArchiver},
                     {"by the daemon's hourly pass", 4244, By::kPass},
                     {"from the command line", 4243, By::kCommandLine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Log("/access." + std::to_string(c.site) + ".log");
    std::atomic<bool> rotated{false};
    std::int64_t sent = 0;
    std::thread producer([&] {
      const std::string pad(100, '.');
      const auto start = Steady::now();
      std::optional<Steady::time_point> end;
      while (!end || Steady::now() < *end) {
        const auto due =
            std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count() /
            50;
        while (sent < due) {
          NginxLogging::LogToLegacy(fmt::format("{{\"seq\":{},\"pad\":\"{}\"}}", sent++, pad),
                                    c.site);
        }
        // Half a second more once the rotation is over.
        if (!end && rotated) end = Steady::now() + std::chrono::milliseconds(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Above the 1 MB limit of the pass: 2 whole megabytes.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      return fs::file_size(log, ec) >= static_cast<std::uintmax_t>(5 * kMiB / 2) && !ec;
    }));
    if (c.by == By::kCommandLine) {
      const std::string out =
          testsupport::Capture(RP_BINARY_DIR "/reverse-proxy -rotate 2>&1; echo rc=$?");
      EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    } else if (c.by == By::kPass) {
      ScanPeriod();
    } else {
      SystemLogRotate(log);
    }
    rotated = true;
    producer.join();
    ASSERT_TRUE(NginxLogging::FlushLogWriter(std::chrono::seconds(30)));

    std::string all = ReadFile(log);
    std::size_t archives = 0;
    const std::string prefix = "ngix" + std::to_string(c.site) + "-";
    for (const auto& e : fs::recursive_directory_iterator(root_("/home/logrotate_backup"))) {
      if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
      all += Zcat(e.path().string());
      ++archives;
    }
    EXPECT_EQ(archives, 1u);
    std::vector<int> seen(static_cast<std::size_t>(sent), 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = all.find("{\"seq\":", at)) != std::string::npos; ++lines) {
      at += 7;
      const auto n = std::strtoll(all.c_str() + at, nullptr, 10);
      ASSERT_TRUE(n >= 0 && n < sent) << n;
      ++seen[static_cast<std::size_t>(n)];
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(sent));
    const auto lost = std::count(seen.begin(), seen.end(), 0);
    const auto twice = std::count_if(seen.begin(), seen.end(), [](int k) { return k > 1; });
    EXPECT_EQ(lost, 0) << "of " << sent;
    EXPECT_EQ(twice, 0) << "of " << sent;
  }
}

}  // namespace
}  // namespace LogRotate
