/*
 * Exercises the directory walkers, the periodic scan, the background job and the clean-ups on
 * small report trees built below a temporary root, and checks counts, order and what is left on
 * disk. The pass tests hand in a recording step that notes each path, can be held at a chosen call
 * and then deletes the report, so that a second scan, a stop or a status query meets a pass
 * halfway. The job status and the faked clock live outside the fixtures: a test that starts a job
 * waits until no job runs, and one that fakes the clock sets it back.
 */
#include "waf/modsecurity/ModSecurityParser/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace ModSecurityParser::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the modification time of an entry (never through a link).
void SetAge(const std::string& path, std::chrono::seconds age) {
  // The age counts back from futils::Now(), so it follows a faked clock. Only whole seconds are
  // written, which can make an entry up to a second older than asked.
  const auto when = std::chrono::system_clock::to_time_t(futils::Now() - age);
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Strips the root and the slash after it, so each path must lie below `root`; a path shorter than
// that makes substr throw.
std::vector<std::string> Relative(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(p.substr(root.size() + 1));
  return out;
}

// The report steps the passes made, in order; each deletes its report as
// the real step does once the report is read. A call can be held.
class Recorder {
 public:
  // A failed ASSERT can end a test before its Release; dropping the holds wakes the calls still
  // waiting.
  ~Recorder() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // The step to hand to a pass.
  ReportStep Step() {
    // The step keeps a pointer to this recorder, so the recorder must outlive each pass that was
    // given it.
    return [this](HandlePtr, const std::string& path, const MoSecHeader&) {
      std::unique_lock lock(mu_);
      paths_.push_back(path);
      // The call's number is the count after its own path was added. It runs on over several
      // passes of one test: after a scan of 5 reports the next pass begins at call 6.
      const std::size_t me = paths_.size();
      cv_.notify_all();
      // Waiting gives up the mutex, so another pass can record its calls while this one is held.
      cv_.wait(lock, [&] { return held_.count(me) == 0; });
      // Deleted after the hold, so a held report is still on disk for others to list. Two passes
      // may get the same path: removing a file that is already gone is no error.
      fs::remove(path);
    };
  }
  // The n-th call (from 1) waits until Release(n).
  void HoldAt(std::size_t n) {
    // Must come before the call it names; a call that has passed its wait is not held any more.
    std::lock_guard lock(mu_);
    held_.insert(n);
  }
  void Release(std::size_t n) {
    std::lock_guard lock(mu_);
    held_.erase(n);
    cv_.notify_all();
  }
  // Counts calls that have begun: the path is recorded before the hold, so this returns while the
  // n-th call is still waiting.
  bool WaitCalls(std::size_t n) {
    return testsupport::WaitUntil([&] { return Calls() >= n; });
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  std::set<std::size_t> held_;
};

// The audit directory is not made here. Tests that need it let Put create it along with the parent
// directories, and others rely on its absence.
class WalkTest : public ::testing::Test {
 protected:
  std::string Audit() { return AuditDir(); }
  void Put(const std::string& relative) { testsupport::WriteFile(Audit() + "/" + relative, "x"); }
  testsupport::TempRoot root_;
};

// The tree has four files, a link to a directory and a link to a file. Both links count as
// entries, which gives six, and nothing of /outside may appear below "l".
TEST_F(WalkTest, ListsFilesDepthFirstInNameOrderWithoutEnteringLinks) {
  for (const char* f : {"b/c/x", "a/2", "a/1", "z"}) Put(f);
  testsupport::WriteFile(root_("/outside/secret"), "s");
  fs::create_directory_symlink(root_("/outside"), Audit() + "/l");
  fs::create_symlink(root_("/outside/secret"), Audit() + "/f");

  const std::vector<std::string> all = {"a/1", "a/2", "b/c/x", "f", "l", "z"};
  EXPECT_EQ(Relative(Audit(), directoryScanRecurse(Audit())), all);
  EXPECT_EQ(Relative(Audit(), findAllfilesRecursively(Audit())), all);
  // The limit of 3 stops the walk in the middle of the same order, after the whole of "a" and "b".
  EXPECT_EQ(Relative(Audit(), directoryScanLimited(Audit(), 3)),
            (std::vector<std::string>{"a/1", "a/2", "b/c/x"}));
  EXPECT_EQ(directoryDirs(Audit()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetPendingFileCount(), 6);

  const FilesWithTimes timed = getFilesWithModTime(Audit());
  EXPECT_TRUE(timed.error.empty());
  EXPECT_EQ(timed.files.size(), 6u);
}

TEST_F(WalkTest, MissingDirectoryGivesNothing) {
  EXPECT_TRUE(directoryScanRecurse(Audit()).empty());
  EXPECT_TRUE(findAllfilesRecursively(Audit()).empty());
  EXPECT_TRUE(directoryDirs(Audit()).empty());
  EXPECT_EQ(GetPendingFileCount(), 0);
  // Now the path exists but is a plain file, which must also give an empty list.
  testsupport::WriteFile(Audit(), "a file");
  EXPECT_TRUE(findAllfilesRecursively(Audit()).empty());
}

// With a maximum of 5 and 3 to keep, 5 files are not more than the maximum and stay. With 6 files
// the pass goes down to 3, not to 5, so r0, r1 and r2 are deleted.
TEST_F(WalkTest, FifoCleanupDeletesTheOldestDownToTheKeptCount) {
  struct Case {
    const char* name;
    int files;
    std::int64_t deleted;
  };
  for (const Case& c : {Case{"at the limit", 5, 0}, Case{"one above", 6, 3}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Audit());
    for (int i = 0; i < c.files; ++i) {
      // Files alternate between d0 and d1, so a walk meets r0, r2, r4, r1, r3, r5. Only ordering
      // by time across directories deletes r0 to r2.
      const std::string path = Audit() + "/d" + std::to_string(i % 2) + "/r" + std::to_string(i);
      testsupport::WriteFile(path, "x");
      SetAge(path, std::chrono::hours(100 - i));  // r0 is the oldest
    }
    EXPECT_EQ(fifoCleanupIfNeeded(Audit(), 5, 3), c.deleted);
    std::set<std::string> left;
    for (const std::string& p : directoryScanRecurse(Audit()))
      left.insert(fs::path(p).filename().string());
    std::set<std::string> want;
    for (int i = static_cast<int>(c.deleted); i < c.files; ++i)
      want.insert("r" + std::to_string(i));
    EXPECT_EQ(left, want);
  }
}

// The link is given an age of 1000 hours on itself, which makes it the oldest of three entries. A
// limit of 2 then deletes exactly one, the link, while its target keeps its text.
TEST_F(WalkTest, FifoCleanupRemovesALinkNotItsTarget) {
  testsupport::WriteFile(root_("/etc/victim"), "v");
  fs::create_directories(Audit() + "/d");
  fs::create_symlink(root_("/etc/victim"), Audit() + "/d/a-link");
  SetAge(Audit() + "/d/a-link", 1000h);
  for (int i = 0; i < 2; ++i) Put("d/r" + std::to_string(i));
  EXPECT_EQ(fifoCleanupIfNeeded(Audit(), 2, 2), 1);
  EXPECT_FALSE(fs::is_symlink(Audit() + "/d/a-link"));
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/victim")), "v");
}

TEST_F(WalkTest, DatedCleanupKeepsTodayAndNeverFollowsLinks) {
  const std::string today = TodayDirName();
  // Moves the clock back a day just for the name, so that the test forms directory names the same
  // way as the code under test.
  const std::string yesterday = [] {
    futils::SetNowForTest(futils::Now() - 24h);
    std::string name = TodayDirName();
    futils::ResetNowForTest();
    return name;
  }();
  Put(yesterday + "/" + yesterday + "-1200/report");
  Put("tmp/x");
  Put("index");
  Put(today + "/old/report");
  Put(today + "/new/report");
  // Set after the reports are written, since adding an entry renews the directory's own time. The
  // ages of 25 hours and 1 hour lie on both sides of the clean-up's limit.
  SetAge(Audit() + "/" + today + "/old", 25h);
  SetAge(Audit() + "/" + today + "/new", 1h);
  // Links the tree's owner could plant: at the top, and in today's
  // directory with an old time of its own.
  testsupport::WriteFile(root_("/outside/keep"), "k");
  fs::create_directory_symlink(root_("/outside"), Audit() + "/evil");
  fs::create_directory_symlink(root_("/outside"), Audit() + "/" + today + "/evil");
  SetAge(Audit() + "/" + today + "/evil", 48h);

  CleanupOldFiles(Audit());

  EXPECT_FALSE(fs::exists(Audit() + "/" + yesterday));
  // An undated directory at the top goes as well, while the plain file "index" beside it stays.
  EXPECT_FALSE(fs::exists(Audit() + "/tmp"));
  EXPECT_TRUE(fs::exists(Audit() + "/index"));
  EXPECT_FALSE(fs::exists(Audit() + "/" + today + "/old"));
  EXPECT_TRUE(fs::exists(Audit() + "/" + today + "/new/report"));
  EXPECT_EQ(testsupport::ReadFile(root_("/outside/keep")), "k");
}

TEST_F(WalkTest, RemovalInsideALinkedDirectoryLeavesItsTargetAlone) {
  testsupport::WriteFile(root_("/outside/sub/keep"), "k");
  fs::create_directories(Audit());
  fs::create_directory_symlink(root_("/outside"), Audit() + "/day");
  // Here "day" is a component on the way and must be a real directory, so the removal fails. As
  // the last component, in the next call, the link itself is the entry to remove.
  EXPECT_FALSE(removeTree(Audit(), "day/sub"));
  EXPECT_TRUE(removeTree(Audit(), "day"));
  EXPECT_FALSE(fs::is_symlink(Audit() + "/day"));
  EXPECT_EQ(testsupport::ReadFile(root_("/outside/sub/keep")), "k");
  EXPECT_FALSE(unlinkBeneath(Audit(), Audit() + "/day/sub/keep"));
}

TEST_F(WalkTest, CleanupsCreateTodayForNginxWorkers) {
  const passwd* www = ::getpwnam("www-data");
  // The tree is wiped before each run, so that each of the two clean-ups has to create today's
  // directory by itself.
  for (int run = 0; run < 2; ++run) {
    fs::remove_all(Audit());
    fs::create_directories(Audit());
    if (run == 0) {
      CleanupOldFiles(Audit());
    } else {
      cleanupAllEmptyDirectories(Audit());
    }
    struct stat st;
    ASSERT_EQ(::stat((Audit() + "/" + TodayDirName()).c_str(), &st), 0) << run;
    // The owner can be checked only where the account exists and the test runs as root, as giving
    // a directory to another user needs root.
    if (www != nullptr && ::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, www->pw_uid);
    }
  }
}

TEST_F(WalkTest, EmptyDirectoryCleanupCountsEachRemovedDirectoryAndKeepsToday) {
  const std::string today = TodayDirName();
  fs::create_directories(Audit() + "/20200101/a");
  fs::create_directories(Audit() + "/20200101/b/c");
  fs::create_directories(Audit() + "/" + today + "/empty");
  Put("20200102/kept/report");
  fs::create_directories(Audit() + "/20200102/gone");

  // 20200101 with a, b, b/c; today's empty; 20200102/gone.
  EXPECT_EQ(cleanupAllEmptyDirectories(Audit()), 6);
  EXPECT_FALSE(fs::exists(Audit() + "/20200101"));
  // Today's directory stays although it has become empty; 20200101 in the same state is removed.
  EXPECT_TRUE(fs::is_directory(Audit() + "/" + today));
  EXPECT_FALSE(fs::exists(Audit() + "/" + today + "/empty"));
  EXPECT_TRUE(fs::exists(Audit() + "/20200102/kept/report"));
  EXPECT_FALSE(fs::exists(Audit() + "/20200102/gone"));
}

// The passes below take the statistics database's pool.
class PassTest : public WalkTest {
 protected:
  // An ASSERT that fails here keeps the test body from running, so without the database the test
  // fails at once.
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    root_.LinkServerSockets();
    fs::create_directories(root_("/run"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 root_("/run/ZelmarStats"));
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  }
  // Numbers start at 100 so that name order is number order; from 0, r10 would sort before r2. A
  // second call writes the same names again.
  void PutReports(int n) {
    for (int i = 0; i < n; ++i) Put(TodayDirName() + "/2106/r" + std::to_string(100 + i));
  }
  Recorder steps_;
};

TEST_F(PassTest, PeriodicScanWaitsForEnoughReportsAndBoundsItsWork) {
  struct Case {
    const char* name;
    int stored;
    std::int64_t processed;
  };
  // With a threshold of 5 and a maximum of 6, 4 reports give 0, 5 give 5, and 8 give 6 with 2 left
  // over.
  ScanLimits limits;
  limits.step = steps_.Step();
  limits.threshold = 5;
  limits.maxFiles = 6;
  std::int64_t scans = 0;
  for (const Case& c : {Case{"below the threshold", 4, 0}, Case{"at the threshold", 5, 5},
                        Case{"above the limit", 8, 6}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Audit());
    // The recorder is shared by the three cases, so each compares the growth of its count.
    const std::size_t before = steps_.Calls();
    PutReports(c.stored);
    EXPECT_EQ(periodicScan(limits), c.processed);
    EXPECT_EQ(steps_.Calls() - before, static_cast<std::size_t>(c.processed));
    // A scan that stops below the threshold does not raise TotalScans.
    if (c.processed > 0) ++scans;
    const PeriodicScanStatus status = GetPeriodicScanStatus();
    EXPECT_EQ(status.TotalScans, scans);
    EXPECT_FALSE(status.IsScanning);
  }
  // Handed in name order.
  EXPECT_EQ(fs::path(steps_.Paths().back()).filename().string(), "r105");
  EXPECT_EQ(GetPendingFileCount(), 2);
}

TEST_F(PassTest, ScanBesideARunningScanOrJobIsSkipped) {
  PutReports(5);
  steps_.HoldAt(1);
  // The default limits apply here, and their threshold of 5 is just met by the 5 reports. The scan
  // needs its own thread because it blocks in its first step.
  std::thread first([&] { periodicScan(ScanLimits{.step = steps_.Step()}); });
  ASSERT_TRUE(steps_.WaitCalls(1));
  EXPECT_EQ(PeriodicScan(), 0);
  futils::SetNowForTest(futils::Now() + 121s);  // now reported as stuck, still not reset
  EXPECT_EQ(PeriodicScan(), 0);
  EXPECT_TRUE(GetPeriodicScanStatus().IsScanning);
  futils::ResetNowForTest();
  steps_.Release(1);
  first.join();
  EXPECT_FALSE(GetPeriodicScanStatus().IsScanning);
  EXPECT_EQ(steps_.Calls(), 5u);

  PutReports(5);
  // The first scan made calls 1 to 5, so call 6 is the job's first report.
  steps_.HoldAt(6);
  ASSERT_TRUE(startBackgroundProcessing(steps_.Step()));
  ASSERT_TRUE(steps_.WaitCalls(6));
  EXPECT_EQ(PeriodicScan(), 0);
  EXPECT_EQ(steps_.Calls(), 6u);
  steps_.Release(6);
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 0; }));
}

