/*
 * Runs the SQLite helpers on real files under a temporary root and checks the outcome through
 * pooled handles and through private connections. The fixture takes nginx.db from the pool; its
 * tests build tables there or in side files, one of them with a page overwritten on purpose, and
 * then try column additions, counts, the integrity check, rescue copy, dump, backup and restore.
 * RawExec and RawCount go around the pool, so a test can see what a file holds on its own.
 * TearDown closes the pools before the temporary root goes away.
 */
#include "storage/csqlite/csqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "support/support.h"

namespace csqlite {
namespace {

// Runs SQL on a file with a private connection, outside the pool.
void RawExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failing ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so it has to be released with sqlite3_free, which accepts the
  // null of a successful run.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Returns the first column of the first row, or -1 when the file does not open, the statement does
// not compile or no row comes. That keeps "no such table" apart from a count of 0. Opening
// read-only also means a missing file is not created by looking at it.
std::int64_t RawCount(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // Needed after a failed open too: SQLite usually hands out a handle even then.
  sqlite3_close(db);
  return n;
}

class CsqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing file but not a missing directory.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    path_ = futils::Root("/home/zelmar/SQLITE/nginx.db");
    auto h = GetPooled(path_);
    ASSERT_TRUE(h) << h.error().text();
    db_ = *h;
  }
  void TearDown() override { CloseAllPools(); }

  std::string Log() {
    // Flushed first, so that lines still waiting in the logger are in the file when it is read.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  // A rollback-journal file with two sound tables and a third whose root
  // page is overwritten, as a crash or a bad disk leaves it.
  std::string DamagedDatabase() {
    const std::string path = root_("/home/zelmar/SQLITE/damaged.db");
    // 300 rows of 200 digits are about 60 kB, so "bad" spans many 4096-byte pages below its root.
    // It is created last, which puts the other tables before it in sqlite_master order.
    std::string sql =
        "PRAGMA page_size=4096;"
        "CREATE TABLE good (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
        "INSERT INTO good (name) VALUES ('a'), ('O''Brien');"
        "CREATE TABLE \"odd\"\"name\" (x);"
        "INSERT INTO \"odd\"\"name\" VALUES (1), (2), (3);"
        "CREATE TABLE empty (x);"
        "CREATE TABLE bad (id INTEGER PRIMARY KEY, payload TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
        " INSERT INTO bad SELECT i, printf('%0200d', i) FROM n;";
    RawExec(path, sql);
    const std::int64_t root = RawCount(path, "SELECT rootpage FROM sqlite_master WHERE name='bad'");
    // Page 1 holds the schema. Overwriting it would spoil the whole file instead of one table.
    EXPECT_GT(root, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1, so page N starts at (N - 1) * 4096: a root page of 6 begins at
    // byte 20480. The 64 bytes written there cover the page header.
    f.seekp((root - 1) * 4096);
    const std::string garbage(64, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    return path;
  }

  // Declared first and so destroyed last, after db_ has let go of its file.
  testsupport::TempRoot root_;
  std::string path_;
  dbpool::HandlePtr db_;
};

TEST(Identifier, OnlyPlainNamesPass) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"sites", true}, {"_x9", true}, {"9x", false},     {"", false},
                        {"a b", false},  {"t`", false}, {"t;DROP", false}, {"é", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsIdentifier(c.name), c.ok);
  }
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(CsqliteTest, ColumnTestsAndAdditions) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE sites (id INTEGER, Enabled INTEGER)"));
  // The row is there before the columns are added, so the SELECT below shows the defaults an
  // existing row receives.
  ASSERT_TRUE(db_->Exec("INSERT INTO sites (id) VALUES (1)"));
  EXPECT_TRUE(FieldExist(*db_, "sites", "enabled"));
  EXPECT_FALSE(FieldExist(*db_, "sites", "missing"));

  FieldExistCreateINT(*db_, "sites", "zero");
  FieldExistCreateINTDef1(*db_, "sites", "one");
  FieldExistCreateTEXT(*db_, "sites", "txt");
  // Existing columns: nothing added, nothing logged.
  FieldExistCreateINT(*db_, "sites", "ENABLED");
  // quote() gives '' for an empty text and NULL for a null, two cases that the plain value might
  // not tell apart.
  auto st = db_->Prepare("SELECT zero, one, quote(txt) FROM sites");
  ASSERT_TRUE(st && *st->Step()) << st.error().text();
  EXPECT_EQ(st->Int64(0), 0);
  EXPECT_EQ(st->Int64(1), 1);
  EXPECT_EQ(st->Text(2), "''");
  EXPECT_EQ(Log().find("Error adding column"), std::string::npos);
}

