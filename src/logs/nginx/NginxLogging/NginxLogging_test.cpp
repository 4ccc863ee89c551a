#include "logs/nginx/NginxLogging/NginxLogging.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "logs/nginx/NginxLogging/internal.h"
#include "support/support.h"

namespace NginxLogging {
namespace {

namespace fs = std::filesystem;

// A root with the directories the syslog listener creates before it starts
// the writer, and the daemon log inside it.
struct WriterRoot {
  testsupport::TempRoot root;
  WriterRoot() {
    fs::create_directories(root("/var/log/nginx/realtime"));
    fs::create_directories(root("/var/log/nginx/response_times"));
    EXPECT_TRUE(rplog::Setup(false));
  }
  std::string Read(std::string_view p) const { return testsupport::ReadFile(root(p)); }
  std::string DaemonLog() const { return Read("/var/log/reverse-proxy.log"); }
};

void Flush() { ASSERT_TRUE(FlushLogWriter(testsupport::kWaitLimit)); }

// Runs first: under ctest every case has a process of its own; in a plain
// run of the binary this case still comes before any enqueue.
TEST(LogWriter, DiagnosticsBeforeStartReadZeroAndNotInitialized) {
  const LogWriterDiagnostics d = GetDiagnostics();
  EXPECT_EQ(d.ToJson(),
            "{\"channel_size\":100000,\"channel_len\":0,\"channel_cap\":0,"
            "\"channel_usage_pct\":0,\"dropped_logs\":0,\"realtime_writers\":0,"
            "\"legacy_writers\":0,\"latency_writers\":0,\"single_file_writers\":0,"
            "\"initialized\":false}");
}

TEST(LogWriter, EachKindLandsInItsFileWithItsLineEnd) {
  WriterRoot t;
  struct Case {
    const char* name;
    std::function<void()> enqueue;
    const char* file;
    const char* content;
  };
  const std::vector<Case> cases = {
      {"realtime", [] { LogToTemp("x", 5); }, "/var/log/nginx/realtime/5.log", "x\n"},
      {"realtime site 0", [] { LogToTemp("z", 0); }, "/var/log/nginx/realtime/0.log", "z\n"},
      {"legacy", [] { LogToLegacy("a", 5); }, "/var/log/nginx/access.5.log", "a\n"},
      {"latency", [] { LogToLatency("l", 9); }, "/var/log/nginx/response_times/9.log", "l\n"},
      {"crowdsec keeps the text as is", [] { LogToCrowdSec("c"); }, "/var/log/nginx/crowdsec.log",
       "c"},
      {"pagespeed", [] { LogToPagespeed("p"); }, "/var/log/nginx/pagespeed.log", "p\n"},
      {"service", [] { LogToService("s"); }, "/var/log/nginx/service.log", "s\n"},
      {"lua", [] { LogToLua("u"); }, "/var/log/nginx/lua.log", "u\n"},
      {"error", [] { LogToError("e"); }, "/var/log/nginx/error.log", "e\n"},
      {"debug", [] { LogToDebug("d"); }, "/var/log/nginx/debug.log", "d\n"},
      {"access-error", [] { LogToAccessError("ae"); }, "/var/log/nginx/access-error.log", "ae\n"},
      {"modsec", [] { LogToModSecError("m"); }, "/var/log/nginx/modSecError.log", "m\n"},
      {"filebeat", [] { LogToFilebeat("f"); }, "/var/log/nginx/realtime/filebeat.log", "f\n"},
  };
  for (const Case& c : cases) c.enqueue();
  Flush();
  for (const Case& c : cases) EXPECT_EQ(t.Read(c.file), c.content) << c.name;
  const LogWriterDiagnostics d = GetDiagnostics();
  EXPECT_EQ(d.RealtimeWriters, 2);
  EXPECT_EQ(d.LegacyWriters, 1);
  EXPECT_EQ(d.LatencyWriters, 1);
  EXPECT_EQ(d.SingleFileWriters, 9);
  EXPECT_TRUE(d.Initialized);
}

TEST(LogWriter, PerSiteFilesAreReadableByGroupAdmOnly) {
  WriterRoot t;
  umask(022);
  testsupport::WriteFile(t.root("/var/log/nginx/access.8.log"), "old\n");
  chmod(t.root("/var/log/nginx/access.8.log").c_str(), 0644);
  LogToTemp("cookie=1", 7);
  LogToLegacy("cookie=1", 7);
  LogToLegacy("more", 8);
  LogToError("e");
  LogToLatency("1", 7);
  Flush();
  group* adm = getgrnam("adm");
  struct Case {
    const char* file;
    mode_t mode;
    bool adm_group;
  };
  for (const Case& c : std::vector<Case>{{"/var/log/nginx/realtime/7.log", 0640, true},
                                         {"/var/log/nginx/access.7.log", 0640, true},
                                         {"/var/log/nginx/access.8.log", 0644, false},
                                         {"/var/log/nginx/error.log", 0644, false},
                                         {"/var/log/nginx/response_times/7.log", 0644, false}}) {
    struct stat st {};
    ASSERT_EQ(stat(t.root(c.file).c_str(), &st), 0) << c.file;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.file;
    if (c.adm_group && adm != nullptr && geteuid() == 0) {
      EXPECT_EQ(st.st_gid, adm->gr_gid) << c.file;
    }
  }
  EXPECT_EQ(t.Read("/var/log/nginx/access.8.log"), "old\nmore\n");
}

// A write that fails (here the file size limit) must not leave a dead
// handle behind: the next entry opens the file again and is written.
TEST(LogWriter, ReopensAFileAfterAWriteError) {
  WriterRoot t;
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // The daemon log itself must stay under the limit until the error is logged.
  const std::string big(70000, 'b');
  rlimit small = old;
  small.rlim_cur = 1000;
  // Open the files while there is no limit, so the failure is the append's.
  // Several full buffers are written together: each failure is its own.
  const std::vector<std::int64_t> sites = {4, 5, 6};
  for (std::int64_t site : sites) LogToTemp("first", site);
  LogToLegacy("kept", 4);
  Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  PauseWriterForTest(true);
  for (std::int64_t site : sites) LogToTemp(big, site);
  LogToLegacy("small", 4);
  PauseWriterForTest(false);
  Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(GetDiagnostics().RealtimeWriters, 0);
  EXPECT_EQ(GetDiagnostics().LegacyWriters, 1);
  for (std::int64_t site : sites) LogToTemp("after", site);
  Flush();
  for (std::int64_t site : sites) {
    const std::string path = fmt::format("/var/log/nginx/realtime/{}.log", site);
    const std::string content = t.Read(path);
    EXPECT_EQ(content.rfind("first\n", 0), 0u) << site;
    EXPECT_TRUE(content.ends_with("after\n")) << site << " " << content.size();
    EXPECT_NE(t.DaemonLog().find("Err writing to " + t.root(path)), std::string::npos) << site;
  }
  EXPECT_EQ(t.Read("/var/log/nginx/access.4.log"), "kept\nsmall\n");
  EXPECT_EQ(GetDiagnostics().RealtimeWriters, 3);
}

// The same for a failure met by the timed flush of buffered lines.
TEST(LogWriter, ReopensAFileAfterAFailedFlush) {
  WriterRoot t;
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  LogToLegacy("first", 4);
  Flush();
  rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogToLegacy("a line longer than the limit", 4);
  Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(GetDiagnostics().LegacyWriters, 0);
  LogToLegacy("after", 4);
  Flush();
  EXPECT_TRUE(t.Read("/var/log/nginx/access.4.log").ends_with("after\n"));
}

TEST(LogWriter, FlushWritesEverythingQueuedBeforeIt) {
  WriterRoot t;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    LogToTemp(std::to_string(i), 1);
    expected += std::to_string(i) + "\n";
  }
  ASSERT_TRUE(FlushLogWriter(testsupport::kWaitLimit));
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/1.log"), expected);
}

// A written access text comes back, emptied, with its room, for the road to
// fill again instead of allocating one per record; a very long one is freed.
TEST(LogWriter, WrittenTextsComeBackAsSpares) {
  WriterRoot t;
  LogToLegacy(std::string(1000, 'a'), 1);
  LogToLegacy(std::string(100000, 'b'), 2);
  Flush();
  std::size_t largest = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const std::string spare = SpareText();
    EXPECT_TRUE(spare.empty());
    largest = std::max(largest, spare.capacity());
    return spare.capacity() >= 1000;
  }));
  EXPECT_LT(largest, 100000u);
  EXPECT_EQ(t.Read("/var/log/nginx/access.1.log"), std::string(1000, 'a') + "\n");
}

