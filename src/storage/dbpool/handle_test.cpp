/*
 * Runs a Handle against a real SQLite file and checks what callers rely on: values come back
 * unchanged, unfinished transactions vanish, and the pool keeps its limits. The fixture gives each
 * test its own handle and one empty table. Leases end with scopes, so the bare blocks matter:
 * leaving one destroys the Conn, Tx or Statement and puts the connection back before the next step
 * looks. Two helpers check from SQLite's side, one recognizing a connection by its temporary
 * table, the other counting the statements prepared on it.
 */
#include "storage/dbpool/handle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace dbpool {
namespace {

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Handle::Open(root_("/t.db") + "?_journal_mode=WAL&_busy_timeout=5000");
    ASSERT_TRUE(h) << h.error().text();
    db_ = *h;
    // Open connects to nothing yet, so this is the first step that fails if the file cannot be
    // created.
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB)"));
  }
  // One test moves the clock; without the reset its time would carry over into later tests.
  void TearDown() override { futils::ResetNowForTest(); }

  // Declared before db_ and so destroyed after it: the handle goes first.
  testsupport::TempRoot root_;
  std::shared_ptr<Handle> db_;
};

TEST_F(HandleTest, ValuesRoundTripAsBoundParameters) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The embedded NUL needs the explicit length of 3; built from the bare literal, the string would
  // end after "a".
  const Case cases[] = {
      {"plain", "hello"},
      {"quote", "O'Brien"},
      {"injection", "x'); DROP TABLE t; --"},
      {"embedded_nul", std::string("a\0b", 3)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    ASSERT_TRUE(
        db_->Exec("INSERT INTO t (n, r, s, b) VALUES (?, ?, ?, ?)", 7, 2.5, c.text, Blob{c.text}));
    // typeof(b) tells a BLOB from TEXT. In the empty case it also shows that zero bytes are stored
    // as an empty blob and not as NULL, which Bytes alone might not reveal.
    auto st = db_->Prepare("SELECT n, r, s, b, typeof(b) FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 7);
    EXPECT_EQ(st->Double(1), 2.5);
    EXPECT_EQ(st->Text(2), c.text);
    EXPECT_EQ(st->Bytes(3), c.text);
    EXPECT_EQ(st->Text(4), "blob");
    EXPECT_FALSE(*st->Step());
  }
}

TEST_F(HandleTest, BindsByNameAndNull) {
  auto st = db_->Prepare("INSERT INTO t (n, s) VALUES (:n, :s)");
  ASSERT_TRUE(st);
  // An empty optional takes the nullptr overload and binds NULL, which IsNull(0) confirms below.
  ASSERT_TRUE(st->BindNamed(":n", std::optional<int>()));
  ASSERT_TRUE(st->BindNamed(":s", std::string("named")));
  ASSERT_TRUE(st->Run());
  auto missing = st->BindNamed(":nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no parameter named :nope");

  // st still leases its connection, so this query runs on a second one. It sees the row because
  // Run took the insert to its end, which committed it.
  auto q = db_->Prepare("SELECT n, s FROM t WHERE s = @s");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->BindNamed("@s", "named"));
  ASSERT_TRUE(*q->Step());
  EXPECT_TRUE(q->IsNull(0));
  EXPECT_EQ(q->ColumnName(1), "s");
}

TEST_F(HandleTest, RefusesASecondStatementInOneText) {
  auto st = db_->Prepare("SELECT 1; DROP TABLE t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "more than one statement in one call");
  // Blanks after the semicolon do not count as a second statement.
  EXPECT_TRUE(db_->Prepare("SELECT 1;  "));
  auto bad = db_->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos);
}

TEST_F(HandleTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO t (n) VALUES (1)"));
    // Destroyed without a commit.
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO t (n) VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    // The first Commit ended the transaction, so a second one has nothing to commit and must
    // report that.
    EXPECT_FALSE(tx->Commit());
  }
  // Lists every value left in the table: "2" alone means that the 1 was rolled back.
  auto st = db_->Prepare("SELECT group_concat(n) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "2");
}

TEST_F(HandleTest, ConnectionWithOpenTransactionComesBackClean) {
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    // BEGIN as plain SQL creates no Tx, so no destructor rolls back here; only the return to the
    // pool can.
    ASSERT_TRUE(conn->Exec("BEGIN"));
    ASSERT_TRUE(conn->Exec("INSERT INTO t (n) VALUES (9)"));
  }
  // The same idle connection serves the next lease.
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  // Nonzero means that no transaction is open. The count of 0 below adds that the insert was
  // rolled back, not committed.
  EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
  auto st = conn->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 0);
}