TEST_F(CsqliteTest, NamesThatAreNotIdentifiersNeverReachSql) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE sites (id INTEGER)"));
  struct Case {
    const char* name;
    const char* table;
    const char* column;
  };
  const Case cases[] = {
      {"table_injection", "sites` ADD x INTEGER; DROP TABLE sites; --", "c"},
      {"column_injection", "sites", "c INTEGER; DROP TABLE sites"},
      {"leading_digit", "1sites", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldExistCreateINT(*db_, c.table, c.column);
    FieldExistCreateTEXT(*db_, c.table, c.column);
    auto found = FieldExists(*db_, c.table, c.column);
    // The two cases with a bad table name must give this error; column_injection has a valid table
    // and is covered by the log below.
    if (!IsIdentifier(c.table)) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), std::string("invalid table name: ") + c.table);
    }
  }
  // One column left in sites shows that the table was neither dropped nor extended.
  auto st = db_->Prepare("SELECT count(*) FROM pragma_table_info('sites')");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 1);
  const std::string log = Log();
  EXPECT_NE(log.find("Error adding column c to table 1sites: invalid table name: 1sites"),
            std::string::npos)
      << log;
  // A refused column is reported without the table's name, unlike the refused table above.
  EXPECT_NE(log.find("Error adding column c INTEGER; DROP TABLE sites to table: invalid column"),
            std::string::npos)
      << log;
  EXPECT_EQ(CountRows(*db_, "sites; DROP TABLE sites"), 0);
}

TEST_F(CsqliteTest, CountsListsAndSchemas) {
  // AUTOINCREMENT makes SQLite create sqlite_sequence, which ListTables has to leave out of {"a",
  // "b"}.
  ASSERT_TRUE(db_->Exec("CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE b (x)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO a (v) VALUES ('1'), ('2')"));
  EXPECT_EQ(CountRows(*db_, "a"), 2);
  EXPECT_EQ(CountRows(*db_, "missing"), 0);
  EXPECT_NE(Log().find("Error Count rows missing to table: no such table: missing"),
            std::string::npos);
  EXPECT_EQ(ListTables(*db_), (std::vector<std::string>{"a", "b"}));
  auto schema = getTableSchema(*db_, "b");
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, "CREATE TABLE b (x)");
  // Pasted into the query, this name would make the condition true for every row. Treated as a
  // value it matches none.
  auto none = getTableSchema(*db_, "nope' OR '1'='1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "failed to get schema for table nope' OR '1'='1: no rows in result set");
}

TEST_F(CsqliteTest, ConfigureDBPoolSetsLimitsAndWal) {
  const std::string path = root_("/home/zelmar/SQLITE/rollback.db");
  // The parameter forces a rollback journal, so that the switch to WAL by ConfigureDBPool can be
  // observed.
  auto h = dbpool::Handle::Open(path + "?_journal_mode=DELETE");
  ASSERT_TRUE(h);
  EXPECT_EQ(GetDriverName(**h), "sqlite");
  EXPECT_FALSE(IsWalMode(**h));
  ConfigureDBPool(**h);
  EXPECT_TRUE(IsWalMode(**h));
  const auto limits = (*h)->limits();
  EXPECT_EQ(limits.max_open, 25);
  EXPECT_EQ(limits.max_idle, 25);
  EXPECT_EQ(limits.lifetime, std::chrono::seconds(300));
  ConfigureDBPool(*db_);
  // The pooled handle keeps its own idle time of 120 s; just the limits checked above are set
  // anew.
  EXPECT_EQ(db_->limits().idle_time, std::chrono::seconds(120));
  EXPECT_EQ(Log().find("journal_mode"), std::string::npos);
}

TEST_F(CsqliteTest, IntegrityCheckAndRepairOfSoundAndDamagedFiles) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(CheckDatabaseIntegrity(*db_));
  EXPECT_TRUE(CheckAnRepairDB(path_));

  const std::string damaged = DamagedDatabase();
  // Opening succeeds because the schema page is sound. The damage shows only when the table "bad"
  // is read.
  auto h = GetPooled(damaged);
  ASSERT_TRUE(h) << h.error().text();
  auto check = CheckDatabaseIntegrity(**h);
  ASSERT_FALSE(check);
  // rfind with position 0 tests whether the text starts with the prefix.
  EXPECT_EQ(check.error().text().rfind("database integrity check failed: ", 0), 0u)
      << check.error().text();
  auto repair = CheckAnRepairDB(damaged);
  ASSERT_FALSE(repair);
  // VACUUM has to read every table to rebuild the file, so it meets the overwritten root page.
  EXPECT_NE(repair.error().text().find("VACUUM failed: database disk image is malformed"),
            std::string::npos)
      << repair.error().text();
}