// Full buffers of many files are written by several threads at once: every
// file must still get its own lines, whole and in order.
TEST(LogWriter, FullBuffersOfManyFilesKeepTheirLinesInOrder) {
  WriterRoot t;
  constexpr int kSites = 6;
  constexpr int kLines = 3000;
  const std::string pad(900, 'p');
  std::vector<std::string> expected(kSites);
  std::vector<std::string> expected_legacy(kSites);
  for (int n = 0; n < kLines; ++n) {
    for (int site = 0; site < kSites; ++site) {
      const std::string line =
          fmt::format("{}-{}-{}", site, n, pad.substr(0, (n * 7 + site) % 900));
      LogToTemp(line, site);
      expected[site] += line + "\n";
      LogToLegacy(line + "L", site);
      expected_legacy[site] += line + "L\n";
    }
  }
  Flush();
  EXPECT_EQ(GetDroppedLogs(), 0);
  for (int site = 0; site < kSites; ++site) {
    EXPECT_TRUE(t.Read(fmt::format("/var/log/nginx/realtime/{}.log", site)) == expected[site])
        << site;
    EXPECT_TRUE(t.Read(fmt::format("/var/log/nginx/access.{}.log", site)) == expected_legacy[site])
        << site;
  }
}

// A write the file system holds up (here, to a pipe nobody reads yet) holds
// up its own file only: the other files' lines are written meanwhile, and
// the held file gets every line, in order, once it moves again.
TEST(LogWriter, AHeldUpWriteHoldsUpOnlyItsOwnFile) {
  WriterRoot t;
  const std::string held = t.root("/var/log/nginx/realtime/1.log");
  ASSERT_EQ(::mkfifo(held.c_str(), 0644), 0);
  const int reader = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // More than the pipe holds, in one batch: its write blocks.
  const std::string line(1000, 'h');
  std::string expected_held;
  PauseWriterForTest(true);
  for (int i = 0; i < 200; ++i) {
    LogToTemp(line + std::to_string(i), 1);
    expected_held += line + std::to_string(i) + "\n";
  }
  PauseWriterForTest(false);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    LogToTemp(std::to_string(i), 2);
    expected += std::to_string(i) + "\n";
  }
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return t.Read("/var/log/nginx/realtime/2.log") == expected; }));
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string got;
  std::array<char, 65536> buf{};
  while (got.size() < expected_held.size()) {
    const ssize_t n = ::read(reader, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(reader);
  EXPECT_TRUE(got == expected_held) << got.size();
  Flush();
}

// Closing the last handle of a large deleted log frees its blocks in the
// closing thread, for seconds on a disk that discards: the closes of the
// files a rotation deleted, more than there are write threads, hold up no
// write.
TEST(LogWriter, SlowClosesOfDeletedFilesHoldUpNoWrite) {
  WriterRoot t;
  constexpr int kDeleted = 6;
  auto path = [&t](int site) { return fmt::format("/var/log/nginx/realtime/{}.log", site); };
  for (int site = 1; site <= kDeleted; ++site) LogToTemp("before", site);
  Flush();
  HoldClosesForTest(true);
  for (int site = 1; site <= kDeleted; ++site) fs::remove(t.root(path(site)));
  for (int site = 1; site <= kDeleted; ++site) LogToTemp("after", site);
  LogToTemp("other", kDeleted + 1);
  // Written by the timed flush while the closes are still held.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    if (t.Read(path(kDeleted + 1)) != "other\n") return false;
    for (int site = 1; site <= kDeleted; ++site) {
      if (t.Read(path(site)) != "after\n") return false;
    }
    return true;
  }));
  HoldClosesForTest(false);
  Flush();
  EXPECT_EQ(t.Read(path(1)), "after\n");
}