// A temporary table lives on one connection: it tells whether the next
// lease got the same connection back.
bool SameConnection(Handle& db) {
  // The probe is itself a lease: giving the connection back restarts its idle time, while its age
  // keeps growing.
  auto conn = db.Acquire();
  if (!conn) return false;
  auto st = conn->Prepare("SELECT count(*) FROM temp.sqlite_master WHERE name='marker'");
  return st && *st->Step() && st->Int64(0) == 1;
}

TEST_F(HandleTest, ExpiredConnectionsAreNotReused) {
  db_->SetMaxIdleConns(5);
  db_->SetConnMaxLifetime(std::chrono::seconds(300));
  db_->SetConnMaxIdleTime(std::chrono::seconds(120));
  struct Case {
    const char* name;
    std::chrono::seconds idle_between;  // repeated idle pauses after the marker
    int pauses;
    bool reused;
  };
  // The limits are 300 seconds of age and 120 of idleness. A pause of 121 breaks the second at
  // once. Pauses of 100 never do, but the probes come at ages 100, 200, 300 and 400, and only the
  // last is past 300.
  const Case cases[] = {
      {"fresh", std::chrono::seconds(1), 1, true},
      {"idle_too_long", std::chrono::seconds(121), 1, false},
      {"too_old", std::chrono::seconds(100), 4, false},
  };
  futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero closes all idle connections. The limit must go up again before the lease below, or the
    // marked connection would be closed on its return.
    db_->SetMaxIdleConns(0);  // start from a new connection
    db_->SetMaxIdleConns(5);
    {
      auto conn = db_->Acquire();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Exec("CREATE TEMP TABLE marker (x)"));
    }
    bool same = true;
    for (int i = 0; i < c.pauses; ++i) {
      futils::AdvanceNowForTest(c.idle_between);
      // Overwritten on each pass, so only the probe after the last pause decides.
      same = SameConnection(*db_);
    }
    EXPECT_EQ(same, c.reused);
  }
}

TEST_F(HandleTest, ClosedHandleLetsLeasedWorkFinish) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (n) VALUES (1), (2), (3)"));
  auto st = db_->Prepare("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->closed());
  // The running statement still owns its connection.
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), 2);
  auto after = db_->Acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kClosedError);
  // The one connection still counted is the one st leases. Moving st into a local that dies at
  // once gives it back, and a closed handle closes it instead of keeping it, so the count falls to
  // 0.
  EXPECT_EQ(db_->stats().open, 1);
  { auto done = std::move(*st); }
  EXPECT_EQ(db_->stats().open, 0);
}

TEST_F(HandleTest, OpenLimitHoldsUnderConcurrentUse) {
  db_->SetMaxOpenConns(3);
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto conn = db_->Acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        // Counted after Acquire and uncounted before conn is destroyed, so in_use never exceeds
        // the real number of leases. Uncounting after the return could show 4 with a limit of 3.
        const int now = ++in_use;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once the peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        if (!conn->Exec("INSERT INTO t (n) VALUES (?)", t * 1000 + i)) ++failures;
        --in_use;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  EXPECT_LE(db_->stats().open, 3);
  auto st = db_->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  // 8 threads with 50 inserts each.
  EXPECT_EQ(st->Int64(0), 400);
}

// Statements prepared on a connection, cached ones included; with `busy`,
// only those stepped and not reset since (each holds a read open).
int PreparedOn(Conn& conn, bool busy = false) {
  int n = 0;
  // Asks SQLite itself instead of the cache, so a statement that was never finalized is counted
  // too.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.raw(), s)) {
    if (!busy || sqlite3_stmt_busy(s) != 0) ++n;
  }
  return n;
}

TEST_F(HandleTest, CachedStatementIsCompiledOnceAndComesBackClean) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (n, s) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  constexpr const char* kSql = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  {
    auto st = conn->PrepareCached(kSql);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(1, 2));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 2);
    // Given back half read: the next user starts over with no binding.
  }
  EXPECT_EQ(PreparedOn(*conn), 1);
  EXPECT_EQ(PreparedOn(*conn, true), 0);
  {
    // Had the old binding of 2 survived, the first Step would return a row.
    auto st = conn->PrepareCached(kSql);
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st->Step());  // n >= NULL matches nothing
    st->Reset();
    ASSERT_TRUE(st->Bind(1, 1));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 1);
    // While it is in use, the same text gets a statement of its own.
    auto inner = conn->PrepareCached(kSql);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Bind(1, 3));
    ASSERT_TRUE(*inner->Step());
    EXPECT_EQ(inner->Int64(0), 3);
    // Each statement has its own cursor: inner stood on 3, and st still goes on from 1 to 2.
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 2);
    EXPECT_EQ(PreparedOn(*conn), 2);
  }
  // inner was the extra statement and is finalized; the cached one stays.
  EXPECT_EQ(PreparedOn(*conn), 1);

  // Errors read as those of Prepare, and nothing is kept for them.
  auto bad = conn->PrepareCached("SELECT x FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: missing");
  auto two = conn->PrepareCached("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "more than one statement in one call");
  EXPECT_EQ(PreparedOn(*conn), 1);
}

