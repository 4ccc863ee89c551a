/*
 * Tests the reputation reporter from offered verdict to counted outcome. Most tests put verdicts
 * through the queue into the buffer on their own thread, then read back snapshots, saved files,
 * log text or JSON replies. Three fixtures share a temporary file root and a pinned clock, so
 * timestamps, dates and ages are exact numbers. The reporter fixture adds a loopback HTTPS server
 * whose status, delay and apparent answer time a test sets before a run. Some tests edit the live
 * buffer directly to reach states, such as 49 failures, that would take many runs.
 */
#include "threats/VerdictIP/VerdictIP.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/sockets/settings.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/support.h"
#include "threats/VerdictIP/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VerdictIP::IPDesc;

// Each test runs in a process of its own: the buffer and the store start
// empty.

// 2023-11-14 22:13:20 UTC.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Queues the verdict and drains on the calling thread, so the entry's new state is visible on
// return. The tests that use it start no drain task.
void Add(const std::string& ip, const std::string& category, const std::string& ua,
         std::int64_t report = 0) {
  VerdictIP::AddBuffer(ip, category, ua, report);
  VerdictIP::DrainQueue();
}

// An address that is not buffered yields a default entry with an empty category and zero numbers.
// Where absence itself matters, the tests check BufferCount instead.
IPDesc Entry(const std::string& ip) {
  const auto buffer = VerdictIP::BufferSnapshot();
  const auto it = buffer.find(ip);
  return it == buffer.end() ? IPDesc{} : it->second;
}

// Counts newline characters, so a last line without its newline is not counted.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Returns 0 when stat fails, so a missing file fails a comparison with 0600 or 0640 instead of
// passing unnoticed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Byte order puts the capitals of IP and Reason before ua and wr. A blank becomes "+", so a real
// plus sign has to travel as %2B to stay distinct.
TEST(VerdictIPQuery, FormEncodesTheFourKeysInByteOrder) {
  struct Case {
    const char* name;
    const char* ip;
    const char* category;
    const char* ua;
    std::int64_t report;
    const char* query;
  };
  // Escaping works on bytes, not characters: the two-byte UTF-8 letter in the last case becomes
  // %C3%A9. The marks "~", "_", "." and "-" pass unescaped.
  const Case cases[] = {
      {"browser", "203.0.113.9", "NGINX-403", "Mozilla/5.0 (X11)", 0,
       "IP=203.0.113.9&Reason=NGINX-403&ua=Mozilla%2F5.0+%28X11%29&wr=0"},
      {"empty agent is still sent", "10.0.0.1", "WAF-0", "", 0,
       "IP=10.0.0.1&Reason=WAF-0&ua=&wr=0"},
      {"audit report flag", "10.0.0.1", "WAF-942100", "a", 1,
       "IP=10.0.0.1&Reason=WAF-942100&ua=a&wr=1"},
      {"IPv6 and separators", "2001:db8::1", "NGINX-444", "a&b=c+d~_.-", 0,
       "IP=2001%3Adb8%3A%3A1&Reason=NGINX-444&ua=a%26b%3Dc%2Bd~_.-&wr=0"},
      {"bytes beyond ASCII and controls", "1.2.3.4", "NGINX-403", "\xc3\xa9\n%", 0,
       "IP=1.2.3.4&Reason=NGINX-403&ua=%C3%A9%0A%25&wr=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerdictIP::EventQuery(c.ip, c.category, c.ua, c.report), c.query);
  }
}

class VerdictIPBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // dates and hours as the tests spell them
    // With the clock pinned, an entry added at once carries the timestamp 1700000000, and time
    // passes only by the steps a test makes.
    futils::SetNowForTest(kT0);
    // writeEvents drops a line it cannot write, so the log directory is made before a test looks
    // for log text.
    fs::create_directories(root_("/var/log"));
  }
  void TearDown() override { futils::ResetNowForTest(); }
  testsupport::TempRoot root_;
};

