/*
 * Checks the pools from the outside in: first the texts and choices that need no server, then the
 * shared pools that Get, GetRO and GetBouncer hand out, then the mechanics of a single handle
 * opened for the test alone. The two fixtures build on each other: PgPoolTest requires the
 * statistics server and clears the bouncer settings, and PgHandleTest adds a private handle whose
 * limits a test may change. The tests share process-wide state, namely the pools' table, the temp
 * cache holding the settings and the adjustable clock. Expiry is reached by moving that clock
 * forward, while a ping's limit passes in real time.
 */
#include "storage/pgpool/pgpool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/sockets/tempcache.h"
#include "storage/csqlite/csqlite.h"
#include "support/support.h"

namespace pgpool {
namespace {

// Settings answered from this process's temp cache only: nothing reaches
// the settings files or the key/value server that other tests read.
void SetSettingHere(const std::string& key, const std::string& value) {
  // An empty value is stored as the marker "!nil" instead of an empty text; the tests pass "" for
  // a setting that should count as not set.
  sockets::SetTemp("SET:" + key, value.empty() ? std::string("!nil") : value);
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  // Searching backwards from position 0 can match at index 0 alone, so the rest of a long text is
  // never scanned.
  return text.rfind(prefix, 0) == 0;
}

TEST(PgPoolConnection, ParametersNameSocketDatabaseUserAndSession) {
  testsupport::TempRoot root;
  const std::string base = "host='" + root("/run/ZelmarStats") +
                           "' dbname='proxydb' user='ZelmarStats' sslmode='disable' "
                           "connect_timeout='5'";
  std::string rw_options = "-c default_transaction_read_only=off";
  // The zone is fixed at its first use in the process and depends on the machine, so the expected
  // text is built from the same two functions. A zone that fails the name test leaves the options
  // without a TimeZone part.
  if (IsTimeZoneName(SessionTimeZone())) rw_options += " -c TimeZone=" + SessionTimeZone();
  struct Case {
    std::string_view name;
    std::string want;
  };
  const Case cases[] = {
      {kReadWrite, base + " options='" + rw_options + "'"},
      {kReadOnly, base + " options='-c default_transaction_read_only=on'"},
      {kBouncer, base + " port='6432'"},
      {"postgres_other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionString(c.name), c.want);
  }
}

TEST(PgPoolConnection, RootWithQuoteStaysInsideTheHostValue) {
  testsupport::TempRoot root;
  // In a libpq connection string an unescaped quote would end the host value, and the rest of the
  // path would be read as further parameters. The directory a'b c must therefore appear as a\'b c;
  // the space needs no escape inside the quotes.
  const std::string odd = root("/a'b c");
  std::filesystem::create_directories(odd);
  ::setenv("REVERSE_PROXY_ROOT", odd.c_str(), 1);
  EXPECT_TRUE(StartsWith(ConnectionString(kReadOnly),
                         "host='" + root("/a\\'b c") + "/run/ZelmarStats' dbname='proxydb'"));
}

TEST(PgPoolConnection, OnlyPlainZoneNamesReachTheSession) {
  struct Case {
    const char* zone;
    bool ok;
  };
  // A quote, a space or a backslash could break out of the options value or add another option.
  // Allowed characters are not enough either: "/Europe" and "Europe//Paris" are refused although a
  // slash may separate two names.
  const Case cases[] = {
      {"UTC", true},
      {"Europe/Paris", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+3", true},
      {"", false},
      {"Europe/Paris' host=evil", false},
      {"Europe/Paris -c default_transaction_read_only=on", false},
      {"../../etc/passwd", false},
      {"Europe//Paris", false},
      {"/Europe", false},
      {"Europe\\Paris", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(IsTimeZoneName(c.zone), c.ok);
  }
}

TEST(PgPoolConnection, ChosenPoolFollowsTheBouncerSettings) {
  struct Case {
    const char* name;
    const char* enabled;
    const char* disabled;
    bool bouncer;
  };
  // Each setting counts when it is exactly 1: "2" does not enable the bouncer and "0" does not
  // disable it. With both at 1, DisablePGBouncer wins.
  const Case cases[] = {
      {"unset", "", "", false},
      {"enabled", "1", "", true},
      {"enabled_but_disabled", "1", "1", false},
      {"enabled_disable_zero", "1", "0", true},
      {"not_enabled", "0", "", false},
      {"enabled_two", "2", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettingHere("PgBouncerEnabled", c.enabled);
    SetSettingHere("DisablePGBouncer", c.disabled);
    EXPECT_EQ(BouncerInUse(), c.bouncer);
  }
}

// Against the statistics server of the suite root.
class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    // The temp cache outlives a test, so values left by an earlier one, such as both settings at
    // 1, would otherwise decide which pool Get answers here.
    SetSettingHere("PgBouncerEnabled", "");
    SetSettingHere("DisablePGBouncer", "");
  }
  // Some tests move the clock past a grace or a lifetime; without this the shift would carry over
  // into the tests that follow.
  void TearDown() override { futils::ResetNowForTest(); }

  static std::string Show(const HandlePtr& h, const std::string& what) {
    // A failed query is reported without ending the test, because a gtest ASSERT cannot be used in
    // a function that returns a value. The empty answer then fails the caller's comparison too.
    auto rows = h->Query("SELECT current_setting($1)", what);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    return rows ? rows->Text(0, 0) : "";
  }
};

TEST_F(PgPoolTest, GetAndGetROAnswerTheirPoolsWithTheirSessions) {
  auto rw = Get();
  ASSERT_TRUE(rw) << rw.error().text();
  auto ro = GetRO();
  ASSERT_TRUE(ro) << ro.error().text();
  EXPECT_EQ((*rw)->name(), kReadWrite);
  EXPECT_EQ((*ro)->name(), kReadOnly);
  EXPECT_EQ(Show(*rw, "default_transaction_read_only"), "off");
  EXPECT_EQ(Show(*ro, "default_transaction_read_only"), "on");
  if (IsTimeZoneName(SessionTimeZone())) {
    EXPECT_EQ(Show(*rw, "TimeZone"), SessionTimeZone());
  }
  // PostgreSQL refuses this in a read-only transaction, even for a temporary table. Were it ever
  // accepted, the table would vanish with its session.
  auto write = (*ro)->Exec("CREATE TEMP TABLE pgpool_ro_probe (x int)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("read-only transaction"), std::string::npos)
      << write.error().text();

  const Limits l = (*rw)->limits();
  EXPECT_EQ(l.max_open, 25);
  EXPECT_EQ(l.max_idle, 10);
  EXPECT_EQ(l.lifetime, std::chrono::seconds(900));
  EXPECT_EQ(l.idle_time, std::chrono::seconds(300));
}

TEST_F(PgPoolTest, BouncerInUseSendsBothGettersToTheBouncerPool) {
  SetSettingHere("PgBouncerEnabled", "1");
  // No pgbouncer runs here: the choice shows in the failing pool's name.
  for (auto got : {Get(), GetRO(), GetBouncer()}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(StartsWith(got.error().text(), "pgpool: failed to ping postgres_bouncer: "))
        << got.error().text();
  }
  // PgBouncerEnabled is still 1 here, so this shows both the precedence and that the choice is
  // made anew at the next request.
  SetSettingHere("DisablePGBouncer", "1");
  auto rw = Get();
  ASSERT_TRUE(rw) << rw.error().text();
  EXPECT_EQ((*rw)->name(), kReadWrite);
}

TEST_F(PgPoolTest, RacingCallersEndWithOnePool) {
  std::vector<std::future<futils::Result<HandlePtr>>> got;
  // The async policy gives each call its own thread; a deferred call would run inside f.get(), one
  // after another, and nothing would race.
  for (int i = 0; i < 8; ++i) got.push_back(std::async(std::launch::async, [] { return Get(); }));
  HandlePtr first;
  for (auto& f : got) {
    auto h = f.get();
    ASSERT_TRUE(h) << h.error().text();
    if (!first) first = *h;
    EXPECT_EQ(h->get(), first.get());
  }
}

TEST_F(PgPoolTest, DownServerFailsEachRequestUntilItAnswers) {
  testsupport::TempRoot root;  // no server socket in this root
  auto down = Get();
  ASSERT_FALSE(down);
  EXPECT_TRUE(StartsWith(down.error().text(), "pgpool: failed to ping postgres_rw: "))
      << down.error().text();
  // Nothing was kept: once the socket appears, the next request succeeds.
  std::filesystem::create_directories(root("/run"));
  // The link puts the suite server's socket directory where this root's connection string already
  // points, so the same request can now succeed.
  std::filesystem::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                            root("/run/ZelmarStats"));
  auto up = Get();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE((*up)->Ping());
}

TEST_F(PgPoolTest, PoolFailingItsPingIsReplacedAndClosedAfterTheGrace) {
  auto first = Get();
  ASSERT_TRUE(first) << first.error().text();
  HandlePtr old = *first;
  // With one connection allowed and that one held by busy, the ping inside the next Get finds none
  // free and fails at kPingLimit, although the server is healthy.
  old->SetMaxOpenConns(1);
  auto busy = old->Acquire();  // a statement still running on the old pool
  ASSERT_TRUE(busy) << busy.error().text();

  auto second = Get();  // the ping waits its 5 seconds for a connection
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->get(), old.get());
  EXPECT_FALSE(old->closed());
  EXPECT_TRUE(busy->Query("SELECT 1"));

  // Moves the clock 31 seconds on, one past the 30 of grace. Closing happens on a thread of the
  // pools' table, hence the wait instead of an immediate check.
  futils::AdvanceNowForTest(kCloseDelay + std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return old->closed(); }));
  auto late = old->Query("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kClosedError);
  EXPECT_TRUE(busy->Query("SELECT 1"));  // its own session ends when given back
}

// The orderly stop ends the deadline watchdog for good; the pools go on
// answering.
TEST_F(PgPoolTest, StopThreadsEndsTheDeadlineWatchdogForGood) {
  auto pool = Get();  // its ping runs under a deadline
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_TRUE(
      testsupport::WaitUntil([] { return testsupport::ThreadsNamed("pg-deadlines") == 1; }));
  StopThreads();
  // Checked without waiting: the thread must already be gone when StopThreads returns.
  EXPECT_EQ(testsupport::ThreadsNamed("pg-deadlines"), 0);
  auto again = Get();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->Query("SELECT 1"));
  // The Get above pinged again, and that must not have started a new watchdog.
  EXPECT_EQ(testsupport::ThreadsNamed("pg-deadlines"), 0);
}

TEST_F(PgPoolTest, ClosedPoolIsReplacedAtTheNextRequest) {
  auto first = Get();
  ASSERT_TRUE(first) << first.error().text();
  (void)(*first)->Close();
  auto second = Get();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->get(), first->get());
  EXPECT_TRUE((*second)->Query("SELECT 1"));
}