TEST_F(PassTest, BackgroundJobStartsOnceAndStopsBeforeItsNextReport) {
  PutReports(3);
  steps_.HoldAt(1);
  EXPECT_TRUE(startBackgroundProcessing(steps_.Step()));
  EXPECT_FALSE(StartBackgroundProcessing());
  ASSERT_TRUE(steps_.WaitCalls(1));
  // Stopping answers at once although the job is still inside its held step; the second stop finds
  // nothing left to stop.
  EXPECT_TRUE(StopBackgroundProcessing());
  EXPECT_FALSE(StopBackgroundProcessing());
  EXPECT_FALSE(GetProcessingStatus().IsProcessing);
  steps_.Release(1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 0; }));
  const ProcessingStatus s = GetProcessingStatus();
  EXPECT_EQ(steps_.Calls(), 1u);
  // The report in hand when the stop came is finished and counted, which leaves 3 - 1 = 2.
  EXPECT_EQ(s.FilesTotal, 3);
  EXPECT_EQ(s.FilesProcessed, 1);
  EXPECT_EQ(s.FilesRemaining, 2);
  EXPECT_GT(s.EndTime, 0);
}

TEST_F(PassTest, StoppedJobLeavesEvenWhenANewOneHasStarted) {
  PutReports(4);
  steps_.HoldAt(1);  // the first job's first report
  // Call 1 is the first job's. The second job makes call 2 with that same report and is held in
  // call 3, so it is still running when the first one leaves.
  steps_.HoldAt(3);  // the second job's second report
  ASSERT_TRUE(startBackgroundProcessing(steps_.Step()));
  ASSERT_TRUE(steps_.WaitCalls(1));
  ASSERT_TRUE(StopBackgroundProcessing());
  ASSERT_TRUE(
      startBackgroundProcessing(steps_.Step()));  // lists all 4: the held report is still there
  ASSERT_TRUE(steps_.WaitCalls(3));
  steps_.Release(1);
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 1; }));
  EXPECT_TRUE(GetProcessingStatus().IsProcessing);
  steps_.Release(3);
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 0; }));
  // The first job made its one step and left; only the second went on.
  EXPECT_EQ(steps_.Calls(), 5u);
  const ProcessingStatus s = GetProcessingStatus();
  EXPECT_FALSE(s.IsProcessing);
  EXPECT_EQ(s.FilesTotal, 4);
  // The four reports of the second job; the first job's late finish is not added to the new job's
  // numbers.
  EXPECT_EQ(s.FilesProcessed, 4);
  EXPECT_GT(s.EndTime, 0);
}