TEST(LogWriter, TimedFlushMakesLinesVisibleWithinASecond) {
  WriterRoot t;
  LogToTemp("tick", 2);
  testsupport::WaitUntil([&] { return !t.Read("/var/log/nginx/realtime/2.log").empty(); });
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/2.log"), "tick\n");
}

TEST(LogWriter, ManySitesFromManyProducersKeepEveryLineInOrder) {
  WriterRoot t;
  constexpr int kSites = 1000;
  constexpr int kThreads = 8;
  constexpr int kPerSite = 5;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kThreads; ++p) {
      producers.emplace_back([p] {
        for (int n = 0; n < kPerSite; ++n) {
          for (int site = p; site < kSites; site += kThreads) {
            LogToTemp(std::to_string(n), site);
            LogToLegacy(std::to_string(n), site);
          }
        }
      });
    }
  }
  Flush();
  EXPECT_EQ(GetDroppedLogs(), 0);
  const std::string expected = "0\n1\n2\n3\n4\n";
  for (int site = 0; site < kSites; ++site) {
    ASSERT_EQ(t.Read(fmt::format("/var/log/nginx/realtime/{}.log", site)), expected) << site;
    ASSERT_EQ(t.Read(fmt::format("/var/log/nginx/access.{}.log", site)), expected) << site;
  }
  EXPECT_EQ(GetDiagnostics().RealtimeWriters, kSites);
  CloseAllWriters();
  const LogWriterDiagnostics d = GetDiagnostics();
  EXPECT_EQ(d.RealtimeWriters + d.LegacyWriters + d.LatencyWriters + d.SingleFileWriters, 0);
  EXPECT_NE(t.DaemonLog().find("Closing all log writers for rotation"), std::string::npos);
}