// The limit is two characters: agents "" and "x" leave the existing entry untouched, while "ab"
// replaces it whole.
TEST_F(VerdictIPBuffer, ShortAgentsKeepAnEntryLongerOnesReplaceIt) {
  Add("10.0.0.1", "NGINX-403", "", 0);
  EXPECT_EQ(Entry("10.0.0.1").Category, "NGINX-403");
  EXPECT_EQ(Entry("10.0.0.1").Timestamp, 1700000000);
  // Planted so that both outcomes show: a kept entry still has its 3 failures, a replaced one
  // starts again from 0.
  VerdictIP::internal::LiveBuffer()["10.0.0.1"].FailedAttempts = 3;

  futils::AdvanceNowForTest(60s);
  Add("10.0.0.1", "WAF-1", "", 1);
  Add("10.0.0.1", "WAF-2", "x", 1);
  IPDesc kept = Entry("10.0.0.1");
  EXPECT_EQ(kept.Category, "NGINX-403");
  EXPECT_EQ(kept.Timestamp, 1700000000);
  EXPECT_EQ(kept.FailedAttempts, 3);

  // Replacement also renews the age: 1700000000 plus the 60 seconds stepped above gives
  // 1700000060, so the reporter's time limit counts from the new verdict.
  Add("10.0.0.1", "WAF-942100", "ab", 1);
  IPDesc renewed = Entry("10.0.0.1");
  EXPECT_EQ(renewed.Category, "WAF-942100");
  EXPECT_EQ(renewed.UserAgent, "ab");
  EXPECT_EQ(renewed.Report, 1);
  EXPECT_EQ(renewed.Timestamp, 1700000060);
  EXPECT_EQ(renewed.FailedAttempts, 0);
  EXPECT_EQ(VerdictIP::BufferCount(), 1);
}

// Runs the real drain thread. The 5001 verdicts stay well under the queue's 50000 places, so none
// may be dropped, and arrival order decides which agent each of the 50 addresses ends with.
TEST_F(VerdictIPBuffer, TheDrainTaskAppliesABurstInArrivalOrder) {
  futils::Lifecycle owner;
  VerdictIP::Start(owner);
  owner.StartAll();
  for (int i = 0; i < 5000; ++i) {
    VerdictIP::AddBuffer("10.0.0." + std::to_string(i % 50), "NGINX-403",
                         "agent-" + std::to_string(i), 0);
  }
  VerdictIP::AddBuffer("10.0.0.7", "NGINX-444", "", 0);  // too short to replace
  ASSERT_TRUE(testsupport::WaitUntil([] { return VerdictIP::BufferQueue().Size() == 0; }));
  ASSERT_TRUE(testsupport::WaitUntil([] { return VerdictIP::BufferCount() == 50; }));
  // Once the queue is empty the last pop may still be applying: wait for it.
  ASSERT_TRUE(testsupport::WaitUntil([] { return Entry("10.0.0.49").UserAgent == "agent-4999"; }));
  // Address 7 receives the agents whose number leaves 7 when divided by 50. The last below 5000 is
  // 99 * 50 + 7 = 4957, and the later verdict with an empty agent must not displace it.
  EXPECT_EQ(Entry("10.0.0.7").UserAgent, "agent-4957");
  EXPECT_EQ(Entry("10.0.0.7").Category, "NGINX-403");
  EXPECT_EQ(VerdictIP::GetDroppedBuffer(), 0u);
}