TEST_F(HandleTest, CachedStatementHoldsNoReadSnapshotOnceGivenBack) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (n) VALUES (1), (2)"));
  constexpr const char* kSql = "SELECT n FROM t ORDER BY n";
  {
    auto st = db_->PrepareCached(kSql);
    ASSERT_TRUE(st && *st->Step());
  }
  // Another connection to the file writes meanwhile.
  auto other = Handle::Open(db_->file() + "?_journal_mode=WAL&_busy_timeout=5000");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("INSERT INTO t (n) VALUES (3)"));
  auto st = db_->PrepareCached(kSql);
  ASSERT_TRUE(st);
  int rows = 0;
  while (*st->Step()) ++rows;
  EXPECT_EQ(rows, 3);
}

TEST_F(HandleTest, CachedStatementFollowsSchemaChangesOfAnotherWriter) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (id, n) VALUES (1, 10)"));
  // Held for the whole test, so every read uses the same connection and its cached statement.
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  constexpr const char* kSql = "SELECT n FROM t WHERE id=?";
  auto read = [&]() -> futils::Result<std::int64_t> {
    auto st = conn->PrepareCached(kSql);
    if (!st) return st.error();
    if (auto b = st->Bind(1, 1); !b) return b.error();
    auto step = st->Step();
    if (!step) return step.error();
    // Turns an empty result into an error, so a missing table and a missing row both count as no
    // value.
    if (!*step) return futils::Fail("no row");
    return st->Int64(0);
  };
  auto first = read();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 10);

  auto other = Handle::Open(db_->file() + "?_journal_mode=WAL&_busy_timeout=5000");
  ASSERT_TRUE(other);
  struct Step {
    const char* name;
    const char* sql;
    std::int64_t want;  // -1: no value (an error, or no row yet)
  };
  // The order matters, as each step builds on the one before: the table made again is empty, so it
  // gives no value until the last step inserts 20.
  const Step steps[] = {
      {"column_added", "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'", 10},
      {"index_added", "CREATE INDEX t_n ON t (n)", 10},
      {"table_dropped", "DROP TABLE t", -1},
      {"table_made_again", "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)", -1},
      {"row_back", "INSERT INTO t (id, n) VALUES (1, 20)", 20},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE((*other)->Exec(step.sql));
    auto got = read();
    if (step.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, step.want);
    }
  }
  // Still the one cached statement, and no read left open to block a writer.
  EXPECT_EQ(PreparedOn(*conn), 1);
  EXPECT_EQ(PreparedOn(*conn, true), 0);
}

TEST_F(HandleTest, CacheIsBoundedAndClosesWithItsConnection) {
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    // 70 different texts for 64 places: the last six get statements of their own, finalized at the
    // end of each pass.
    for (std::size_t i = 0; i < kCachedStatements + 6; ++i) {
      auto st = conn->PrepareCached("SELECT " + std::to_string(i));
      ASSERT_TRUE(st && *st->Step());
      EXPECT_EQ(st->Int64(0), static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(PreparedOn(*conn), static_cast<int>(kCachedStatements));
  }
  // A statement left prepared would keep SQLite from closing the file.
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(OpenInProcess(db_->file()));
}

// Open only parses, so /x.db need not exist. Unknown keys such as mode are skipped, while a
// malformed value of a known key, or an empty file name, is refused.
TEST(HandleOpen, ReadsConnectionParameters) {
  struct Case {
    const char* name;
    const char* conn;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "/x.db", true},
      {"wal", "/x.db?_journal_mode=WAL&_busy_timeout=5000", true},
      {"reader_key", "/x.db?mode=ro&_journal_mode=WAL&_busy_timeout=5000", true},
      {"bad_mode", "/x.db?_journal_mode=WAL;DROP", false},
      {"bad_timeout", "/x.db?_busy_timeout=5s", false},
      {"empty", "?mode=ro", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Handle::Open(c.conn);
    EXPECT_EQ(h.has_value(), c.ok);
    if (h) {
      EXPECT_EQ((*h)->file(), "/x.db");
    }
  }
}

}  // namespace
}  // namespace dbpool