TEST_F(CsqliteTest, RescueCopyKeepsEveryTableBeforeTheDamagedOne) {
  const std::string damaged = DamagedDatabase();
  const std::string recovered = damaged + ".recovered";
  // Twice: the second run must not write into the first run's deleted file.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The copy ends with an error at "bad", yet the destination stays and holds the tables copied
    // before it: 2 rows, 3 rows and an empty table.
    auto r = BackupDatabaseSQL(damaged, recovered);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("error copying data for table bad: "), std::string::npos)
        << r.error().text();
    // Whole on its own: nothing left in a -wal beside it.
    EXPECT_FALSE(std::filesystem::exists(recovered + "-wal"));
    EXPECT_EQ(RawCount(recovered, "SELECT count(*) FROM good"), 2);
    EXPECT_EQ(RawCount(recovered, "SELECT count(*) FROM \"odd\"\"name\""), 3);
    EXPECT_EQ(RawCount(recovered, "SELECT count(*) FROM empty"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(recovered.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  // No attachment stays on the reader's connection.
  auto reader = GetPooledReadOnly(damaged);
  ASSERT_TRUE(reader);
  auto st = (*reader)->Prepare("SELECT count(*) FROM pragma_database_list");
  ASSERT_TRUE(st && *st->Step());
  // One entry is the main database itself; a forgotten ATTACH would make it 2.
  EXPECT_EQ(st->Int64(0), 1);
}

TEST_F(CsqliteTest, RescueCopyOfSoundFileCopiesAllTables) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v)"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE e (x)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t (v) VALUES (1), (NULL)"));
  const std::string dest = path_ + ".recovered";
  // A destination that already exists, even one that is no database, must be replaced and not
  // opened.
  testsupport::WriteFile(dest, "old content, not a database");
  ASSERT_TRUE(BackupDatabaseSQL(path_, dest));
  // The NULL has to arrive as NULL, not as an empty text or 0.
  EXPECT_EQ(RawCount(dest, "SELECT count(*) FROM t WHERE v IS NULL"), 1);
  EXPECT_EQ(RawCount(dest, "SELECT count(*) FROM e"), 0);
}

TEST_F(CsqliteTest, DumpWritesSchemaAndQuotedValues) {
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, name TEXT)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO people VALUES (?, ?, ?)", 7, nullptr, "O'Brien"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE \"we`ird\" (r REAL, b BLOB)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO \"we`ird\" VALUES (?, ?)", 0.1, dbpool::Blob{"\x01\xff"}));
  const std::string dump = root_("/nginx.dump");
  ASSERT_TRUE(DumpSQLITEDatabase(path_, dump));
  // The CREATE statements keep their original text, while the INSERTs name tables in backticks and
  // double an inner one, so we`ird becomes `we``ird`. Values are written as quoted text, numbers
  // included, apart from NULL and blobs, which appear as X'01ff'. The sqlite_sequence row carries
  // 7, the highest id used.
  EXPECT_EQ(testsupport::ReadFile(dump),
            "-- Schema\n"
            "CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, name TEXT);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE TABLE \"we`ird\" (r REAL, b BLOB);\n"
            "\n"
            "-- Data\n"
            "INSERT INTO `people` VALUES('7', NULL, 'O''Brien');\n"
            "INSERT INTO `sqlite_sequence` VALUES('people', '7');\n"
            "INSERT INTO `we``ird` VALUES('0.1', X'01ff');\n");
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  // Others get no access at all, since the dump holds the full content of the database.
  EXPECT_EQ(st.st_mode & 0007, 0u);

  auto bad = DumpSQLITEDatabase(path_, root_("/no/such/dir/x.dump"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("error creating dump file: ", 0), 0u);
}

TEST_F(CsqliteTest, DumpOfDamagedFileKeepsWhatCameBefore) {
  const std::string dump = root_("/damaged.dump");
  auto r = DumpSQLITEDatabase(DamagedDatabase(), dump);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("error scanning row for table bad: ", 0), 0u)
      << r.error().text();
  // The dump file remains after the error, with the rows written before "bad" was reached.
  const std::string text = testsupport::ReadFile(dump);
  EXPECT_NE(text.find("INSERT INTO `good` VALUES('2', 'O''Brien');\n"), std::string::npos);
  EXPECT_NE(text.find("INSERT INTO `odd\"name` VALUES('3');\n"), std::string::npos);
}