TEST(LogWriter, FullQueueDropsAndCounts) {
  WriterRoot t;
  PauseWriterForTest(true);
  for (int i = 0; i < 99999; ++i) LogToTemp("x", 1);
  EXPECT_EQ(GetDiagnostics().ChannelUsagePct, 99);
  LogToTemp("x", 1);
  LogWriterDiagnostics d = GetDiagnostics();
  EXPECT_EQ(d.ChannelLen, 100000);
  EXPECT_EQ(d.ChannelCap, 100000);
  EXPECT_EQ(d.ChannelUsagePct, 100);
  EXPECT_EQ(d.DroppedLogs, 0);
  LogToError("dropped");
  LogToTemp("dropped", 1);
  EXPECT_EQ(GetDroppedLogs(), 2);
  EXPECT_EQ(GetDiagnostics().DroppedLogs, 2);
  PauseWriterForTest(false);
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/1.log").size(), 200000u);
  EXPECT_FALSE(fs::exists(t.root("/var/log/nginx/error.log")));
  EXPECT_EQ(GetDiagnostics().ChannelLen, 0);
}

// A thread's batch reaches the queue in runs, in order, the rest when the
// outermost batch ends; the entries that find no room are dropped and
// counted like single ones.
TEST(LogWriter, BatchedEntriesKeepTheirOrderAndCountWhatFindsNoRoom) {
  WriterRoot t;
  PauseWriterForTest(true);
  for (int i = 0; i < 99900; ++i) LogToTemp("x", 1);
  {
    const EntryBatch outer;
    {
      const EntryBatch inner;
      for (int i = 0; i < 150; ++i) LogToLegacy(std::to_string(i), 2);
    }
    // Two runs of 64 went, the second only in part; 22 still wait.
    EXPECT_EQ(GetDiagnostics().ChannelLen, 100000);
    EXPECT_EQ(GetDroppedLogs(), 28);
  }
  EXPECT_EQ(GetDroppedLogs(), 50);
  PauseWriterForTest(false);
  Flush();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(t.Read("/var/log/nginx/access.2.log"), expected);
}

// Files are watched through inotify; a file without a watch (the watch
// limit reached) is tested by time. Both notice a move or an unlink by
// logrotate at the next line.
TEST(LogWriter, MovedOrRemovedFileIsRecreatedAndKeepsItsBufferedLines) {
  WriterRoot t;
  struct Case {
    const char* name;
    bool watched;
    bool removed;
  };
  int site = 20;
  for (const Case& c : std::vector<Case>{{"watched, moved", true, false},
                                         {"watched, removed", true, true},
                                         {"by time, moved", false, false},
                                         {"by time, removed", false, true}}) {
    ++site;
    WatchFilesForTest(c.watched);
    const std::string path = t.root(fmt::format("/var/log/nginx/realtime/{}.log", site));
    LogToTemp("before", site);
    Flush();
    LogToTemp("buffered", site);
    // The writer holds the entry in its buffer and waits for more: a file
    // without a watch is tested at the first line after such a pause.
    ASSERT_TRUE(WaitWriterIdleForTest(testsupport::kWaitLimit));
    if (c.removed) {
      fs::remove(path);
    } else {
      fs::rename(path, path + ".1");
    }
    LogToTemp("after", site);
    Flush();
    if (!c.removed) {
      EXPECT_EQ(testsupport::ReadFile(path + ".1"), "before\nbuffered\n") << c.name;
    }
    EXPECT_EQ(testsupport::ReadFile(path), "after\n") << c.name;
  }
  WatchFilesForTest(true);
}

