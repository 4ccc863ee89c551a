/*
 * Runs the row loop and the query helpers against a real SQLite file in a temporary root. Every
 * test starts with the same four rows, the third holding NULL in both `n` and `s`, which serves as
 * the row that cannot be read. Tests that care about open reads take one connection, prepare on it
 * and then ask SQLite whether any of its statements is still busy. The others query through the
 * handle and compare the rows, the returned error and where it was reported.
 */
#include "storage/dbpool/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "support/support.h"

namespace dbpool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log directory is made before logging is set up, as Log() later reads the file from
    // there.
    std::filesystem::create_directories(root_("/var/log"));
    ASSERT_TRUE(rplog::Setup(false));
    auto h = Handle::Open(root_("/t.db") + "?_journal_mode=WAL&_busy_timeout=5000");
    ASSERT_TRUE(h) << h.error().text();
    db_ = *h;
    // The ids are given in insertion order, 1 to 4, so ORDER BY id returns the rows as they are
    // written below.
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"));
    ASSERT_TRUE(
        db_->Exec("INSERT INTO t (n, s) VALUES (1, 'a'), (2, 'b'), (NULL, NULL), (4, 'd')"));
  }

  // Whether any statement of the connection is still inside a read.
  static bool Busy(Conn& conn) {
    // A null statement starts the walk at the connection's first one. A statement is busy once it
    // has been stepped and has neither run to its end nor been reset.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn.raw(), s)) {
      if (sqlite3_stmt_busy(s) != 0) return true;
    }
    return false;
  }

  std::string Log() {
    // Flushed first, so that a line logged just before is in the file when it is read.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  // Declared before the handle, so the fixture lets go of the database before the temporary root
  // is destroyed.
  testsupport::TempRoot root_;
  std::shared_ptr<Handle> db_;
};

