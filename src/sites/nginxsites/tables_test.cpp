/*
 * Checks how the site database is created, upgraded, backed up and repaired, using real SQLite
 * files under a temporary root. A test brings the file into a starting state with FixTables or
 * hand-written SQL, runs a pass, then reads the result back from SQLite's catalogue, the stored
 * rows or the captured log. Handles come from a shared pool, so a test that deletes or damages the
 * file closes the pool first; otherwise an open handle could go on with the old file or its WAL.
 */
#include "sites/nginxsites/tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

// TearDown runs before the members are destroyed, so the pooled handles are closed while root_
// still exists.
class TablesTest : public ::testing::Test {
 protected:
  // SQLite creates a missing database file but not its directory, so the directory has to be there
  // first.
  void SetUp() override { std::filesystem::create_directories(root_("/home/zelmar/SQLITE")); }
  void TearDown() override { dbpool::CloseAll(); }

  std::string Db() const { return root_(kNginxDatabase); }
  std::string Bak() const { return root_(kNginxBackup); }

  // A failed ASSERT here leaves this helper but not the calling test, which goes on to its next
  // statement.
  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Gives the first column of the first row as text. A failed query and a query without rows both
  // give the empty text, but only the failure is reported.
  std::string One(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    EXPECT_TRUE(db);
    if (!db) return "";
    auto st = (*db)->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "";
    auto row = st->Step();
    // The message is evaluated only when the check fails, so error() is not called on a good row.
    EXPECT_TRUE(row) << sql << ": " << row.error().text();
    return row && *row ? st->Text(0) : "";
  }
  // column -> "<type> <notnull> <default>"
  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    auto db = SqliteConns::NginxConnectRW();
    auto st =
        (*db)->Prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
    EXPECT_TRUE(st && st->Bind(1, table));
    while (*st->Step()) {
      // The default is the SQL text of the declaration, so a text default keeps its quotes. A
      // column without a default ends in a blank: "INTEGER 0 " is a nullable integer with none.
      out[st->Text(0)] = st->Text(1) + " " + st->Text(2) + " " + st->Text(3);
    }
    return out;
  }
  // The filter drops SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings
  // along.
  std::set<std::string> Names(const std::string& type) {
    std::set<std::string> out;
    auto db = SqliteConns::NginxConnectRW();
    auto st =
        (*db)->Prepare("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(st && st->Bind(1, type));
    while (*st->Step()) out.insert(st->Text(0));
    return out;
  }
  // Overwrites `size` bytes at `offset` of a closed file.
  static void Damage(const std::string& path, std::streamoff offset, std::size_t size) {
    // Opening for reading as well as writing keeps the content; output mode alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << path;
    f.seekp(offset);
    const std::string junk(size, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  testsupport::TempRoot root_;
};

// Covers a file created from nothing: the exact set of tables, two indexes, chosen column
// defaults, and that repeated passes leave both schema and backup alone.
TEST_F(TablesTest, EmptyDatabaseGetsTheWholeSchemaAndASecondPassChangesNothing) {
  FixTables();

  EXPECT_EQ(One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(
      Names("table"),
      (std::set<std::string>{"backends", "bypass_cache", "directories_backends", "enforce_cache",
                             "httrack_sites", "mod_security_patterns", "mod_security_rules",
                             "modsecurity_whitelist", "ngx_directories", "ngx_stream_access_module",
                             "ngx_subdir_items", "nginx_clients_bans", "nginx_clients_certs",
                             "nginx_servers_certs", "nginx_services", "nginx_templates",
                             "service_parameters", "stream_ports", "webdav_access"}));
  // sqlite_master keeps the text of the CREATE statement, so spacing and column order count in
  // this comparison.
  EXPECT_EQ(One("SELECT sql FROM sqlite_master WHERE name='KeyService'"),
            "CREATE INDEX KeyService ON modsecurity_whitelist (wfrule, serviceid, spath)");
  // Looks the index up by its columns instead of its name; a second index on the same pair would
  // make the count 2.
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                "tbl_name='service_parameters' AND sql LIKE '%(serviceid, zkey)'"),
            "1");

  // The defaults of the CREATE statements stand; the added columns follow.
  struct Want {
    const char* table;
    const char* column;
    const char* def;
  };
  const Want wants[] = {
      {"backends", "fail_timeout", "INTEGER 1 10"},
      {"backends", "max_fails", "INTEGER 1 1"},
      {"backends", "port", "INTEGER 1 80"},
      {"backends", "weight", "INTEGER 1 0"},
      {"backends", "proxyproto", "INTEGER 1 0"},
      {"nginx_services", "rebooted", "INTEGER 1 1"},
      {"nginx_services", "monitored", "INTEGER 1 1"},
      {"nginx_services", "WebDirectoryChmod", "INTEGER 1 0"},
      {"nginx_services", "cacheid", "INTEGER 1 0"},
      {"nginx_services", "slalatencyok", "INTEGER 1 0"},
      {"nginx_services", "latestlatency", "TEXT 1 ''"},
      {"nginx_services", "WebContentSize", "INTEGER 0 0"},
      {"nginx_services", "enabled", "INTEGER 0 "},
      {"mod_security_patterns", "negative", "TEXT 1 ''"},
      {"mod_security_patterns", "fields", "TEXT 1 ''"},
      {"mod_security_patterns", "scope", "TEXT 1 'QUERY_STRING'"},
      {"mod_security_rules", "phase", "INTEGER 1 1"},
      {"httrack_sites", "schedule", "INTEGER 1 6"},
      {"httrack_sites", "sourceurl", "TEXT 1 ''"},
      {"httrack_sites", "minrate", "INTEGER 1 '512'"},
      {"ngx_directories", "bcachebinaries", "INTEGER 1 0"},
      {"ngx_directories", "replace", "TEXT 0 "},
      {"enforce_cache", "maxmins", "INTEGER 1 15"},
      {"nginx_clients_certs", "levelenc", "INTEGER 1 4096"},
      {"ngx_subdir_items", "item", "TEXT 0 "},
  };
  for (const Want& w : wants) {
    // A missing column reads as the empty text here, since operator[] adds it, and so fails with
    // its table and column named.
    EXPECT_EQ(Columns(w.table)[w.column], w.def) << w.table << "." << w.column;
  }
  EXPECT_EQ(Columns("ngx_subdir_items").size(), 5u);

  // The first pass copied the empty file, the second copies the schema;
  // the third finds the copy current and says nothing at all.
  EXPECT_TRUE(std::filesystem::exists(Bak()));
  const auto schema = One("SELECT group_concat(sql, ';') FROM sqlite_master");
  FixTables();
  // Read after the second pass, when the copy already holds the schema; the third pass must leave
  // these bytes as they are.
  const std::string bak = testsupport::ReadFile(Bak());
  testing::internal::CaptureStderr();
  FixTables();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(One("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(testsupport::ReadFile(Bak()), bak);
}

// An added column can have another default than a freshly created one: fail_timeout is 10 in a new
// backends table but 0 when added to an old one, max_fails 1 against 0.
TEST_F(TablesTest, OlderTablesGainTheMissingColumnsWithTheirDefaults) {
  Exec(
      "CREATE TABLE backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid INTEGER, "
      "hostname text, port INTEGER, options text)");
  Exec("INSERT INTO backends (serviceid, hostname, port, options) VALUES (1, 'b', 8080, '')");
  Exec(
      "CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER, "
      "servicename text, enabled INTEGER)");
  Exec("INSERT INTO nginx_services (type, servicename, enabled) VALUES (2, 'old', 1)");
  Exec(
      "CREATE TABLE mod_security_patterns (ID INTEGER PRIMARY KEY AUTOINCREMENT, ruleid "
      "INTEGER, variables TEXT)");

  FixTables();

  const auto backends = Columns("backends");
  for (const char* c :
       {"weight", "backup", "down", "fail_timeout", "max_fails", "ssl", "proxyproto"}) {
    // at() throws for a column that was not added, which fails the test.
    EXPECT_EQ(backends.at(c), "INTEGER 1 0") << c;
  }
  EXPECT_EQ(backends.at("zOrder"), "INTEGER 1 1");
  EXPECT_EQ(backends.at("enabled"), "INTEGER 1 1");

  const auto services = Columns("nginx_services");
  EXPECT_EQ(services.at("rebooted"), "INTEGER 1 1");
}

// Reads the added columns through a row that existed before them. In SQL a NULL operand turns the
// whole concatenation into NULL, so "1/1/0/" also shows that ports is an empty text and not NULL.
TEST_F(TablesTest, OldSiteRowsReadRebootedAsOne) {
  Exec(
      "CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER, "
      "servicename text, hosts text, enabled INTEGER)");
  Exec("INSERT INTO nginx_services (type, servicename, enabled) VALUES (2, 'old', 1)");
  FixTables();
  EXPECT_EQ(One("SELECT rebooted || '/' || monitored || '/' || phpengine || '/' || ports "
                "FROM nginx_services"),
            "1/1/0/");
  EXPECT_EQ(Columns("mod_security_patterns").at("negative"), "TEXT 1 ''");
}

TEST_F(TablesTest, DamagedDatabaseIsRestoredFromItsBackup) {
  struct Case {
    const char* name;
    std::streamoff offset;  // where the damage goes
    std::size_t size;
  };
  // A page of the tables, and the file header ("not a database").
  for (const Case& c : {Case{"page", 4096, 4096}, Case{"header", 0, 16}}) {
    SCOPED_TRACE(c.name);
    // The second case starts from nothing again; the handles of the first must go before their
    // files do.
    dbpool::CloseAll();
    for (const auto& p : {Db(), Db() + "-wal", Db() + "-shm", Bak()}) std::filesystem::remove(p);

    FixTables();
    Exec("INSERT INTO nginx_services (type, servicename, enabled) VALUES (2, 'kept', 1)");
    BackupDatabase();  // the copy now holds the row
    const std::string bak = testsupport::ReadFile(Bak());
    dbpool::CloseAll();  // folds the WAL into the file
    // Pages left in a WAL would be read in place of the damaged ones and hide the damage.
    ASSERT_FALSE(std::filesystem::exists(Db() + "-wal"));
    // With SQLite's default page size of 4096 the first case overwrites page 2; the second
    // overwrites the 16-byte signature at the start of the file.
    Damage(Db(), c.offset, c.size);

    testing::internal::CaptureStderr();
    BackupDatabase();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INTEGRITY CHECK Error, Restoring database from BAK"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Database restored from BAK successfully"), std::string::npos) << log;

    EXPECT_EQ(One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One("SELECT servicename FROM nginx_services"), "kept");
    // Restoring reads the backup and must not change it.
    EXPECT_EQ(testsupport::ReadFile(Bak()), bak);
  }
}

// With no backup to restore from, the repair has to work on the file itself. The table is intact
// and just its index is wrong, which REINDEX can rebuild from the rows.
TEST_F(TablesTest, DamagedIndexWithoutBackupIsRepairedInPlace) {
  Exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  Exec("CREATE INDEX t_a ON t (a)");
  Exec("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  // The index now claims column b but holds the values of a.
  Exec("PRAGMA writable_schema=ON");
  Exec("UPDATE sqlite_master SET sql='CREATE INDEX t_a ON t (b)' WHERE name='t_a'");
  // The next connection parses the edited schema afresh; the old one still has the former index
  // definition in memory.
  dbpool::CloseAll();
  ASSERT_NE(One("PRAGMA integrity_check"), "ok");
  dbpool::CloseAll();

  testing::internal::CaptureStderr();
  BackupDatabase();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No BAK file exists, attempting repair"), std::string::npos) << log;
  EXPECT_NE(log.find("repair: database repaired with REINDEX+VACUUM"), std::string::npos) << log;

  EXPECT_EQ(One("PRAGMA integrity_check"), "ok");
  // The stale index holds 1, 2 and 3, so a search through it for b >= 10 would find no row; after
  // the rebuild it finds 10, 20 and 30.
  EXPECT_EQ(One("SELECT count(*) FROM t WHERE b >= 10"), "3");
  ASSERT_TRUE(std::filesystem::exists(Bak()));
  auto bak = csqlite::GetPooledReadOnly(Bak());
  ASSERT_TRUE(bak);
  EXPECT_TRUE(csqlite::CheckDatabaseIntegrity(**bak));
}

// Calls the last repair step directly on a healthy file. The single FixTables pass backed up an
// empty file, so the row found in the backup at the end can only come from the recovery.
TEST_F(TablesTest, TableLevelRecoveryReplacesDatabaseAndBackup) {
  FixTables();
  Exec("INSERT INTO nginx_services (type, servicename, enabled) VALUES (5, 'fwd', 1)");
  internal::recoverDatabaseTables(Db());

  EXPECT_EQ(One("SELECT servicename FROM nginx_services"), "fwd");
  EXPECT_EQ(One("PRAGMA journal_mode"), "wal");
  // The working file must not stay behind beside the database.
  EXPECT_FALSE(std::filesystem::exists(Db() + ".recovered"));
  auto bak = csqlite::GetPooledReadOnly(Bak());
  ASSERT_TRUE(bak);
  auto st = (*bak)->Prepare("SELECT servicename FROM nginx_services");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "fwd");
}

}  // namespace
}  // namespace nginxsites
