/*
 * Exercises the statistics database helpers against a live PostgreSQL server, together with the
 * temp cache and the key/value cache behind them. The first fixture takes the shared read-write
 * handle and creates a scratch table named after the process id; its tests alter, index and count
 * that table, and TearDown drops it along with the names collected in extra_. The user-agent
 * fixture works on the shared useragents table and removes just its own rows and cache keys.
 * Cutting a text needs no server, and TempRoot gives some tests a root where none is found.
 */
#include "storage/apostgres/apostgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <string>

#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace apostgres {
namespace {

// An empty value is stored as "!nil", so SetSettingHere("PgBouncerEnabled", "") leaves an entry
// under "SET:PgBouncerEnabled" that says "no value" instead of an empty text.
void SetSettingHere(const std::string& key, const std::string& value) {
  sockets::SetTemp("SET:" + key, value.empty() ? std::string("!nil") : value);
}

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Tables of their own per test process, dropped afterwards: other tests use
// the same database at the same time.
class ApostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    SetSettingHere("PgBouncerEnabled", "");
    auto db = SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    table_ = "t_apg_" + std::to_string(::getpid());
    // The tests of one process reuse this name one after another, and an aborted run may have had
    // the same pid, so a leftover table is dropped before CREATE.
    ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS " + table_));
    ASSERT_TRUE(db_->Exec("CREATE TABLE " + table_ + " (id int, created TIMESTAMP)"));
  }
  void TearDown() override {
    // TearDown runs even when an assertion ends SetUp early, and db_ is still null then.
    if (db_) {
      for (const std::string& t : extra_) (void)db_->Exec("DROP TABLE IF EXISTS " + t);
      (void)db_->Exec("DROP TABLE IF EXISTS " + table_);
    }
  }

  // Reads one attribute of a column from information_schema. `field` is pasted into the statement
  // because a column name cannot be a bound parameter, so pass fixed names only. The ::text cast
  // lets a number compare as a string, as with "40" for a length. A failed query fails the test
  // and gives "".
  std::string Column(const std::string& column, const std::string& field) {
    auto rows = db_->Query(
        "SELECT " + field +
            "::text FROM information_schema.columns WHERE table_name=$1 AND column_name=$2",
        table_, column);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->Text(0, 0) : "";
  }

  HandlePtr db_;
  std::string table_;
  // Further tables for TearDown to drop. Push the name before CREATE, so that a failing assertion
  // in between cannot leave the table behind.
  std::vector<std::string> extra_;
};

TEST_F(ApostgresTest, SQLConnectSetsTheReadWriteLimits) {
  const pgpool::Limits l = db_->limits();
  EXPECT_EQ(l.max_open, 25);
  EXPECT_EQ(l.max_idle, 10);
  EXPECT_EQ(l.lifetime, std::chrono::seconds(900));
  auto ro = SQLConnectRO();
  ASSERT_TRUE(ro) << ro.error().text();
  EXPECT_EQ((*ro)->name(), pgpool::kReadOnly);
}

TEST_F(ApostgresTest, IsDBClosedOnlyForGoneOrClosedHandles) {
  EXPECT_FALSE(IsDBClosed(db_));
  EXPECT_TRUE(IsDBClosed(nullptr));
  // A private handle is opened to be closed here: db_ comes from the pool that other callers share
  // and must stay open.
  auto own = pgpool::Handle::Open("own", pgpool::ConnectionString(pgpool::kReadWrite));
  ASSERT_TRUE(own);
  (void)(*own)->Close();
  EXPECT_TRUE(IsDBClosed(*own));
}

TEST_F(ApostgresTest, FieldExistsTellsFoundMissingAndFailed) {
  auto found = FieldExists(db_, table_, "created");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(*found);
  auto missing = FieldExists(db_, table_, "hostid");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  auto closed = pgpool::Handle::Open("own", pgpool::ConnectionString(pgpool::kReadWrite));
  ASSERT_TRUE(closed);
  (void)(*closed)->Close();
  // This tests the Result and not the bool inside it: a closed handle has to give an error, which
  // differs from "column not found" above.
  EXPECT_FALSE(FieldExists(*closed, table_, "created"));
}