// Follows entries through a save and a merge. The clock step between the two gives live entries
// the timestamp 1700000120, so the timestamp tells which side of the merge an entry came from.
TEST_F(VerdictIPBuffer, SaveWritesAnOwnerOnlyFileThatLoadMergesUnderLiveEntries) {
  Add("10.0.0.1", "NGINX-403", "saved agent");
  Add("10.0.0.2", "NGINX-444", "saved agent");
  Add("10.0.0.3", "WAF-5", "", 1);
  VerdictIP::internal::LiveBuffer()["10.0.0.3"].FailedAttempts = 7;
  ASSERT_TRUE(VerdictIP::SaveIPMemoryGob());
  const std::string file = root_("/etc/zelmar-core/verdictIP.gob");
  EXPECT_EQ(Mode(file), 0600u);
  // rfind with position 0 is a prefix test, and npos means the name does not start that way. A
  // completed save must leave no temporary file beside the real one.
  for (const auto& e : fs::directory_iterator(root_("/etc/zelmar-core"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".ipmemory-", 0), std::string::npos) << e.path();
  }
  auto saved = VerdictIP::loadIPMemoryGob();
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->size(), 3u);
  // The failure count and the report flag have to survive the file, otherwise a restart would give
  // a failing address its retries afresh.
  EXPECT_EQ((*saved)["10.0.0.3"].FailedAttempts, 7);
  EXPECT_EQ((*saved)["10.0.0.3"].Report, 1);

  // A fresh process: verdicts arrive before the saved buffer is loaded.
  VerdictIP::internal::LiveBuffer().clear();
  futils::AdvanceNowForTest(120s);
  Add("10.0.0.1", "NGINX-403", "");           // too short: the saved entry wins
  Add("10.0.0.2", "WAF-9", "live agent", 1);  // the live entry stays
  Add("192.0.2.1", "NGINX-444", "");          // only live
  VerdictIP::Load();
  const VerdictIP::Buffer after = VerdictIP::BufferSnapshot();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.at("10.0.0.1").UserAgent, "saved agent");
  // The saved entry comes back with its original time, so loading does not make an old verdict
  // young again.
  EXPECT_EQ(after.at("10.0.0.1").Timestamp, 1700000000);
  EXPECT_EQ(after.at("10.0.0.2").Category, "WAF-9");
  EXPECT_EQ(after.at("10.0.0.3").FailedAttempts, 7);
  EXPECT_EQ(after.at("192.0.2.1").Timestamp, 1700000120);
}

// Covers a saved file that cannot be decoded and a directory that cannot be made. The error prefix
// names the step that failed.
TEST_F(VerdictIPBuffer, UnreadableFilesAreReportedAndLeaveTheLiveBuffer) {
  fs::create_directories(root_("/etc/zelmar-core"));
  testsupport::WriteFile(root_("/etc/zelmar-core/verdictIP.gob"), "not cbor at all");
  auto bad = VerdictIP::loadIPMemoryGob();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("decode: ", 0), 0u) << bad.error().text();
  Add("10.0.0.1", "NGINX-403", "");
  // Load returns nothing, so the evidence that it survived the bad file is the live entry still
  // being there.
  VerdictIP::Load();
  EXPECT_EQ(VerdictIP::BufferCount(), 1);

  // A save that cannot make its directory leaves no temporary file.
  fs::remove_all(root_("/etc/zelmar-core"));
  // A plain file stands where the directory should be, which makes the directory step fail before
  // anything can be written.
  testsupport::WriteFile(root_("/etc/zelmar-core"), "a file");
  auto failed = VerdictIP::SaveIPMemoryGob();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("mkdir: ", 0), 0u) << failed.error().text();
}

// The second message holds a newline and a carriage return. Both must turn into blanks, so two
// calls give exactly two lines, each opening with its own date and time.
TEST_F(VerdictIPBuffer, PostLogLinesAreDatedOwnerGroupAndOneLineEach) {
  VerdictIP::writeEvents("first");
  VerdictIP::writeEvents("agent \"a\nb\rc\"");
  const std::string path = root_("/var/log/verdictip-post.log");
  EXPECT_EQ(Mode(path), 0640u);
  const std::string text = testsupport::ReadFile(path);
  ASSERT_EQ(Lines(text), 2u) << text;
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d .*)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(text.find(" agent \"a b c\"\n"), std::string::npos) << text;
}