TEST_F(CsqliteTest, FileBackupHoldsRowsStillInTheWal) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (1), (2), (3)"));
  ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  // The bare file alone lacks them: a plain copy would lose the rows.
  const std::string bare = root_("/bare.db");
  std::filesystem::copy_file(path_, bare);
  // -1 and not 0: even the CREATE TABLE is still in the WAL, so the bare file does not know the
  // table.
  EXPECT_EQ(RawCount(bare, "SELECT count(*) FROM t"), -1);

  const std::string backup = root_("/backup/nginx.db");
  std::filesystem::create_directories(root_("/backup"));
  ASSERT_TRUE(BackupDatabaseFile(path_, backup));
  // The backup must be complete as a single file, because it may be moved without anything beside
  // it.
  EXPECT_FALSE(std::filesystem::exists(backup + "-wal"));
  EXPECT_EQ(RawCount(backup, "SELECT count(*) FROM t"), 3);
}

// The site database is restored while the web console and our own handles
// hold it open: they keep the file, their locks and their handles, and
// read the restored rows.
TEST_F(CsqliteTest, RestoreIntoADatabaseInUseKeepsTheFileAndEveryLock) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (x TEXT)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES ('old')"));
  const std::string source = root_("/source.db");
  RawExec(source, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('new'), ('newer');");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  // Makes sure that this process really holds locks before the restore; without them the checks
  // afterwards would prove nothing.
  ASSERT_GT(testsupport::PosixLocksHeld(path_ + "-shm"), 0);

  ASSERT_TRUE(RestoreDatabaseFile(source, path_));

  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // The same inode means the content was written into the existing file. A rename over it would
  // leave open connections on the old one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // POSIX locks belong to the process: closing any descriptor of a file drops all of its locks
  // there, even those taken through another connection. A restore that opened and closed the
  // target directly would lose them.
  EXPECT_GT(testsupport::PosixLocksHeld(path_), 0);
  EXPECT_GT(testsupport::PosixLocksHeld(path_ + "-shm"), 0);
  auto st = db_->Prepare("SELECT group_concat(x, ',') FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "new,newer");
  // The source uses a rollback journal, and the journal mode is recorded in the file header, so
  // the target has to be in WAL mode again after the copy.
  auto mode = db_->Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
  // A separate process reads the restored rows as well.
  EXPECT_EQ(testsupport::Capture("sqlite3 " + path_ + " 'SELECT count(*) FROM t'"), "2\n");
  // The source was read without a lock or a side file of its own.
  EXPECT_FALSE(std::filesystem::exists(source + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(source + "-shm"));
}

TEST_F(CsqliteTest, RestoreReplacesOnlyAnUnwritableTargetNoConnectionHolds) {
  struct Case {
    const char* name;
    std::string source_text;  // empty: a sound database with one row
    std::string target_text;  // empty: a sound database
    bool target_held;         // a connection of ours is open on the target
    std::string error;        // empty: restored
  };
  // 8192 equal letters lack the SQLite header, so such a file cannot be opened as a database. As a
  // target it may be replaced unless a connection is open on it; as a source it must end the
  // restore.
  const Case cases[] = {
      {"damaged target", "", std::string(8192, 'x'), false, ""},
      {"damaged target held open", "", std::string(8192, 'x'), true, "the file is still open"},
      {"source no database", std::string(8192, 'y'), "", false, "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handles from the previous round must be gone before their files are removed.
    CloseAllPools();
    const std::string source = root_("/source.db");
    const std::string target = root_("/target.db");
    // The side files go too, or a -wal from the last round could be taken for part of the new
    // database.
    for (const auto& f : {source, target, target + "-wal", target + "-shm"}) {
      std::filesystem::remove(f);
    }
    if (c.source_text.empty()) {
      RawExec(source, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('restored');");
    } else {
      testsupport::WriteFile(source, c.source_text);
    }
    if (c.target_text.empty()) {
      RawExec(target, "PRAGMA journal_mode=WAL; CREATE TABLE t (x TEXT);");
    } else {
      testsupport::WriteFile(target, c.target_text);
    }
    sqlite3* held = nullptr;
    if (c.target_held) {
      // This succeeds on the damaged file because SQLite reads the header only when a statement
      // needs it; until then the connection simply keeps the file open.
      ASSERT_EQ(sqlite3_open(target.c_str(), &held), SQLITE_OK);
    }

    const auto r = RestoreDatabaseFile(source, target);
    // Closed before the assertions, so a failing one cannot leak the connection; a null handle is
    // accepted.
    sqlite3_close(held);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(RawCount(target, "SELECT count(*) FROM t WHERE x='restored'"), 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("restore of " + target + " failed: ", 0), 0u)
        << r.error().text();
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    // A failed restore must leave the target as it was: the same bytes for the damaged file, the
    // empty table for the sound one.
    if (!c.target_text.empty()) {
      EXPECT_EQ(testsupport::ReadFile(target), c.target_text);
    } else {
      EXPECT_EQ(RawCount(target, "SELECT count(*) FROM t"), 0);
    }
  }
}

}  // namespace
}  // namespace csqlite