// A private handle on the read-write parameters, for the pool mechanics.
class PgHandleTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    auto h = Handle::Open("test", ConnectionString(kReadWrite));
    ASSERT_TRUE(h) << h.error().text();
    db_ = *h;
  }
  void TearDown() override {
    (void)db_->Close();
    PgPoolTest::TearDown();
  }
  // Not in the pools' table, so a test may re-limit or close it without disturbing the shared
  // pools.
  HandlePtr db_;
};

TEST_F(PgHandleTest, ValuesTravelAsParametersNeverAsText) {
  const std::string hostile = "x'); DROP TABLE useragents; --";
  auto rows = db_->Query("SELECT $1::text, $2::text IS NULL, $3::bigint + 1", hostile, nullptr,
                         std::int64_t{41});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->Text(0, 0), hostile);
  EXPECT_EQ(rows->Text(0, 1), "t");
  EXPECT_EQ(rows->Int64(0, 2), 42);
  // The result has three columns, 0 to 2; a column outside them reads as null.
  EXPECT_TRUE(rows->IsNull(0, 5));

  // PostgreSQL's simple query protocol would run both statements, so the refusal shows that Exec
  // does not use it even when there are no parameters.
  auto two = db_->Exec("SELECT 1; SELECT 2");
  EXPECT_FALSE(two) << "a second statement in one text must be refused";
}