// The reporter against a loopback HTTPS webhook that only the test CA
// vouches for.
class VerdictIPReporter : public VerdictIPBuffer {
 protected:
  // The base set-up comes first because it pins the clock that the server's handler later
  // advances. The server's own certificate doubles as the CA file, so the client's verification
  // succeeds.
  void SetUp() override {
    VerdictIPBuffer::SetUp();
    httpfakes::MakeCertificate(root_.path());
    ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
    server_ = httpfakes::Server::Https(root_("/cert.pem"), root_("/key.pem"),
                                       [this](const httpfakes::SeenRequest&) {
                                         httpfakes::Reply r;
                                         r.status = status_.load();
                                         r.delay_ms = delay_ms_.load();
                                         // Moves the pinned clock during the request, so a report
                                         // seems to take this long without real waiting. The delay
                                         // above is a separate setting, used where another thread
                                         // must act while a report is in flight.
                                         futils::AdvanceNowForTest(answer_takes_.load());
                                         r.body = "ok";
                                         return r;
                                       });
    sockets::SET_INFO_INT("VerdictIPCheck", 1);
    sockets::SET_INFO_STR("VerdictIPWebhookHost", "127.0.0.1:" + std::to_string(server_->port()));
  }
  void TearDown() override {
    // The server goes first: its handler reads this fixture's members and moves the clock, which
    // the base tear-down then resets.
    server_.reset();
    ::unsetenv("REVERSE_PROXY_CA_FILE");
    VerdictIPBuffer::TearDown();
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->seen()) out.push_back(r.target);
    return out;
  }
  std::string PostLog() const {
    return testsupport::ReadFile(root_("/var/log/verdictip-post.log"));
  }
  // Sums over the days in the store, so a caller need not know the date an error was filed under.
  // A category without errors gives 0.
  std::int64_t Errors(const std::string& category) const {
    const auto store = VerdictIP::MetricsSnapshot();
    std::int64_t n = 0;
    for (const auto& [date, d] : store.DailyData) {
      if (auto it = d.ErrorsByCategory.find(category); it != d.ErrorsByCategory.end()) {
        n += it->second;
      }
    }
    return n;
  }

  // Atomic because the handler reads these settings apart from the test body that writes them.
  std::atomic<int> status_{200};
  std::atomic<int> delay_ms_{0};
  std::atomic<std::chrono::seconds> answer_takes_{0s};
  std::unique_ptr<httpfakes::Server> server_;
};

// One success has four visible effects: the request sent, the entry gone, the counters raised and
// two log lines, one for the address and one closing the run.
TEST_F(VerdictIPReporter, ASuccessfulReportIsCountedAndLeavesTheBuffer) {
  Add("203.0.113.9", "NGINX-403", "Mozilla/5.0 (X11)");
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  EXPECT_EQ(Targets(),
            std::vector<std::string>{
                "/webhook/vip-add-event?IP=203.0.113.9&Reason=NGINX-403&ua=Mozilla%2F5.0+"
                "%28X11%29&wr=0"});
  EXPECT_EQ(VerdictIP::BufferCount(), 0);
  const auto store = VerdictIP::MetricsSnapshot();
  EXPECT_EQ(store.TotalPosted, 1);
  EXPECT_EQ(store.DailyData.at("2023-11-14").ByCategory.at("NGINX-403"), 1);
  const std::string log = PostLog();
  EXPECT_NE(log.find(" Post IP:203.0.113.9, Reason [NGINX-403] UA: [Mozilla/5.0 (X11)]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 0 Failed attempts, 1 Ip addresses posted to cloud server\n"),
            std::string::npos)
      << log;
}