TEST_F(RowsTest, EndsEveryWayWithTheStatementReset) {
  // Each row callback answers in one of the three ways; the loop must end
  // with no read left open on the connection, whatever stopped it.
  struct Case {
    const char* name;
    std::function<futils::Result<>(Statement&, std::vector<std::string>&)> row;
    std::vector<std::string> read;
    bool failed;
  };
  const Case cases[] = {
      {"to_the_end",
       [](Statement& r, std::vector<std::string>& out) -> futils::Result<> {
         // Text does not refuse NULL: the third row adds an empty string, hence the "" in the
         // expected list.
         out.push_back(r.Text(1));
         return {};
       },
       {"a", "b", "", "d"},
       false},
      {"row_error_stops",
       [](Statement& r, std::vector<std::string>& out) -> futils::Result<> {
         // Checked before the push, so the NULL row leaves nothing behind: "a" and "b" are read,
         // the third row fails and "d" is never reached.
         auto n = NotNullInt64(r, 0);
         if (!n) return n.error();
         out.push_back(r.Text(1));
         return {};
       },
       {"a", "b"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement is prepared on this same connection, since Busy sees only the statements of
    // the connection it is given.
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    auto st = Query(*conn, "SELECT n, s FROM t WHERE id > ? ORDER BY id", 0);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<std::string> read;
    std::vector<std::string> reported;
    auto r = ForEachRow(
        *st, [&](const futils::Error& e) { reported.push_back(e.text()); },
        [&](Statement& row) { return c.row(row, read); });
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(!r, c.failed);
    if (c.failed) {
      EXPECT_THAT(reported, ElementsAre("converting NULL to int64 is unsupported"));
    } else {
      EXPECT_TRUE(reported.empty());
    }
    // `st` is still in scope, so the reset must come from the loop itself and not from the
    // statement's destruction.
    EXPECT_FALSE(Busy(*conn));
  }

  // A callback answering false stops without an error.
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  auto st = Query(*conn, "SELECT s FROM t ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> read;
  // The bool answer picks the stopping form: after the first row 1 < 2 goes on, after the second 2
  // < 2 is false and ends the loop with success.
  auto r = ForEachRow(*st, "unused:", [&](Statement& row) {
    read.push_back(row.Text(0));
    return read.size() < 2;
  });
  EXPECT_TRUE(r);
  EXPECT_THAT(read, ElementsAre("a", "b"));
  EXPECT_FALSE(Busy(*conn));
}

TEST_F(RowsTest, CachedStatementStoppedEarlyStartsOverAtItsNextUse) {
  auto conn = db_->Acquire();
  ASSERT_TRUE(conn);
  // The first use stops after one of four rows. The second must read "a" again rather than carry
  // on at "b".
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    auto st = CachedQuery(*conn, "SELECT s FROM t WHERE id >= ? ORDER BY id", 1);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<std::string> read;
    ASSERT_TRUE(ForEachRow(*st, "t:", [&](Statement& row) {
      read.push_back(row.Text(0));
      return false;
    }));
    EXPECT_THAT(read, ElementsAre("a"));
    EXPECT_FALSE(Busy(*conn));  // while the statement is still held
  }
}

TEST_F(RowsTest, RowThatCannotBeReadIsLoggedWithTheCallersText) {
  auto st = Query(*db_, "SELECT n FROM t ORDER BY id");
  ASSERT_TRUE(st);
  // The prefix carries its own closing colon, since the log line adds only a space after it. Rows
  // one and two pass, and the NULL in the third is what gets reported.
  auto r = ForEachRow(*st, "tag.cpp[pkg.F:12]:", [](Statement& row) -> futils::Result<> {
    auto n = NotNullInt64(row, 0);
    if (!n) return n.error();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "converting NULL to int64 is unsupported");
  EXPECT_THAT(Log(), HasSubstr("tag.cpp[pkg.F:12]: Error while scanning row converting NULL to "
                               "int64 is unsupported"));
}

TEST_F(RowsTest, FailingStepGoesToTheQueryOrToTheRowAsAsked) {
  // abs() of the smallest integer fails when the row is computed, on the
  // fourth step here.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (n, s) VALUES (-9223372036854775807 - 1, 'min')"));
  // A scan in rowid order: the row that overflows comes last.
  constexpr std::string_view kSql = "SELECT abs(n) FROM t WHERE n IS NOT NULL";
  struct Case {
    const char* name;
    QueryErrors query;
    bool to_query;
  };
  // The overflow comes on the fourth step, so kFirstStep treats it as a row's error, just as kNone
  // does.
  const Case cases[] = {
      {"none", QueryErrors::kNone, false},
      {"first_step_only", QueryErrors::kFirstStep, false},
      {"every_step", QueryErrors::kEveryStep, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Query(*db_, kSql);
    ASSERT_TRUE(st);
    int rows = 0;
    std::string row_error;
    std::string query_error;
    auto r = ForEachRow(
        *st, [&](const futils::Error& e) { row_error = e.text(); }, [&](Statement&) { ++rows; },
        c.query, [&](const futils::Error& e) { query_error = e.text(); });
    ASSERT_FALSE(r);
    // The rows with 1, 2 and 4; the NULL row is filtered out and the overflowing one never reaches
    // the callback.
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(r.error().text(), "integer overflow");
    EXPECT_EQ(c.to_query ? query_error : row_error, "integer overflow");
    // The other report must stay empty: a failure goes to one of the two, not to both.
    EXPECT_EQ(c.to_query ? row_error : query_error, "");
  }

  // On the first step, kFirstStep gives it to the query.
  auto st = Query(*db_, "SELECT abs(n) FROM t WHERE n < 0");
  ASSERT_TRUE(st);
  std::string query_error;
  auto r = ForEachRow(
      *st, [](const futils::Error&) { ADD_FAILURE() << "not a row's error"; },
      [](Statement&) { ADD_FAILURE() << "no row expected"; }, QueryErrors::kFirstStep,
      [&](const futils::Error& e) { query_error = e.text(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(query_error, "integer overflow");
}

TEST_F(RowsTest, QueryBindsInOrderAndReportsBadBindings) {
  // The 2 matches the row "b" and the "d" matches the fourth row. Bound the other way round,
  // neither would match.
  auto st = Query(*db_, "SELECT s FROM t WHERE n = ? OR s = ?", 2, std::string("d"));
  ASSERT_TRUE(st);
  std::vector<std::string> read;
  ASSERT_TRUE(ForEachRow(*st, "t:", [&](Statement& row) { read.push_back(row.Text(0)); }));
  EXPECT_THAT(read, ElementsAre("b", "d"));

  // One placeholder and two values: the second has no parameter to go to, and the error comes back
  // before any step.
  auto extra = Query(*db_, "SELECT s FROM t WHERE n = ?", 1, 2);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(), "column index out of range");
  // This one fails while being prepared, and Bound hands the error on without binding.
  auto bad = Query(*db_, "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such column: nope");
}

TEST_F(RowsTest, StrictReadsRefuseNullOnly) {
  auto st = Query(*db_, "SELECT n, s FROM t ORDER BY id");
  ASSERT_TRUE(st);
  // The inner value says whether there is a row, so this also asserts that the step found one.
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(*NotNullInt64(*st, 0), 1);
  EXPECT_EQ(*StrictText(*st, 1), "a");
  EXPECT_EQ(*StrictText(*st, 0), "1");  // an integer read as text
  // Two steps, past the second row and on to the third, where both columns are NULL.
  ASSERT_TRUE(*st->Step());
  ASSERT_TRUE(*st->Step());
  auto n = NotNullInt64(*st, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "converting NULL to int64 is unsupported");
  auto s = StrictText(*st, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "converting NULL to string is unsupported");
}

}  // namespace
}  // namespace dbpool