// Under a steady stream a move is noticed while the lines keep coming, and
// no line is lost or reordered between the moved file and the new one.
TEST(LogWriter, MovedFileIsNoticedUnderASteadyStream) {
  WriterRoot t;
  for (const bool watched : {true, false}) {
    WatchFilesForTest(watched);
    const std::int64_t site = watched ? 9 : 10;
    const std::string path = t.root(fmt::format("/var/log/nginx/realtime/{}.log", site));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Never faster than the writer drains: a starved writer on a busy
    // machine must not turn the stream into drops.
    std::jthread producer([&](std::stop_token ended) {
      for (int i = 0; !stop.load() && !ended.stop_requested(); ++i) {
        LogToTemp(std::to_string(i), site);
        sent.store(i + 1);
        if (i % 64 != 0) continue;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        while (GetDiagnostics().ChannelLen > kQueueSize / 2 && !stop.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    const auto exists = [&] { return fs::exists(path); };
    ASSERT_TRUE(testsupport::WaitUntil(exists));
    fs::rename(path, path + ".1");
    testsupport::WaitUntil(exists);
    stop = true;
    producer.join();
    Flush();
    ASSERT_TRUE(fs::exists(path)) << watched;
    std::string expected;
    for (int i = 0; i < sent.load(); ++i) expected += std::to_string(i) + "\n";
    const std::string moved = testsupport::ReadFile(path + ".1");
    const std::string fresh = testsupport::ReadFile(path);
    EXPECT_FALSE(fresh.empty()) << watched;
    EXPECT_EQ(moved + fresh, expected) << watched;
  }
  WatchFilesForTest(true);
  EXPECT_EQ(GetDroppedLogs(), 0);
}

// However far the writer falls behind, the syslog workers hold back while
// some twelve thousand entries wait: the texts in memory stay bounded (each one
// to two kilobytes), and none is dropped.
TEST(LogWriter, ProducersHoldBackWellBeforeTheQueueFills) {
  WriterRoot t;
  LogToTemp("start", 1);
  Flush();
  PauseWriterForTest(true);
  int queued = 0;
  while (!Behind() && queued < kQueueSize) {
    LogToTemp("x", 1);
    ++queued;
  }
  EXPECT_LE(queued, 12288);
  PauseWriterForTest(false);
  Flush();
  EXPECT_FALSE(Behind());
  EXPECT_EQ(GetDroppedLogs(), 0);
}

// Written texts wait for the release thread in a bounded pile: one that
// falls behind holds the writer back (and so the syslog workers), and every
// entry is still written once it catches up.
TEST(LogWriter, WriterWaitsForAReleaseThreadThatFallsBehind) {
  WriterRoot t;
  HoldReleaseForTest(true);
  constexpr int kEntries = 60000;
  for (int i = 0; i < kEntries; ++i) LogToTemp("r", 2);
  ASSERT_TRUE(testsupport::WaitUntil([] { return WriterWaitsForReleaseForTest(); }));
  EXPECT_GT(GetDiagnostics().ChannelLen, 0);
  HoldReleaseForTest(false);
  Flush();
  const std::string written = t.Read("/var/log/nginx/realtime/2.log");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kEntries);
  EXPECT_EQ(GetDroppedLogs(), 0);
}

TEST(LogWriter, TruncatedOrDeletedFilesAreClosedByTheRotationCheck) {
  WriterRoot t;
  LogToLegacy("one line", 3);
  LogToError("an error");
  Flush();
  ASSERT_EQ(truncate(t.root("/var/log/nginx/access.3.log").c_str(), 0), 0);
  fs::remove(t.root("/var/log/nginx/error.log"));
  checkAndCloseRotatedWriters();
  EXPECT_EQ(GetDiagnostics().LegacyWriters, 0);
  EXPECT_EQ(GetDiagnostics().SingleFileWriters, 0);
  LogToLegacy("fresh", 3);
  LogToError("again");
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/access.3.log"), "fresh\n");
  EXPECT_EQ(t.Read("/var/log/nginx/error.log"), "again\n");
}

TEST(LogWriter, ReplacedDirectoryIsNoticedByTheRotationCheck) {
  WriterRoot t;
  LogToTemp("old", 3);
  Flush();
  fs::rename(t.root("/var/log/nginx/realtime"), t.root("/var/log/nginx/realtime.1"));
  fs::create_directories(t.root("/var/log/nginx/realtime"));
  checkAndCloseRotatedWriters();
  LogToTemp("new", 3);
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime.1/3.log"), "old\n");
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/3.log"), "new\n");
  // A file opened in the new directory is watched there at every line.
  fs::rename(t.root("/var/log/nginx/realtime/3.log"), t.root("/var/log/nginx/realtime/3.log.1"));
  LogToTemp("newer", 3);
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/3.log"), "newer\n");
}

TEST(LogWriter, MissingDirectoryLosesTheEntryAndIsNotCreated) {
  WriterRoot t;
  fs::remove_all(t.root("/var/log/nginx/realtime"));
  LogToTemp("lost", 6);
  LogToFilebeat("lost too");
  Flush();
  EXPECT_FALSE(fs::exists(t.root("/var/log/nginx/realtime")));
  const std::string log = t.DaemonLog();
  EXPECT_NE(log.find("Err opening " + t.root("/var/log/nginx/realtime/6.log") + ": open " +
                     t.root("/var/log/nginx/realtime/6.log") + ": no such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Err opening " + t.root("/var/log/nginx/realtime/filebeat.log")),
            std::string::npos);
  fs::create_directories(t.root("/var/log/nginx/realtime"));
  LogToTemp("kept", 6);
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/6.log"), "kept\n");
}

TEST(LogWriter, IdleFilesAreClosedAfterTenMinutes) {
  WriterRoot t;
  const auto start = std::chrono::system_clock::now();
  futils::SetNowForTest(start);
  LogToTemp("old", 1);
  LogToError("old");
  Flush();
  futils::SetNowForTest(start + std::chrono::seconds(59));
  LogToTemp("recent", 2);
  Flush();
  futils::SetNowForTest(start + std::chrono::minutes(10) + std::chrono::seconds(1));
  closeIdleWriters();
  const LogWriterDiagnostics d = GetDiagnostics();
  EXPECT_EQ(d.RealtimeWriters, 1);
  EXPECT_EQ(d.SingleFileWriters, 0);
  futils::ResetNowForTest();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/1.log"), "old\n");
}

TEST(LogWriter, ConcurrentStartsStartOneWriter) {
  WriterRoot t;
  {
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i) starters.emplace_back([] { InitLogWriter(); });
  }
  InitLogWriter();
  std::istringstream in(t.DaemonLog());
  int started = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Log writer started (buffer: 100000)") != std::string::npos) ++started;
  }
  EXPECT_EQ(started, 1);
}

// The orderly stop writes what was queued, joins every thread of the
// writer and closes its files; a start after it writes what came meanwhile.
TEST(LogWriter, StopJoinsItsThreadsAndAStartAfterItWritesOn) {
  WriterRoot t;
  auto writer_threads = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      if (testsupport::ReadFile((e.path() / "comm").string()).starts_with("rp-log")) ++n;
    }
    return n;
  };
  LogToTemp("before", 1);
  // Each thread names itself once it runs.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return writer_threads() > 0; }));
  ASSERT_TRUE(StopLogWriter(testsupport::kWaitLimit));
  EXPECT_EQ(writer_threads(), 0);
  EXPECT_EQ(GetDiagnostics().RealtimeWriters, 0);
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/1.log"), "before\n");
  LogToTemp("while stopped", 1);
  EXPECT_FALSE(FlushLogWriter(std::chrono::milliseconds(0)));
  InitLogWriter();
  Flush();
  EXPECT_EQ(t.Read("/var/log/nginx/realtime/1.log"), "before\nwhile stopped\n");
}

}  // namespace
}  // namespace NginxLogging