// A failed report stays buffered with its count raised by one, and the run still counts it as
// handled. The entry goes when the count passes 50.
TEST_F(VerdictIPReporter, FailedReportsAreRetriedUntilThe51stFailure) {
  status_ = 500;
  Add("198.51.100.4", "NGINX-444", "curl/8");
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  const std::string buffer = VerdictIP::apiBufferStatus().body;
  EXPECT_NE(buffer.find("\"failed_attempts\":1,"), std::string::npos) << buffer;
  EXPECT_NE(PostLog().find(":198.51.100.4 1 failed,since 0min Error "), std::string::npos)
      << PostLog();
  EXPECT_EQ(Errors("NGINX-444"), 1);

  // Jumps close to the limit: the next run raises 49 to 50 and keeps the entry, and the one after
  // raises it to 51 and drops it.
  VerdictIP::internal::LiveBuffer()["198.51.100.4"].FailedAttempts = 49;
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  EXPECT_EQ(Entry("198.51.100.4").FailedAttempts, 50);  // the 50th failure keeps it
  // A failure does not renew the timestamp, so retries cannot stretch an entry's age limit.
  EXPECT_EQ(Entry("198.51.100.4").Timestamp, 1700000000);
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  EXPECT_EQ(VerdictIP::BufferCount(), 0);
  // The first run and the two after the planted count each failed once under the plain category,
  // which makes 3. The removal is counted separately under its MAXRETRY- name.
  EXPECT_EQ(Errors("NGINX-444"), 3);
  EXPECT_EQ(Errors("MAXRETRY-NGINX-444"), 1);
  EXPECT_NE(PostLog().find(" Removing 198.51.100.4 from buffer, exceed 50 failed attempts "
                           "(category: NGINX-444)\n"),
            std::string::npos);
}

// Ages are rounded to whole minutes before the comparison, and only more than 240 expires. So 240
// minutes 29 seconds is still sent, while 30 seconds rounds to 241 and is not.
TEST_F(VerdictIPReporter, AgesAroundFourHours) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool reported;
  };
  const Case cases[] = {
      {"239 minutes", 239min, true},
      {"240 minutes", 240min, true},
      {"240 minutes 29 seconds rounds to 240", 240min + 29s, true},
      {"240 minutes 30 seconds rounds to 241", 240min + 30s, false},
      {"five hours", 300min, false},
  };
  std::int64_t timeouts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    futils::SetNowForTest(kT0);
    Add("192.0.2.10", "NGINX-403", "agent " + std::string(c.name));
    futils::SetNowForTest(kT0 + c.age);
    const std::size_t sent = Targets().size();
    // An expired entry counts as handled just like a reported one, so the result is 1 in every
    // case. The request count below tells the two apart.
    EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
    EXPECT_EQ(VerdictIP::BufferCount(), 0);
    EXPECT_EQ(Targets().size(), sent + (c.reported ? 1 : 0));
    if (!c.reported) ++timeouts;
    // Expiry is recorded as an error under the TIMEOUT- name, not under the plain category.
    EXPECT_EQ(Errors("TIMEOUT-NGINX-403"), timeouts);
  }
  EXPECT_NE(PostLog().find(" Removing 192.0.2.10 from buffer, exceed 240min (category: NGINX-403)"),
            std::string::npos);
}

TEST_F(VerdictIPReporter, ARunHandlesAThousandEntriesAtMost) {
  // One entry past the limit shows it: every report is a TLS handshake of
  // its own, so each further entry only costs time.
  for (int i = 0; i < 1001; ++i) {
    // Spreads the index over the last two parts of the address to keep the 1001 distinct: index
    // 1000 becomes 10.1.3.232. A repeated address would merge into one entry.
    VerdictIP::AddBuffer("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                         "NGINX-403", "", 0);
  }
  VerdictIP::DrainQueue();
  ASSERT_EQ(VerdictIP::BufferCount(), 1001);
  // The fixed clock keeps the 45-second limit out of this count.
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1000);
  EXPECT_EQ(VerdictIP::BufferCount(), 1);
  // The entry left over is picked up by the next run, and the 1001 requests in total show that
  // none was sent twice.
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  EXPECT_EQ(Targets().size(), 1001u);
}

// The limit is checked before a report begins, not during it. At 30 seconds an answer, reports
// begin at 0 and 30 seconds; the second ends at 60, past 45, so the third is left buffered.
TEST_F(VerdictIPReporter, ARunStartsNoReportAfter45Seconds) {
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Add(ip, "NGINX-403", "agent");
  answer_takes_ = 30s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("EmptyBuffer: Reached time limit (45s), stopping with 1 IPs remaining"),
            std::string::npos)
      << log;
  EXPECT_EQ(Targets().size(), 2u);
  EXPECT_EQ(VerdictIP::BufferCount(), 1);
}