TEST_F(PgHandleTest, SessionLeftInATransactionIsRolledBackBeforeReuse) {
  // One connection at most, so the second Acquire cannot be served by another session while the
  // first one lingers. SET LOCAL lasts until its transaction ends, which makes 1234ms visible
  // later only if the BEGIN was never undone.
  db_->SetMaxOpenConns(1);
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->Exec("BEGIN"));
    ASSERT_TRUE(conn->Exec("SET LOCAL statement_timeout = '1234ms'"));
  }
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn) << conn.error().text();
  auto rows = conn->Query("SHOW statement_timeout");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_NE(rows->Text(0, 0), "1234ms");
}

TEST_F(PgHandleTest, SessionEndedByTheServerIsNotHandedOutAgain) {
  // Keeps the session idle in the pool after the query, so that the one being terminated is the
  // one the pool would reuse.
  db_->SetMaxIdleConns(1);
  auto pid = db_->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().text();
  auto other = Handle::Open("killer", ConnectionString(kReadWrite));
  ASSERT_TRUE(other);
  auto killed = (*other)->Query("SELECT pg_terminate_backend($1::int)", pid->Text(0, 0));
  ASSERT_TRUE(killed) << killed.error().text();
  (void)(*other)->Close();
  // The server's goodbye may take a moment to reach the idle socket, and a
  // query sent while the session is still ending fails once; either way the
  // dead session must be dropped, never handed out again.
  const bool replaced = testsupport::WaitUntil([&] {
    auto again = db_->Query("SELECT pg_backend_pid()");
    if (!again) {
      EXPECT_NE(again.error().text().find("bad connection"), std::string::npos)
          << again.error().text();
      return false;
    }
    return again->Text(0, 0) != pid->Text(0, 0);
  });
  EXPECT_TRUE(replaced) << "the terminated session was still in use";
}