TEST_F(PassTest, StatusOfARunningJobShowsItsRate) {
  futils::SetNowForTest(futils::Now());
  PutReports(200);
  steps_.HoldAt(51);
  ASSERT_TRUE(startBackgroundProcessing(steps_.Step()));
  ASSERT_TRUE(steps_.WaitCalls(51));
  // The 51st report is held, so 50 of 200 are done: 25 percent, 150 remaining, and 50 in 10
  // seconds make 5 per second.
  futils::AdvanceNowForTest(10s);
  const ProcessingStatus s = GetProcessingStatus();
  EXPECT_TRUE(s.IsProcessing);
  EXPECT_EQ(s.FilesProcessed, 50);
  EXPECT_EQ(s.FilesRemaining, 150);
  EXPECT_DOUBLE_EQ(s.ProgressPercent, 25);
  EXPECT_EQ(s.DurationSeconds, 10);
  EXPECT_DOUBLE_EQ(s.FilesPerSecond, 5);
  EXPECT_EQ(s.BatchQueueCap, 500);
  nlohmann::ordered_json j = s;
  EXPECT_FALSE(j.contains("end_time"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["files_remaining"], 150);
  EXPECT_EQ(j["batch_queue_cap"], 500);
  EXPECT_TRUE(j.contains("last_file"));
  // Stopped before the release, so that the job leaves after report 51 and does not go through the
  // other 149.
  StopBackgroundProcessing();
  steps_.Release(51);
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 0; }));
  futils::ResetNowForTest();
}