// A run copies its batch out and reports without the buffer lock: the
// count and the save go on beside it, and the stop ends it after the
// report under way, the buffer saved whole.
TEST_F(VerdictIPReporter, ARunInFlightHoldsUpNoReaderAndTheStopEndsIt) {
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Add(ip, "NGINX-403", "agent");
  // Holds the first answer back long enough for the count, the save and the REST call to finish
  // while the report is still open.
  delay_ms_ = 5000;
  std::atomic<bool> running{true};
  // A plain integer is enough because the test reads it only after joining the thread.
  std::int64_t handled = -1;
  std::thread run([&] {
    handled = VerdictIP::EmptyBuffer();
    running = false;
  });
  // A request seen by the server proves that the batch is copied and the first report is under
  // way.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_->seen().empty(); }));
  // The entry being reported still counts, since it leaves the buffer only once its outcome is
  // applied.
  EXPECT_EQ(VerdictIP::BufferCount(), 3);
  EXPECT_TRUE(VerdictIP::SaveIPMemoryGob());
  EXPECT_EQ(VerdictIP::apiBufferCount().status, 200);
  EXPECT_TRUE(running.load()) << "a reader waited for the reports";
  VerdictIP::StopRuns();
  run.join();
  // Undoes StopRuns, after which runs would otherwise report nothing.
  VerdictIP::internal::ResumeRunsForTest();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Targets().size(), 1u);
  EXPECT_EQ(VerdictIP::BufferCount(), 2);
  const auto saved = VerdictIP::loadIPMemoryGob();
  ASSERT_TRUE(saved) << saved.error().text();
  // The file was written during the first report, so it holds three entries although the buffer is
  // now down to two.
  EXPECT_EQ(saved->size(), 3u);
}

// A verdict that replaces an entry while it is being reported is a new
// entry: the run's outcome leaves it alone.
TEST_F(VerdictIPReporter, AnEntryReplacedDuringItsReportStays) {
  Add("10.0.0.1", "NGINX-403", "agent one");
  delay_ms_ = 2000;
  std::thread run([] { (void)VerdictIP::EmptyBuffer(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !server_->seen().empty(); }));
  // The clock has not moved, so old and new entry carry the same timestamp. Telling them apart by
  // time alone would delete the new verdict when the first report succeeds.
  Add("10.0.0.1", "WAF-942100", "agent two");
  run.join();
  ASSERT_EQ(VerdictIP::BufferCount(), 1);
  EXPECT_EQ(Entry("10.0.0.1").Category, "WAF-942100");
}

// With the check at 0 or unset, or without a host, a run throws the buffer away: it returns 0,
// sends nothing and counts no error. Each case adds its entry anew because the run before emptied
// the buffer.
TEST_F(VerdictIPReporter, ARunWithTheReporterOffDiscardsTheBufferUnsent) {
  struct Case {
    const char* name;
    const char* check;
    bool host;
  };
  const Case cases[] = {{"VerdictIPCheck 0", "0", true},
                        {"VerdictIPCheck unset", "", true},
                        {"no webhook host", "1", false}};
  // Kept because the loop overwrites the setting, and the last part needs the real server address
  // again.
  const std::string host = sockets::GET_INFO_STR("VerdictIPWebhookHost");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("VerdictIPCheck", c.check);
    sockets::SET_INFO_STR("VerdictIPWebhookHost", c.host ? host : "");
    Add("10.0.0.1", "NGINX-403", "agent");
    EXPECT_EQ(VerdictIP::EmptyBuffer(), 0);
    EXPECT_EQ(VerdictIP::BufferCount(), 0);
  }
  EXPECT_TRUE(Targets().empty());
  EXPECT_EQ(VerdictIP::MetricsSnapshot().TotalErrors, 0);
  // Any other value is on.
  sockets::SET_INFO_STR("VerdictIPCheck", "2");
  sockets::SET_INFO_STR("VerdictIPWebhookHost", host);
  Add("10.0.0.1", "NGINX-403", "agent");
  EXPECT_EQ(VerdictIP::EmptyBuffer(), 1);
  EXPECT_EQ(Targets().size(), 1u);
}