TEST_F(ApostgresTest, AddedColumnsGetTheirTypeAndDefaultOnce) {
  struct Case {
    const char* column;
    // Lambdas without captures convert to this plain pointer, which gives the two functions with a
    // width argument (40 and 64) the same shape as the others.
    void (*add)(const HandlePtr&, const std::string&, const char*);
    const char* type;
    const char* default_has;
  };
  const Case cases[] = {
      {"c_int",
       [](const HandlePtr& d, const std::string& t, const char* c) { CreateFieldInt(d, t, c); },
       "smallint", "0"},
      {"c_big",
       [](const HandlePtr& d, const std::string& t, const char* c) { CreateFieldBigInt(d, t, c); },
       "bigint", "0"},
      {"c_time",
       [](const HandlePtr& d, const std::string& t, const char* c) {
         CreateFieldUnixTime(d, t, c);
       },
       "bigint", "now()"},
      {"c_text",
       [](const HandlePtr& d, const std::string& t, const char* c) {
         CreateFieldVarChar(d, t, c, 40);
       },
       "character varying", "''"},
      {"c_uniq",
       [](const HandlePtr& d, const std::string& t, const char* c) {
         CreateFieldVarCharUnique(d, t, c, 64);
       },
       "character varying", "''"},
  };
  // The row exists before the columns do. Adding a NOT NULL column to it works only with a
  // default, and a single row lets the UNIQUE column take '' without a clash.
  ASSERT_TRUE(db_->Exec("INSERT INTO " + table_ + " (id) VALUES (1)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    c.add(db_, table_, c.column);
    c.add(db_, table_, c.column);  // present: nothing happens
    EXPECT_EQ(Column(c.column, "data_type"), c.type);
    EXPECT_EQ(Column(c.column, "is_nullable"), "NO");
    // A substring is enough, since the server prints a default with its cast, as in ''::character
    // varying.
    EXPECT_TRUE(Has(Column(c.column, "column_default"), c.default_has))
        << Column(c.column, "column_default");
  }
  EXPECT_EQ(Column("c_text", "character_maximum_length"), "40");
  // The existing row got the defaults, so the unique column holds '' once.
  EXPECT_FALSE(db_->Exec("INSERT INTO " + table_ + " (id) VALUES (2)")) << "c_uniq must be UNIQUE";
}

TEST_F(ApostgresTest, NamesThatAreNotPlainNeverReachAStatement) {
  // The CreateField functions return nothing, so a refusal shows only in the log on stderr.
  testing::internal::CaptureStderr();
  CreateFieldInt(db_, table_, "x int, y");
  CreateFieldBigInt(db_, table_ + "; DROP TABLE " + table_, "z");
  EXPECT_FALSE(CreateIndex(db_, table_, "i1", {"created); DROP TABLE " + table_ + "; --"}));
  EXPECT_FALSE(CreateIndex(db_, table_, "i-2", {"created"}));
  EXPECT_EQ(CountOfRows(db_, table_ + " WHERE 1=1"), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(log, "Failed to create index: i1 on " + table_)) << log;
  EXPECT_TRUE(Has(log, "refusing column x int, y")) << log;
  // "id" still being there proves that no pasted DROP TABLE ran; "x" being absent proves that the
  // first part of "x int, y" was not added either.
  auto still = FieldExists(db_, table_, "id");
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
  EXPECT_FALSE(*FieldExists(db_, table_, "x"));
}

TEST_F(ApostgresTest, CountOfRowsCountsAndAnswersZeroForAMissingTable) {
  ASSERT_TRUE(db_->Exec("INSERT INTO " + table_ + " (id) VALUES (1), (2), (3)"));
  EXPECT_EQ(CountOfRows(db_, table_), 3);
  EXPECT_EQ(CountOfRows(db_, table_ + "_missing"), 0);
  EXPECT_EQ(CountOfRows(nullptr, table_), 0);
}

TEST_F(ApostgresTest, CreateIndexNamesItAfterTableAndSuffix) {
  EXPECT_FALSE(isIndexExists(db_, table_, table_ + "_icreated"));
  EXPECT_TRUE(CreateIndex(db_, table_, "icreated", {"created"}));
  EXPECT_TRUE(isIndexExists(db_, table_, table_ + "_icreated"));
  EXPECT_TRUE(CreateIndex(db_, table_, "icreated", {"created"}));  // exists: true
  EXPECT_TRUE(CreateIndex(db_, table_, "igroup", {"id", "created DESC"}));
  // The definition is read back from the server to show that " DESC" reached the index as a sort
  // order and that the column order was kept.
  auto def = db_->Query("SELECT indexdef FROM pg_indexes WHERE indexname=$1", table_ + "_igroup");
  ASSERT_TRUE(def && !def->empty());
  EXPECT_TRUE(Has(def->Text(0, 0), "(id, created DESC)")) << def->Text(0, 0);

  // A closed handle is replaced by a fresh one.
  auto own = pgpool::Handle::Open("own", pgpool::ConnectionString(pgpool::kReadWrite));
  ASSERT_TRUE(own);
  (void)(*own)->Close();
  EXPECT_TRUE(CreateIndex(*own, table_, "iid", {"id"}));
  // The index was made through a replacement for the closed handle, yet db_ sees it because both
  // lead to the same database.
  EXPECT_TRUE(isIndexExists(db_, table_, table_ + "_iid"));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(CreateIndex(db_, table_ + "_missing", "icreated", {"created"}));
  const std::string log = testing::internal::GetCapturedStderr();
  // The message carries the suffix "icreated" as the caller gave it, not the full index name.
  EXPECT_TRUE(Has(log, "Failed to create index: icreated on " + table_ + "_missing, ")) << log;
  EXPECT_TRUE(Has(log, "does not exist")) << log;
}

TEST_F(ApostgresTest, TableExistsIgnoresCaseAndBlanks) {
  EXPECT_TRUE(TableExists(table_));
  std::string shouted = " " + table_ + "  ";
  // std::toupper is undefined for negative values, hence the cast through unsigned char. The
  // result has the form " T_APG_123  ", which must match t_apg_123.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(TableExists(shouted));
  EXPECT_FALSE(TableExists(table_ + "_missing"));
}

TEST_F(ApostgresTest, TableListIsCachedForTheHour) {
  const TableSet first = ListTablesMem(db_);
  EXPECT_TRUE(first.count(table_));
  const std::string later = table_ + "_later";
  extra_.push_back(later);
  ASSERT_TRUE(db_->Exec("CREATE TABLE " + later + " (id int)"));
  // The table exists by now, but the list stored by the first call is answered again.
  EXPECT_FALSE(ListTablesMem(db_).count(later));
  auto cached = sockets::TempGet("PostgresTables");
  ASSERT_TRUE(cached);
  // The cache entry holds a TableSet itself; any_cast to another type would throw.
  EXPECT_EQ(std::any_cast<TableSet>(*cached), first);
  // Removing the entry stands in for the end of the hour and makes the next call query the server.
  sockets::DeleteTemp("PostgresTables");
  EXPECT_TRUE(ListTablesMem(db_).count(later));
}

TEST(ApostgresServer, GetPIDReadsThePidFileOfTheServer) {
  ASSERT_TRUE(testsupport::RequirePostgres());
  const std::string pidfile =
      testsupport::ReadFile(futils::Root("/home/ZelmarStatsDB/postmaster.pid"));
  // The first line of postmaster.pid is the server's process id; the rest of the file is not
  // needed.
  EXPECT_EQ(GetPID(), std::stoi(pidfile.substr(0, pidfile.find('\n'))));
  testsupport::TempRoot other;
  EXPECT_EQ(GetPID(), 0);
  // A pid file of a process that is gone counts as none.
  testsupport::WriteFile(other("/home/ZelmarStatsDB/postmaster.pid"),
                         "999999999\n/home/ZelmarStatsDB\n1700000000\n5432\n");
  // 999999999 lies above the highest pid Linux can hand out (4194304), so no running process can
  // match it by chance.
  EXPECT_EQ(GetPID(), 0);
}

TEST(ApostgresUserAgentText, CutNeverSplitsACharacter) {
  const std::string two_byte = "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string text;
    std::size_t want;
  };
  // With 253 letters, é takes bytes 253 and 254 counted from 0; a cut at 254 would keep half of
  // it, so 253 bytes remain. With 252 letters it ends exactly at the limit and all 254 stay. 300
  // continuation bytes contain no character start, so the cut moves back to 0.
  const Case cases[] = {
      {"short", "Mozilla/5.0", 11},
      {"exactly_254", std::string(254, 'a'), 254},
      {"char_across_the_cut", std::string(253, 'a') + two_byte + std::string(45, 'b'), 253},
      {"char_before_the_cut", std::string(252, 'a') + two_byte + std::string(46, 'b'), 254},
      {"all_continuation", std::string(300, '\x80'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutUserAgent(c.text).size(), c.want);
    EXPECT_EQ(CutUserAgent(c.text), c.text.substr(0, c.want));
  }
}

TEST(ApostgresUserAgentText, OneByteAnswersZeroWithoutCacheOrDatabase) {
  testsupport::TempRoot root;  // no server here: any connection attempt would be logged
  testing::internal::CaptureStderr();
  EXPECT_EQ(InsertUserAgent(nullptr, "x"), 0);
  EXPECT_EQ(InsertUserAgent(nullptr, ""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(sockets::TempGet("UserAgent:" + futils::Md5String("x")));
}

// The useragents table is shared with the schema tests, which drop it.
class ApostgresUserAgentSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    SetSettingHere("PgBouncerEnabled", "");
    auto db = SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(
        "CREATE TABLE IF NOT EXISTS useragents (id SERIAL PRIMARY KEY, useragent VARCHAR(255) "
        "NOT NULL, zmd5 VARCHAR(100) NOT NULL UNIQUE)"));
    // Process id and clock ticks make the agent texts new in each run, so an id cached by an
    // earlier run cannot answer.
    stamp_ = std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The cache key must go together with the row: it lives for 48 hours and would go on answering
  // the id of a deleted row.
  void TearDown() override {
    for (const std::string& key : keys_) {
      (void)sockets::ValkeyDelKey("UserAgent:" + key);
      if (db_) (void)db_->Exec("DELETE FROM useragents WHERE zmd5=$1", key);
    }
  }
  // Registers the text for cleanup and returns it unchanged. The key is hashed from the cut text,
  // since that is what gets stored; hashing a long text whole would miss its row.
  std::string Agent(std::string text) {
    keys_.push_back(futils::Md5String(CutUserAgent(text)));
    return text;
  }

  HandlePtr db_;
  std::string stamp_;
  std::vector<std::string> keys_;
};

TEST_F(ApostgresUserAgentSerial, StoresOnceThenAnswersFromTheCache) {
  const std::string agent = Agent("Mozilla/5.0 test " + stamp_);
  const std::string key = futils::Md5String(agent);
  const std::int64_t id = InsertUserAgent(db_, agent);
  ASSERT_GT(id, 0);
  auto row = db_->Query("SELECT id, useragent FROM useragents WHERE zmd5=$1", key);
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->Int64(0, 0), id);
  EXPECT_EQ(row->Text(0, 1), agent);
  auto cached = sockets::ValkeyGetValue("UserAgent:" + key);
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(*cached, std::to_string(id));

  // The second call does not ask the database: the row is gone, the id stays.
  ASSERT_TRUE(db_->Exec("DELETE FROM useragents WHERE zmd5=$1", key));
  EXPECT_EQ(InsertUserAgent(db_, agent), id);
}

TEST_F(ApostgresUserAgentSerial, LongTextIsStoredCutAndClosedHandleIsReplaced) {
  // The stamp is padded to 253 bytes, then come é and 45 letters, 300 bytes in all. The limit of
  // 254 falls inside é, so 253 bytes are stored.
  const std::string agent =
      Agent(stamp_ + std::string(253 - stamp_.size(), 'a') + "\xc3\xa9" + std::string(45, 'b'));
  auto own = pgpool::Handle::Open("own", pgpool::ConnectionString(pgpool::kReadWrite));
  ASSERT_TRUE(own);
  (void)(*own)->Close();
  const std::int64_t id = InsertUserAgent(*own, agent);
  ASSERT_GT(id, 0);
  // octet_length counts bytes, the unit of the limit, whereas length would count characters.
  auto row = db_->Query("SELECT octet_length(useragent) FROM useragents WHERE id=$1", id);
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->Int64(0, 0), 253);
  EXPECT_EQ(InsertUserAgent(nullptr, agent), id);
}

}  // namespace
}  // namespace apostgres
