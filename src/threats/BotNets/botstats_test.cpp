/*
 * Checks that bot hits gather in ten-minute slots in memory and move into the botnets table once
 * their slot has closed. A fake clock drives this: a test records hits at 12:02, moves the clock
 * on, calls a flush and compares what BotStatsSnapshot still holds with what the table received.
 * The flush tests share a PostgreSQL table, so their fixture marks its rows with the process id
 * and reads back just those. Hooks in FlushOptions break the connection between two inserts or
 * hold one flush open while others start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/CacheMem/CacheMem.h"
#include "core/DNSMem/DNSMem.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/tempcache.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/apostgres/apostgres.h"
#include "storage/apostgres/pgtext.h"
#include "support/dnsfakes.h"
#include "support/support.h"
#include "threats/BotNets/BotNets.h"

namespace BotNets {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// 12:00 UTC of a day; At(4) is 12:04.
std::chrono::system_clock::time_point At(int minute, int second = 0) {
  // The integer division drops the time of day: 1800000000 / 86400 * 86400 is 1799971200, midnight
  // of 2027-01-15, and twelve hours more give 1800014400. A flush test expects that date in zdate,
  // so both have to change together.
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(1800000000 / 86400 * 86400 + 12 * 3600 + minute * 60 + second));
}

// The key under which the snapshot and the cache hold a slot, in Unix seconds: Slot(0) is
// 1800014400, Slot(10) is 1800015000. It does no rounding, so the minute must be that of the slot
// and not of a hit.
std::int64_t Slot(int minute) {
  return std::chrono::duration_cast<std::chrono::seconds>(At(minute).time_since_epoch()).count();
}

// Each test runs in a process of its own: the map starts empty.
class BotStatsTest : public ::testing::Test {
 protected:
  BotStatsTest() {
    setenv("TZ", "UTC", 1);
    // Hits at 12:02 count for the 12:00 slot, which is why the tests look for them in Rows(0).
    futils::SetNowForTest(At(2));
  }
  ~BotStatsTest() override { futils::ResetNowForTest(); }
  // The rows of a slot, by user agent.
  std::map<std::string, BotStats> Rows(int minute) {
    std::map<std::string, BotStats> out;
    const auto snapshot = BotStatsSnapshot();
    const auto slot = snapshot.find(Slot(minute));
    // A slot that never had a hit and one already flushed look the same here: an empty map.
    if (slot == snapshot.end()) return out;
    for (const BotStats& r : slot->second) {
      // The label leaves out address and family, so rows that differ just in those would replace
      // one another and be counted once.
      out[r.UserAgent + "|" + std::to_string(r.ServiceID)] = r;
    }
    return out;
  }

  testsupport::TempRoot root_;
};

TEST_F(BotStatsTest, HitsAddUpPerAgentAddressFamilyAndSite) {
  addBotToStats("Googlebot/2.1", "66.249.64.5", "googlebot", false, 3);
  addBotToStats("Googlebot/2.1", "66.249.64.5", "googlebot", true, 3);
  addBotToStats("Googlebot/2.1", "66.249.64.5", "googlebot", false, 3);  // stays trusted
  addBotToStats("Googlebot/2.1", "66.249.64.5", "googlebot", false, 4);
  addBotToStats("Googlebot/2.1", "127.0.0.1", "googlebot", true, 3);  // ignored
  auto rows = Rows(0);
  ASSERT_EQ(rows.size(), 2u);
  // The three hits came as untrusted, trusted, untrusted: one row counts them all, and a single
  // trusted hit is enough to mark it.
  EXPECT_EQ(rows["Googlebot/2.1|3"].Hits, 3);
  EXPECT_TRUE(rows["Googlebot/2.1|3"].Trusted);
  EXPECT_EQ(rows["Googlebot/2.1|3"].Family, "googlebot");
  EXPECT_EQ(rows["Googlebot/2.1|3"].IpAddress, "66.249.64.5");
  EXPECT_EQ(rows["Googlebot/2.1|4"].Hits, 1);
  EXPECT_FALSE(rows["Googlebot/2.1|4"].Trusted);

  // 12:05 belongs to the 12:10 slot; the map reaches the cache for the stop.
  futils::SetNowForTest(At(5));
  addBotToStats("Googlebot/2.1", "66.249.64.5", "googlebot", false, 3);
  EXPECT_EQ(Rows(10).size(), 1u);
  SyncBotStatsCache();
  const auto cached = CacheMem::Get(kBotStatsKey);
  ASSERT_TRUE(cached);
  // Nothing was flushed at 12:05, so the 12:00 slot is still there beside the new 12:10 one.
  EXPECT_EQ(cached->size(), 2u) << cached->dump();
  // JSON keys are text, hence the slot's seconds as a string. The slot has one row, so begin()
  // finds it without knowing how row keys are built.
  EXPECT_EQ((*cached)[std::to_string(Slot(10))].begin()->at("hits"), 1);
}

TEST(BotStatsText, MadeFitForItsColumn) {
  struct Case {
    std::string in;
    // The limit in characters; the é cases show that a two-byte character uses up one of them.
    std::size_t chars;
    std::string out;
  };
  // PostgreSQL text cannot hold a NUL, so that byte is dropped, while invalid bytes become U+FFFD
  // one by one: a cut sequence of two bytes gives two marks, a surrogate's three bytes give three.
  // Some literals are split because a hex escape takes every hex digit that follows, and "\xffb"
  // would be read as one escape.
  const Case cases[] = {
      {"Googlebot/2.1", 250, "Googlebot/2.1"},
      {std::string("a\0b", 3), 250, "ab"},
      {"a\xff"
       "b",
       250,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},                          // characters, not bytes
      {"ab\xE2\x82", 250, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},              // cut sequence
      {"\xED\xA0\x80", 250, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string(300, 'x'), 250, std::string(250, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apostgres::PgText(c.in, c.chars), c.out) << testsupport::Shown(c.in);
  }
}

// Serial: the flushes write to the shared botnets table.
class BotStatsFlushSerial : public BotStatsTest {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    root_.LinkServerSockets();
    // The parent directories must exist before the links are made: create_directory_symlink does
    // not create them.
    fs::create_directories(root_("/run"));
    fs::create_directories(root_("/home"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 root_("/run/ZelmarStats"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 root_("/home/ZelmarStatsDB"));
    sockets::SetTemp("SET:PgBouncerEnabled", "!nil");
    sockets::SetTemp("SET:DisablePostGres", "!nil");
    nginxWatchdog::PatchTables();
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // Rows of this process are told apart by their agent.
    marker_ = "flush-" + std::to_string(::getpid()) + "-";
  }
  std::string Agent(const std::string& name) const { return marker_ + name; }
  // Rows written by this process.
  pgpool::Rows Written() {
    // The tests address columns by position: 0 ua, 1 srcip, 2 serviceid, 3 counter, 4 category, 5
    // trusted, 6 hostname, 7 zdate. The dash that ends the marker keeps process 12 from also
    // matching the rows of process 123. Ordering by agent gives the row numbers the tests rely on.
    auto r = db_->Query(
        "SELECT ua, srcip, serviceid, counter, category, trusted, hostname, zdate::text "
        "FROM botnets WHERE ua LIKE $1 ORDER BY ua, serviceid",
        marker_ + "%");
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : pgpool::Rows{};
  }

  pgpool::HandlePtr db_;
  std::string marker_;
};

TEST_F(BotStatsFlushSerial, ClosedSlotsAreWrittenOnceAndLeaveMemory) {
  addBotToStats(Agent("a"), "192.0.2.1", "googlebot", true, 3);
  addBotToStats(Agent("a"), "192.0.2.1", "googlebot", true, 3);
  addBotToStats(Agent("v6"), "2001:db8::1", "bingbot", false, 3);
  // Longer than its column, with a NUL and an invalid byte: it must not
  // hold its slot back.
  const std::string long_ua = Agent("long-") + std::string("\0\xff", 2) + std::string(300, 'y');
  addBotToStats(long_ua, "192.0.2.2", "other", false, 3);

  // 12:04: the 12:00 slot is still open.
  futils::SetNowForTest(At(4));
  ASSERT_TRUE(Cleaner());
  EXPECT_EQ(Written().size(), 0u);
  EXPECT_EQ(Rows(0).size(), 3u);

  // From 12:05 on, new hits go to the 12:10 slot, so the 12:00 slot can no longer grow and may be
  // written.
  futils::SetNowForTest(At(5));
  ASSERT_TRUE(Cleaner());
  EXPECT_TRUE(BotStatsSnapshot().empty());
  const pgpool::Rows rows = Written();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.Text(0, 0), Agent("a"));
  // 192 * 2^24 + 2 * 256 + 1 = 3221225985.
  EXPECT_EQ(rows.Int64(0, 1), 3221225985);  // 192.0.2.1
  EXPECT_EQ(rows.Int64(0, 3), 2);
  EXPECT_EQ(rows.Text(0, 4), "googlebot");
  EXPECT_EQ(rows.Int64(0, 5), 1);
  EXPECT_EQ(rows.Text(0, 7), "2027-01-15 12:00:00");
  const std::string stored = rows.Text(1, 0);
  // The NUL is gone and the invalid byte has become the three-byte U+FFFD, so 249 single bytes and
  // 3 more make 252.
  EXPECT_EQ(stored.size(), 250u + 2) << "250 characters, one of them three bytes";
  EXPECT_EQ(stored.rfind(Agent("long-") + "\xEF\xBF\xBD"
                                          "y",
                         0),
            0u);
  EXPECT_EQ(rows.Int64(2, 1), 0) << "IPv6 has no 32-bit number";
  EXPECT_EQ(rows.Int64(2, 5), 0);

  // Nothing is left to write twice.
  futils::SetNowForTest(At(25));
  ASSERT_TRUE(Cleaner());
  ASSERT_TRUE(CleanerNonBlocking());
  EXPECT_EQ(Written().size(), 3u);
}

TEST_F(BotStatsFlushSerial, FailedReconnectionKeepsTheRowsNotWritten) {
  for (const char* name : {"r1", "r2", "r3"})
    addBotToStats(Agent(name), "192.0.2.9", "x", false, 5);
  futils::SetNowForTest(At(12));
  int connects = 0;
  FlushOptions options;
  options.connect = [&]() -> futils::Result<pgpool::HandlePtr> {
    // The first call hands out the working pool, and the next one, made after the insert fails, is
    // refused.
    if (++connects == 1) return db_;
    return futils::Fail("connection refused");
  };
  // The pool closes under the second insert: it fails "database is closed",
  // and its reconnection fails.
  options.before_insert = [&](std::size_t n) {
    if (n == 1) (void)db_->Close();
  };
  ASSERT_TRUE(CleanerNonBlocking(options));
  EXPECT_EQ(connects, 2);
  // The hook closed the pool behind db_, so Written needs a new one.
  auto fresh = apostgres::SQLConnect();
  ASSERT_TRUE(fresh) << fresh.error().text();
  db_ = *fresh;
  EXPECT_EQ(Written().size(), 1u);
  EXPECT_EQ(Rows(0).size(), 2u) << "the rows not written stay";

  // With default options the flush connects normally and picks up just the two rows left in
  // memory.
  ASSERT_TRUE(CleanerNonBlocking());
  const pgpool::Rows rows = Written();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(rows.Text(i, 0), Agent("r" + std::to_string(i + 1)));
  EXPECT_TRUE(BotStatsSnapshot().empty());
}

TEST_F(BotStatsFlushSerial, OneFlushAtATime) {
  ASSERT_TRUE(rplog::Setup(true));
  // One row means one call of the hook below; a second inside.set_value() would throw.
  addBotToStats(Agent("busy"), "192.0.2.9", "x", false, 5);
  futils::SetNowForTest(At(12));
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FlushOptions options;
  options.before_insert = [&](std::size_t) {
    inside.set_value();
    released.wait();
  };
  // The async policy is required: a deferred task would not start before first.get(), and the wait
  // on the next line would never end.
  auto first = std::async(std::launch::async, [&] { return CleanerNonBlocking(options); });
  inside.get_future().wait();
  // The skip is a debug line: the debug logger writes it to standard output.
  testing::internal::CaptureStdout();
  // EXPECT and not ASSERT until release is set: an early return would destroy `first`, whose
  // destructor waits for the task, while the task still waits for release.
  EXPECT_TRUE(Cleaner());  // skips without error
  EXPECT_TRUE(CleanerNonBlocking());
  rplog::Flush();
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  release.set_value();
  // Waiting for the first flush also makes sure its insert is done before the table is read.
  EXPECT_TRUE(first.get());
  EXPECT_NE(log.find("Cleaner already running, skipping"), std::string::npos) << log;
  EXPECT_EQ(Written().size(), 1u);
}

// A verified crawler's hit through the crawler check: dnsmasq confirms the
// reverse name.
TEST_F(BotStatsFlushSerial, VerifiedCrawlerRowCarriesItsConfirmedName) {
  dnsfakes::Dnsmasq dns(root_.path(), "192.0.2.23 crawl-192-0-2-23.googlebot.com\n");
  ASSERT_TRUE(dns.ok());
  ::setenv("REVERSE_PROXY_DNS_SERVER", dns.server().c_str(), 1);
  DNSMem::Init();
  // An answer kept from earlier would otherwise stand in for the lookup this test is about.
  CacheMem::LookupCache().Clear();
  CacheMem::PersistentCache().Clear();
  // The marker in front does no harm to recognition, as tokens are searched anywhere in the
  // lowered agent.
  const std::string ua = Agent("Googlebot/2.1 (+http://www.google.com/bot.html)");
  processBotCheck(ua, "192.0.2.23", 7);
  futils::SetNowForTest(At(12));
  ASSERT_TRUE(Cleaner());
  ::unsetenv("REVERSE_PROXY_DNS_SERVER");
  const pgpool::Rows rows = Written();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.Int64(0, 1), 3221226007);  // 192.0.2.23
  EXPECT_EQ(rows.Int64(0, 2), 7);
  EXPECT_EQ(rows.Text(0, 4), "googlebot");
  EXPECT_EQ(rows.Int64(0, 5), 1);
  EXPECT_EQ(rows.Text(0, 6), "crawl-192-0-2-23.googlebot.com");
}

}  // namespace
}  // namespace BotNets