TEST_F(PassTest, JobWithoutAuditDirectoryEndsWithItsError) {
  // No report was put, so the audit directory does not exist. The start still succeeds, and the
  // failure shows up in the status.
  ASSERT_TRUE(startBackgroundProcessing(steps_.Step()));
  ASSERT_TRUE(testsupport::WaitUntil([] { return RunningJobs() == 0; }));
  const ProcessingStatus s = GetProcessingStatus();
  EXPECT_FALSE(s.IsProcessing);
  EXPECT_EQ(s.Error, "directory not found: " + Audit());
  EXPECT_GT(s.EndTime, 0);
}

TEST_F(PassTest, SourcePassIsBoundedRunsAloneAndClearsEmptyDirectories) {
  PutReports(5);
  // Two empty directories, one under today and one under an old date, for the clearing that goes
  // with the pass.
  fs::create_directories(Audit() + "/" + TodayDirName() + "/2107");
  fs::create_directories(Audit() + "/20200101/2300");
  steps_.HoldAt(1);
  SourceLimits limits;
  limits.step = steps_.Step();
  limits.maxFiles = 3;
  std::thread first([&] { parseModSecuritySourcePath(limits); });
  ASSERT_TRUE(steps_.WaitCalls(1));
  ParseModSecuritySourcePath();  // returns at once: one pass at a time
  EXPECT_EQ(steps_.Calls(), 1u);
  steps_.Release(1);
  first.join();
  EXPECT_EQ(steps_.Calls(), 3u);
  EXPECT_EQ(GetPendingFileCount(), 2);
  EXPECT_FALSE(fs::exists(Audit() + "/20200101"));
  EXPECT_FALSE(fs::exists(Audit() + "/" + TodayDirName() + "/2107"));
  EXPECT_TRUE(fs::is_directory(Audit() + "/" + TodayDirName()));
}

TEST_F(PassTest, OlderReportsPassLeavesTheYoungOnesToTheWorkers) {
  // With the clock fixed, time spent by the test cannot push the young report over the limit of
  // ten minutes. Even with the lost fraction of a second, 9m59s stays below it.
  futils::SetNowForTest(futils::Now());
  Put("d/young");
  Put("d/old");
  SetAge(Audit() + "/d/young", 9min + 59s);
  SetAge(Audit() + "/d/old", 10min);
  backgroundTojson(steps_.Step());
  EXPECT_EQ(Relative(Audit(), steps_.Paths()), std::vector<std::string>{"d/old"});
  EXPECT_TRUE(fs::exists(Audit() + "/d/young"));
  futils::ResetNowForTest();
}

}  // namespace
}  // namespace ModSecurityParser::internal