// The metrics store and its replies, on a fixed clock in UTC.
using VerdictIPMetrics = VerdictIPBuffer;

// Pins the replies for an empty store. The success rate is 100 when nothing was counted, the daily
// list is null while the hourly list is an empty array, and an unknown date is a 404 for the day
// but not for its hours.
TEST_F(VerdictIPMetrics, AFreshStoreAnswersWithItsDefaults) {
  const std::string summary = VerdictIP::apiMetricsSummary().body;
  EXPECT_EQ(summary,
            "{\"by_category\":{},\"days_tracked\":0,\"errors_by_category\":{},"
            "\"last_updated\":1700000000,\"retention_days\":7,\"start_time\":1700000000,"
            "\"success_rate\":100,\"total_errors\":0,\"total_posted\":0,\"uptime_seconds\":0}");
  EXPECT_EQ(VerdictIP::apiDailyMetrics().body, R"({"data":null,"status":true})");
  const auto missing = VerdictIP::apiDailyMetricsByDate("2001-01-01");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"No data for date: 2001-01-01","status":false})");
  EXPECT_EQ(VerdictIP::apiHourlyMetricsByDate("2001-01-01").body,
            R"({"data":[],"date":"2001-01-01","status":true})");
  EXPECT_EQ(VerdictIP::apiBufferStatus().body, R"({"count":0,"items":[],"status":true})");
}

TEST_F(VerdictIPMetrics, EventsLandInTheirDayAndHour) {
  VerdictIP::RecordEvent("NGINX-403", true);
  futils::AdvanceNowForTest(1h);
  VerdictIP::RecordEvent("WAF-<1>", false);
  VerdictIP::RecordEvent("NGINX-403", true);
  futils::AdvanceNowForTest(2h);  // 2023-11-15 01:13
  VerdictIP::RecordEvent("TIMEOUT-NGINX-444", false);

  const std::string day = VerdictIP::apiDailyMetricsByDate("2023-11-14").body;
  EXPECT_EQ(day,
            "{\"data\":{\"date\":\"2023-11-14\",\"total_posted\":2,\"total_errors\":1,"
            "\"by_category\":{\"NGINX-403\":2},\"errors_by_category\":{\"WAF-\\u003c1\\u003e\":1},"
            "\"hourly_data\":{"
            "\"2023-11-14-22\":{\"hour\":\"2023-11-14-22\",\"total_posted\":1,\"total_errors\":0,"
            "\"by_category\":{\"NGINX-403\":1},\"errors_by_category\":{}},"
            "\"2023-11-14-23\":{\"hour\":\"2023-11-14-23\",\"total_posted\":1,\"total_errors\":1,"
            "\"by_category\":{\"NGINX-403\":1},\"errors_by_category\":{\"WAF-\\u003c1\\u003e\":1}}"
            "}},\"status\":true}");
  // A day of errors only still lists, with an empty success map.
  const std::string hourly = VerdictIP::apiHourlyMetrics().body;
  // Without a date the hourly reply covers the current day, so the three events of the day before
  // are absent.
  EXPECT_EQ(hourly,
            "{\"data\":[{\"hour\":\"2023-11-15-01\",\"total_posted\":0,\"total_errors\":1,"
            "\"by_category\":{},\"errors_by_category\":{\"TIMEOUT-NGINX-444\":1}}],"
            "\"date\":\"2023-11-15\",\"status\":true}");
  const std::string summary = VerdictIP::apiMetricsSummary().body;
  EXPECT_NE(summary.find("\"days_tracked\":2,"), std::string::npos) << summary;
  // Two successes out of four outcomes over both days give 50. The last update is 1700000000 +
  // 3600 + 7200 = 1700010800.
  EXPECT_NE(summary.find("\"success_rate\":50,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"last_updated\":1700010800,"), std::string::npos) << summary;
}