TEST_F(PgHandleTest, IdleConnectionsBeyondTheLimitsAreClosed) {
  db_->SetMaxOpenConns(4);
  db_->SetMaxIdleConns(2);
  db_->SetConnMaxLifetime(std::chrono::seconds(900));
  {
    // Holding all four at once forces four sessions. When the vector goes, two are kept idle and
    // the other two closed, so open falls from 4 to 2.
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = db_->Acquire();
      ASSERT_TRUE(c) << c.error().text();
      held.push_back(std::move(*c));
    }
    EXPECT_EQ(db_->stats().open, 4);
  }
  EXPECT_EQ(db_->stats().open, 2);
  EXPECT_EQ(db_->stats().idle, 2);
  // At 901 seconds both idle sessions exceed the lifetime of 900. The query discards them and
  // opens one, so open goes from 2 to 1.
  futils::AdvanceNowForTest(std::chrono::seconds(901));
  ASSERT_TRUE(db_->Query("SELECT 1"));
  EXPECT_EQ(db_->stats().open, 1);  // both old ones were past their lifetime
}

TEST_F(PgHandleTest, LimitedPingGivesUpOnASessionThatStopsAnswering) {
  db_->SetMaxIdleConns(1);
  auto pid = db_->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().text();
  const int backend = static_cast<int>(pid->Int64(0, 0));
  // A stopped backend keeps its socket open but never replies, unlike a terminated one, so nothing
  // but the time limit can end the ping. Signalling by pid works because the server runs on this
  // machine.
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  auto ping = db_->Ping(std::chrono::milliseconds(300));
  ::kill(backend, SIGCONT);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(), "ping timed out after 300ms");
  // The stuck session was dropped; the next one is fresh.
  auto next = db_->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(next->Int64(0, 0), backend);
}

TEST_F(PgHandleTest, ConfigureDBPoolReLimitsASharedPoolAndNamesItsDriver) {
  EXPECT_EQ(csqlite::GetDriverName(*db_), "postgresql");
  db_->SetConnMaxIdleTime(std::chrono::seconds(300));
  csqlite::ConfigureDBPool(*db_);
  const Limits l = db_->limits();
  // The call replaces the handle's limits for all its users: a pool from the table starts with 10
  // idle and a lifetime of 900 seconds, and here these become 25 and 300.
  EXPECT_EQ(l.max_open, 25);
  EXPECT_EQ(l.max_idle, 25);
  EXPECT_EQ(l.lifetime, std::chrono::seconds(300));
  EXPECT_EQ(l.idle_time, std::chrono::seconds(300));
  EXPECT_TRUE(db_->Query("SELECT 1"));
}

TEST_F(PgHandleTest, ClosedHandleAnswersTheClosedError) {
  // Proves the handle worked, so the errors below come from Close. TearDown closes it a second
  // time, which Close has to tolerate.
  ASSERT_TRUE(db_->Ping());
  (void)db_->Close();
  auto r = db_->Query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kClosedError);
  EXPECT_EQ(db_->Ping().error().text(), kClosedError);
}

}  // namespace
}  // namespace pgpool
