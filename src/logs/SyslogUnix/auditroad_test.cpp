/*
 * Tests the audit road from the path check up to the report pool. The road tests send whole
 * datagrams through parseModSecAudit inside a private root and read back the logs, the counters
 * and the scanner's set. The pattern and time tests are tables of inputs for the pure functions.
 * The pool tests build a ReportPool of their own with a fake connect and a fake parser, so that
 * they can hold, fail or blow up a worker at a chosen moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "logs/SyslogUnix/audit.h"
#include "logs/SyslogUnix/daemonlog_test.h"
#include "logs/SyslogUnix/reportqueue.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "stats/NginxStatsMem/NginxStatsMem.h"
#include "support/support.h"
#include "threats/ipscan/ipscan.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"

namespace SyslogUnix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An index line as rsyslog forwards it, naming `report`.
std::string Datagram(const std::string& report, const std::string& client = "127.0.0.1") {
  // The dot in "curl/7.88.1" is followed by a quote in the end, so the first dotted number with a
  // blank after it is 179728241636.825081; from there the pattern goes on to the report path.
  return "<134>Dec 15 08:00:00 ModSecAuditSys ModSecAudit waf.test " + client +
         " - [15/Dec/2026:08:00:00 +0000] \"GET /?q=<script> HTTP/1.1\" 403 153 - "
         "\"curl/7.88.1\" 179728241636.825081 - " +
         report + " 0 1057.000000 md5:2c3b1cc009e2f150c68f48b43a4e5931";
}

// A private root with the audit storage and the daemon log.
NginxStatsMem::ModSecMap ModSecCounts() {
  // The returned map is built before the lock is released, so the caller compares a stable value.
  std::unique_lock lock(NginxStatsMem::ModSecCounterLock());
  return NginxStatsMem::GetModSecCache();
}

// Gives each test a fresh root with the storage directory of one minute, the nginx log directory
// and a file outside the storage that must survive.
class AuditRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without its log.
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(root_("/var/log/nginx"));
    fs::create_directories(Today());
    testsupport::WriteFile(root_("/etc/victim"), "secret\n");
  }

  // The audit directory of the minute, as ModSecurity names it.
  std::string Today() const { return ModSecurityParser::AuditDir() + "/20261215/20261215-0800"; }

  // The messages of the daemon log, one a line.
  std::string Log() { return DaemonLogMessages(root_.path()); }
  // The log writer is flushed first; otherwise lines it has not written yet would be missing from
  // the file.
  std::string ModSecErrors() {
    (void)NginxLogging::FlushLogWriter();
    return testsupport::ReadFile(root_("/var/log/nginx/modSecError.log"));
  }

  testsupport::TempRoot root_;
};

// The report, the links and the directories are really created, because the check asks the file
// system and not only the text.
TEST_F(AuditRoadTest, ReportPathMustBeARegularFileInsideTheAuditStorage) {
  const std::string base = ModSecurityParser::AuditDir();
  const std::string report = Today() + "/20261215-080000-1.1";
  testsupport::WriteFile(report, "--a-A--\n");
  fs::create_symlink(root_("/etc/victim"), Today() + "/20261215-080000-2.2");
  // A linked directory inside the storage that leads out of it: the file name is innocent, only
  // resolving the parent shows the escape.
  fs::create_symlink(root_("/etc"), base + "/20261216");
  // The target of this link is a good report, yet the link itself must be refused.
  fs::create_symlink(report, Today() + "/20261215-080000-3.3");
  // The storage reached through a link of its own spells the same file.
  fs::create_symlink(base, root_("/via"));
  // `queued` is the spelling expected back, or nullopt for a refusal.
  struct Case {
    const char* name;
    std::string line_path;
    std::optional<std::string> queued;
  };
  // The first three spellings end in the same result, under the storage directory's own name. Any
  // ".." is refused by its text alone, even where it would stay inside.
  const std::vector<Case> cases = {
      {"absolute, inside", report, report},
      {"relative to the storage", "20261215/20261215-0800/20261215-080000-1.1", report},
      {"through a link to the storage", root_("/via/20261215/20261215-0800/20261215-080000-1.1"),
       report},
      {"dot dot out of the storage", base + "/../../../etc/victim", std::nullopt},
      {"dot dot that stays inside", Today() + "/../20261215-0800/20261215-080000-1.1",
       std::nullopt},
      {"link to a file outside", Today() + "/20261215-080000-2.2", std::nullopt},
      {"link to a report inside", Today() + "/20261215-080000-3.3", std::nullopt},
      {"directory linked outside", base + "/20261216/victim", std::nullopt},
      {"outside the storage", root_("/etc/victim"), std::nullopt},
      {"a directory", Today(), std::nullopt},
      {"missing", Today() + "/20261215-080000-9.9", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuditReportPath(c.line_path), c.queued);
  }
}

// A line that anyone able to write to the socket could send must not make
// the daemon read or delete another file as root.
TEST_F(AuditRoadTest, LineNamingAFileOutsideTheStorageIsRefusedAndLeavesItAlone) {
  // The two lines fail at different steps: the first on its "..", the second on lstat, which sees
  // a link.
  fs::create_symlink(root_("/etc/victim"), Today() + "/20261215-080000-2.2");
  const std::vector<std::string> lines = {
      Datagram(ModSecurityParser::AuditDir() + "/../../../etc/victim"),
      Datagram(Today() + "/20261215-080000-2.2"),
  };
  for (const auto& line : lines) parseModSecAudit(line);

  // Both lines match the pattern, so it is the path refusal that puts them here, whole and in
  // order.
  EXPECT_EQ(ModSecErrors(), lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/victim")), "secret\n");
  EXPECT_TRUE(fs::is_symlink(Today() + "/20261215-080000-2.2"));
  // Nothing counted, nothing queued.
  EXPECT_EQ(RefusedAuditPaths(), 2);
  EXPECT_THAT(ModSecCounts(), IsEmpty());
  EXPECT_THAT(ipscan::ScanTheseIPs(), IsEmpty());
  // No pool exists because neither line reached OfferReport, which would have created one.
  EXPECT_EQ(internal::ProcessReportPool(), nullptr);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("audit index line refused: report path " +
                             ModSecurityParser::AuditDir() + "/../../../etc/victim"));
  // The warning is written for the first refusal and next for the 101st, so the second leaves no
  // trace in the daemon log.
  EXPECT_THAT(log, HasSubstr("refused 1 total"));
  EXPECT_THAT(log, Not(HasSubstr("refused 2 total")));
}

// Without PostgreSQL (this root has none) the worker drops the job and the
// report stays for the periodic scan; the event is counted all the same.
TEST_F(AuditRoadTest, GoodLineIsCountedAndQueued) {
  const std::string report = Today() + "/20261215-080000-1.1";
  testsupport::WriteFile(report, "--a-A--\n");
  parseModSecAudit(Datagram(report, "192.0.2.7"));
  // The worker runs in a thread of its own; its failed connect is the sign that the job went
  // through the queue.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Log().find("DB connect failed: ") != std::string::npos; }));
  EXPECT_THAT(Log(), HasSubstr("[" + report + "]"));
  EXPECT_THAT(Log(), HasSubstr("Started 30 ModSecurity report workers (queue size: 2000)"));
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(ModSecErrors(), "");
  const auto counted = ModSecCounts();
  // One line gives one entry with the count 1, although its report was never parsed.
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted.begin()->second, 1);
  EXPECT_THAT(ipscan::ScanTheseIPs(), ElementsAre("192.0.2.7"));
  const auto figures = ModSecQueueState();
  // A job given up for want of a connection is not counted as processed, and `dropped` counts only
  // jobs a full queue turned away.
  EXPECT_EQ(figures.processed, 0);
  EXPECT_EQ(figures.dropped, 0);
}

// Each case puts its own middle between a fixed head and tail, so a failure points to the field
// that differs. The report path need not exist, as matching does not touch the file system.
TEST(AuditLine, PatternReadsTheFactsOfTheJob) {
  const std::string tail =
      " 153 - \"curl/7.88.1\" 179728241636.825081 - /s/20261214-2106/r-1.2 0 1057.000000 "
      "md5:2c3b1cc009e2f150c68f48b43a4e5931";
  // "ModSecAuditSys" is not taken for the marker: the pattern wants white space right after
  // "ModSecAudit".
  const std::string head = "<134>Dec 14 21:06:56 ModSecAuditSys ModSecAudit ";
  struct Case {
    const char* name;
    std::string line;
    bool matches;
    std::string host, client, path, time, target;
    int status;
  };
  // The IPv6 line fails because the client group takes only digits and dots after a blank, and no
  // later number is followed by a "[". The last case leaves out the tail, and with it the "md5:"
  // the pattern ends on.
  const std::vector<Case> cases = {
      {"host with port",
       head +
           "waf.test:18777 127.0.0.1 - [14/Dec/2026:21:06:56 +0000] \"GET "
           "/?q=attack HTTP/1.1\" 403" +
           tail,
       true, "waf.test", "127.0.0.1", "/?q=attack", "2026-12-14 21:06:56", "/?q=attack", 403},
      {"zone west of UTC kept as written",
       head + "a.example 10.0.0.1 - [01/Mar/2024:23:59:59 -0500] \"POST /login HTTP/1.0\" 200" +
           tail,
       true, "a.example", "10.0.0.1", "/login", "2024-03-01 23:59:59", "/login", 200},
      {"HTTP/2.0 stays in the path",
       head + "a.example 10.0.0.1 - [14/Dec/2026:21:06:56 +0000] \"GET /a HTTP/2.0\" 403" + tail,
       true, "a.example", "10.0.0.1", "/a HTTP/2.0", "2026-12-14 21:06:56", "/a HTTP/2.0", 403},
      {"HTTP/1.2 leaves the path only",
       head + "a.example 10.0.0.1 - [14/Dec/2026:21:06:56 +0000] \"GET /b HTTP/1.2\" 403" + tail,
       true, "a.example", "10.0.0.1", "/b", "2026-12-14 21:06:56", "/b HTTP/1.2", 403},
      {"unreadable time leaves it empty",
       head + "a.example 10.0.0.1 - [14/Foo/2026:21:06:56 +0000] \"GET / HTTP/1.1\" 403" + tail,
       true, "a.example", "10.0.0.1", "/", "", "/", 403},
      {"IPv6 client",
       head + "a.example ::1 - [14/Dec/2026:21:06:56 +0000] \"GET / HTTP/1.1\" 403" + tail, false,
       "", "", "", "", "", 0},
      {"no md5 field",
       head + "a.example 10.0.0.1 - [14/Dec/2026:21:06:56 +0000] \"GET / HTTP/1.1\" 403 153", false,
       "", "", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = internal::MatchAuditLine(c.line);
    // ASSERT leaves the test on a mismatch, so the code below reads a value only where one was
    // expected.
    ASSERT_EQ(got.has_value(), c.matches);
    if (!got) continue;
    EXPECT_EQ(got->job.header.WebHost, c.host);
    EXPECT_EQ(got->job.header.SourceIP, c.client);
    EXPECT_EQ(got->job.header.Path, c.path);
    EXPECT_EQ(got->job.header.Timestamp, c.time);
    EXPECT_EQ(got->job.filepath, "/s/20261214-2106/r-1.2");
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->status, c.status);
  }
}

// Lines the real engine wrote (nginx 1.22, libmodsecurity 3.0.9 in
// concurrent mode, CRS 3.3.4), in the form rsyslog forwards them.
TEST(AuditLine, PatternReadsTheEnginesOwnLines) {
  // `fixture` is a file name under the modsecurity fixtures; the other members are what must be
  // read from it.
  struct Case {
    const char* fixture;
    std::string path, time, report;
  };
  const std::string dir = "/tmp/wafcap/home/zelmar/modsecurity/20261215/";
  // The second case expects 02:55:55, the same clock as in its report name 20261215-025555: the
  // time is not shifted to UTC.
  const std::vector<Case> cases = {
      {"index-xss-utc.line", "/?q=<script>alert(1)</script>", "2026-12-15 07:55:47",
       dir + "20261215-0755/20261215-075547-179732134772.223355"},
      {"index-sqli-new-york.line", "/login?id=1%27%20OR%201=1--", "2026-12-15 02:55:55",
       dir + "20261215-0255/20261215-025555-17973213553.662592"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string line =
        testsupport::ReadFile(std::string(RP_FIXTURES_DIR) + "/modsecurity/" + c.fixture);
    ASSERT_FALSE(line.empty());
    // Cuts the newline and whatever follows. The fixture must contain one, since erase throws
    // std::out_of_range when find returns npos.
    line.erase(line.find('\n'));
    const auto got =
        internal::MatchAuditLine("<134>Dec 15 08:00:29 ModSecAuditSys ModSecAudit " + line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(got->job.header.WebHost, "waf.test");
    EXPECT_EQ(got->job.header.SourceIP, "127.0.0.1");
    EXPECT_EQ(got->job.header.Path, c.path);
    EXPECT_EQ(got->job.header.Timestamp, c.time);
    EXPECT_EQ(got->job.filepath, c.report);
    EXPECT_EQ(got->method, "GET");
    EXPECT_EQ(got->status, 403);
  }
}

TEST(AuditTime, ConvertsInTheTimesOwnZone) {
  // The refused texts fail at different checks: 29 February 2026 at the leap year, 31 April at the
  // day table, "dec" at the month names, hour 24 at its bound, and the last four at the length,
  // which must be 26.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"13/Dec/2026:20:18:22 +0000", "2026-12-13 20:18:22"},
      {"01/Jan/2027:00:00:00 -0500", "2027-01-01 00:00:00"},
      {"29/Feb/2024:12:00:00 +0100", "2024-02-29 12:00:00"},
      {"29/Feb/2026:12:00:00 +0100", ""},
      {"31/Apr/2026:12:00:00 +0000", ""},
      {"13/dec/2026:20:18:22 +0000", ""},
      {"13/Dec/2026:24:00:00 +0000", ""},
      {"13/Dec/2026:20:18:22", ""},
      {"13/Dec/2026:20:18:22 +00:00", ""},
      {"3/Dec/2026:20:18:22 +0000", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dateToTimeUS(in), out) << in;
}

// ---- the report pool, with small numbers ----

using internal::modSecReportJob;
using internal::ReportPool;

// The header stays empty, because the pool tests tell jobs apart by path alone.
modSecReportJob Job(const std::string& path) {
  modSecReportJob job;
  job.filepath = path;
  return job;
}

// A handle the test's parser never uses; only its presence counts.
apostgres::HandlePtr FakeHandle() {
  // The handle shares ownership of the int and points at it, so it is not null and frees itself;
  // it must never be dereferenced as a real Handle.
  auto owner = std::make_shared<int>(0);
  return apostgres::HandlePtr(owner, reinterpret_cast<pgpool::Handle*>(owner.get()));
}

// Adds nothing to the base; it groups the pool tests under their own name and keeps the private
// daemon log.
class ReportPoolTest : public AuditRoadTest {};

TEST_F(ReportPoolTest, FullQueueDropsTheJobAndWarnsEveryHundredDrops) {
  // Declared before the pool so that they outlive it: the worker reads them until the pool's
  // destructor has joined it.
  std::atomic<bool> held{false}, release{false};
  // Room for one queued job and one worker, whose parser blocks until `release` is set.
  ReportPool pool(
      1, 1, [] { return futils::Result<apostgres::HandlePtr>(FakeHandle()); },
      [&](apostgres::HandlePtr, const std::string&, const ModSecurityParser::MoSecHeader&) {
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
  pool.Offer(Job("busy"));
  // Without this wait "busy" might still fill the single place in the queue, and "waiting" would
  // be dropped as well.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return held.load(); }));
  pool.Offer(Job("waiting"));
  // With the worker busy and the queue full, all 101 offers are dropped. Warnings come at drops 1
  // and 101, which name late-0 and late-100.
  for (int i = 0; i < 101; ++i) pool.Offer(Job("late-" + std::to_string(i)));
  EXPECT_EQ(pool.Dropped(), 101);
  EXPECT_EQ(pool.QueueLen(), 1);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("ModSecurity report queue full; dropped 1 total (latest: late-0)"));
  EXPECT_THAT(log,
              HasSubstr("ModSecurity report queue full; dropped 101 total (latest: late-100)"));
  EXPECT_THAT(log, Not(HasSubstr("dropped 2 total")));
  // Must come before the pool is destroyed, or joining the blocked worker would never end.
  release = true;
  // The two are "busy" and "waiting"; dropped jobs do not count as processed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool.Processed() == 2; }));
}

TEST_F(ReportPoolTest, WorkerFetchesItsHandleAgainAfterAFailedConnectOrAPanic) {
  std::atomic<int> connects{0};
  std::mutex mu;
  std::vector<std::string> parsed;  // guarded by mu
  // An optional lets the test destroy the pool in the middle, before it reads the results.
  std::optional<ReportPool> pool;
  pool.emplace(
      10, 1,
      [&]() -> futils::Result<apostgres::HandlePtr> {
        // The counter is read before it grows, so only the very first connect fails.
        if (connects++ == 0) return futils::Fail("no server");
        return FakeHandle();
      },
      [&](apostgres::HandlePtr db, const std::string& path, const ModSecurityParser::MoSecHeader&) {
        ASSERT_NE(db, nullptr);
        {
          std::lock_guard lock(mu);
          // Recorded before the throw below, so "boom" is listed though it is never counted as
          // processed.
          parsed.push_back(path);
        }
        if (path == "boom") throw std::runtime_error("exploded");
      });
  for (const char* path : {"first", "second", "third", "boom", "after"}) pool->Offer(Job(path));
  // The three are "second", "third" and "after": "first" had no handle and "boom" threw.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pool->Processed() == 3; }));
  pool.reset();  // joins the worker
  // The list can be read without the mutex now that the worker is gone, and its order is fixed
  // because there was only one.
  EXPECT_THAT(parsed, ElementsAre("second", "third", "boom", "after"));
  // The failed connect, the one kept for two reports, the one after the panic.
  EXPECT_EQ(connects.load(), 3);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("modSecReportWorker[0] DB connect failed: no server [first]"));
  EXPECT_THAT(log, HasSubstr("modSecReportWorker[0] panic: exploded"));
}

// Fifty jobs fit in the queue of 100, so none is dropped. The inner scope ends right after the
// last offer, and the destructor has to work off whatever is still queued before the count is
// read.
TEST_F(ReportPoolTest, StopFinishesTheQueuedJobs) {
  std::atomic<int> parsed{0};
  {
    ReportPool pool(
        100, 3, [] { return futils::Result<apostgres::HandlePtr>(FakeHandle()); },
        [&](apostgres::HandlePtr, const std::string&, const ModSecurityParser::MoSecHeader&) {
          ++parsed;
        });
    for (int i = 0; i < 50; ++i) pool.Offer(Job(std::to_string(i)));
  }
  EXPECT_EQ(parsed.load(), 50);
}

}  // namespace
}  // namespace SyslogUnix