TEST_F(VerdictIPMetrics, BreakdownPeriodsAndRetention) {
  // One success a day from ten days ago to today (2023-11-14).
  for (int back = 10; back >= 0; --back) {
    futils::SetNowForTest(kT0 - std::chrono::hours(24 * back));
    VerdictIP::RecordEvent("NGINX-403", true);
  }
  futils::SetNowForTest(kT0);
  struct Case {
    const char* days;
    std::int64_t period;
    const char* count;
  };
  // A period of N days reaches back to the day N days ago and includes it as well as today, so 1
  // gives 2 successes and 7 gives 8. Zero, 30 and text that is no number fall back to 7.
  const Case cases[] = {{"1", 1, "2"}, {"3", 3, "4"},  {"7", 7, "8"},
                        {"0", 7, "8"}, {"30", 7, "8"}, {"abc", 7, "8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const std::string body = VerdictIP::apiCategoryBreakdownDays(c.days).body;
    EXPECT_NE(body.find("\"categories\":{\"NGINX-403\":" + std::string(c.count) + "}"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("\"period_days\":" + std::to_string(c.period) + "}"), std::string::npos)
        << body;
  }
  EXPECT_NE(VerdictIP::apiCategoryBreakdownDays("1").body.find(
                "\"daily_breakdown\":{\"NGINX-403\":{\"2023-11-13\":1,\"2023-11-14\":1}}"),
            std::string::npos);

  // Eleven days run from 4 to 14 November. The day exactly seven days back, the 7th, is kept, so
  // the 4th, 5th and 6th go and eight remain.
  EXPECT_EQ(VerdictIP::cleanupOldMetrics(), 3);
  const auto store = VerdictIP::MetricsSnapshot();
  EXPECT_EQ(store.DailyData.size(), 8u);
  EXPECT_EQ(store.DailyData.begin()->first, "2023-11-07");
  EXPECT_EQ(store.TotalPosted, 11);  // the totals keep the deleted days
  // The summary's categories are added up from the days still held, so they show 8 while the
  // running total stays at 11.
  EXPECT_NE(VerdictIP::apiMetricsSummary().body.find("\"by_category\":{\"NGINX-403\":8}"),
            std::string::npos);
}

TEST_F(VerdictIPMetrics, SavedStoreComesBackWithItsStartTime) {
  // Saving before the store exists succeeds without writing, so an early stop does not leave an
  // empty file.
  EXPECT_TRUE(VerdictIP::SaveMetrics());  // nothing yet: no file
  EXPECT_FALSE(fs::exists(root_("/var/db/zelmar-core/verdictip-metrics.gob")));
  VerdictIP::RecordEvent("WAF-12", true);
  ASSERT_TRUE(VerdictIP::SaveMetrics());
  const std::string file = root_("/var/db/zelmar-core/verdictip-metrics.gob");
  EXPECT_EQ(Mode(file), 0600u);
  for (const auto& e : fs::directory_iterator(root_("/var/db/zelmar-core"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".metrics-", 0), std::string::npos);
  }
  // An hour passes so that a start time read from the file differs from one a new store would take
  // from the clock.
  futils::AdvanceNowForTest(3600s);
  auto loaded = VerdictIP::loadMetricsStore();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->StartTime, 1700000000);
  EXPECT_EQ(loaded->TotalPosted, 1);
  const auto& day = loaded->DailyData.at("2023-11-14");
  EXPECT_EQ(day.ByCategory.at("WAF-12"), 1);
  EXPECT_EQ(day.HourlyData.at("2023-11-14-22").ByCategory.at("WAF-12"), 1);

  // Damaged content must come back as a decode error, unlike a missing file, which gives a new
  // store without error.
  testsupport::WriteFile(file, "\xff\xff");
  auto bad = VerdictIP::loadMetricsStore();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("decode: ", 0), 0u) << bad.error().text();
}

}  // namespace
