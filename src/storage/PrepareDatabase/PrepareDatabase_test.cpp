/*
 * Runs the schema pass against a real PostgreSQL server and inspects the result through the
 * catalog views. Every test starts from a database without the schema's tables, prepares older
 * tables, settings or a blocking type where needed, calls Run, and compares tables, indexes,
 * columns, rows and queued notifications. Logged errors reach stderr, so an empty capture stands
 * for a pass without logged failures. The helpers read through a connection that SetUp opens and
 * that stays usable when a test closes the gates.
 */
#include "storage/PrepareDatabase/PrepareDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "storage/notifs/notifs.h"
#include "support/support.h"

namespace PrepareDatabase {
namespace {

namespace fs = std::filesystem;

// Has to name every table that the pass creates. DropAll, Tables and the expected counts are built
// on it, so a table left out would survive between tests and go unnoticed.
const std::vector<std::string> kTables = {
    "hotstinfos_realtime",  "hotstinfos_days",         "modsec_counters",    "modsec_counters_days",
    "useragents_realtime",  "useragents_days",         "modsecurity_audit",  "modsecurity_events",
    "modsecurity_messages", "modsecurity_patterns",    "modsecurity_vers",   "modsecurity_hosts",
    "modsecurity_uris",     "modsecurity_explains",    "modsecurity_titles", "modsecurity_reports",
    "modsecurity_tags",     "modsecurity_linked_tags", "useragents"};

void SetSettingHere(const std::string& key, const std::string& value) {
  // An empty value is stored as the marker "!nil"; the gate test uses it for settings that should
  // count as unset.
  sockets::SetTemp("SET:" + key, value.empty() ? std::string("!nil") : value);
}

// The schema lives in the one proxydb of the suite: these tests drop it at
// their start and end, so they never run beside each other. They run in a
// root of their own that reaches the suite's server through links, so the
// notifications they raise stay here.
class PrepareDatabaseSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server SetUp stops here and db_ stays empty, which TearDown checks before it drops
    // anything.
    ASSERT_TRUE(testsupport::RequirePostgres());
    root_.LinkServerSockets();  // settings reads reach the key/value server quietly
    fs::create_directories(root_("/run"));
    fs::create_directories(root_("/home"));
    // The directory must exist even when nothing is queued, because iterating over a missing one
    // throws.
    fs::create_directories(root_(std::string(notifs::kQueueDir)));
    // The parent directories have to be there first, since creating a link does not create them.
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 root_("/run/ZelmarStats"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 root_("/home/ZelmarStatsDB"));
    // Puts the gates into a known open state before the first connection; a single test changes
    // them as it needs.
    SetSettingHere("PgBouncerEnabled", "");
    SetSettingHere("DisablePostGres", "");
    SetSettingHere("EnableNginx", "1");
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // Clears what an interrupted earlier run may have left in the shared database.
    DropAll();
  }
  void TearDown() override {
    if (db_) DropAll();
  }

  void DropAll() {
    for (const std::string& t : kTables) {
      // CASCADE also removes objects that depend on the table, and its indexes go with it.
      ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS " + t + " CASCADE"));
    }
    // After the tables: by now no table's row type holds this name.
    ASSERT_TRUE(db_->Exec("DROP TYPE IF EXISTS modsecurity_events"));
  }

  void Exec(const std::string& sql) {
    auto r = db_->Exec(sql);
    // A failed ASSERT leaves only this helper. The test goes on, but it is marked as failed and
    // shows the statement.
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  std::int64_t Count(const std::string& sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().text());
    // No count can be -1, so a failed query cannot pass for an expected number.
    return rows && !rows->empty() ? rows->Int64(0, 0) : -1;
  }

  std::set<std::string> Tables() {
    std::set<std::string> out;
    // The filter keeps other tables of the shared database out of the result; the names travel as
    // one array literal built by Array.
    auto rows = db_->Query(
        "SELECT tablename FROM pg_tables WHERE schemaname='public' AND tablename = ANY($1)",
        Array(kTables));
    EXPECT_TRUE(rows);
    for (std::size_t i = 0; rows && i < rows->size(); ++i) out.insert(rows->Text(i, 0));
    return out;
  }

  // Index name -> "table: definition", for the schema's tables.
  std::map<std::string, std::string> Indexes() {
    // Index names are unique within a schema, so the name alone serves as key without losing an
    // entry.
    std::map<std::string, std::string> out;
    auto rows = db_->Query(
        "SELECT indexname, tablename, indexdef FROM pg_indexes WHERE schemaname='public' AND "
        "tablename = ANY($1)",
        Array(kTables));
    EXPECT_TRUE(rows);
    for (std::size_t i = 0; rows && i < rows->size(); ++i) {
      out[rows->Text(i, 0)] = rows->Text(i, 1) + ": " + rows->Text(i, 2);
    }
    return out;
  }

  // Column name -> "type nullable default" of one table.
  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    // coalesce turns the NULL of a column without a default into an empty text, so each field can
    // be read as text.
    auto rows = db_->Query(
        "SELECT column_name, data_type, is_nullable, coalesce(column_default, '') FROM "
        "information_schema.columns WHERE table_schema='public' AND table_name=$1",
        table);
    EXPECT_TRUE(rows);
    for (std::size_t i = 0; rows && i < rows->size(); ++i) {
      out[rows->Text(i, 0)] = rows->Text(i, 1) + " " + rows->Text(i, 2) + " " + rows->Text(i, 3);
    }
    return out;
  }

  // Builds an array literal for PostgreSQL: the names a and b give {a,b}. A size above 1 means
  // that something follows the brace, so a comma is due. Nothing is quoted, so names must not hold
  // commas, quotes or braces.
  static std::string Array(const std::vector<std::string>& names) {
    std::string out = "{";
    for (const auto& n : names) out += (out.size() > 1 ? "," : "") + n;
    return out + "}";
  }

  std::vector<std::string> QueuedNotifications() {
    std::vector<std::string> out;
    // Files come in no fixed order, so a test should check how many there are before it looks at
    // one.
    for (const auto& e : fs::directory_iterator(root_(std::string(notifs::kQueueDir)))) {
      out.push_back(testsupport::ReadFile(e.path()));
    }
    return out;
  }

  // Declared before db_ and so destroyed after it: the connection handle is gone before the root
  // with its links is removed.
  testsupport::TempRoot root_;
  apostgres::HandlePtr db_;
};

TEST_F(PrepareDatabaseSerial, EmptyDatabaseGetsEveryTableTheSeedRowAndTheIndexes) {
  testing::internal::CaptureStderr();
  PrepareDatabase::Run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Tables(), std::set<std::string>(kTables.begin(), kTables.end()));
  // Asks for the exact row, as its id 0 has to be set by the pass and cannot come from the
  // sequence.
  EXPECT_EQ(Count("SELECT count(*) FROM modsecurity_messages WHERE id=0 AND zmd5='none' AND "
                  "explain='none'"),
            1);

  const std::map<std::string, std::string> indexes = Indexes();
  // Where several statements share an index name, only the first table is expected: idx_htons
  // belongs to hotstinfos_realtime and not to hotstinfos_days. Names are in lower case because
  // PostgreSQL folds unquoted ones, so zMd5Index is found as zmd5index.
  const std::map<std::string, std::string> want = {
      {"modsecurity_events_icreated", "modsecurity_events (created)"},
      {"modsecurity_events_igroup1", "modsecurity_events (fileid, ruleid, explainid)"},
      {"modsecurity_events_igroup2", "modsecurity_events (severity, versionid)"},
      {"modsecurity_events_igroup3", "modsecurity_events (hostid, uriid)"},
      {"modsecurity_events_iwww", "modsecurity_events (www)"},
      {"modsecurity_hosts_ihost", "modsecurity_hosts (ipaddr, hostname, threats)"},
      {"modsecurity_explains_iid", "modsecurity_explains (zmd5)"},
      {"idx_htons", "hotstinfos_realtime (hton)"},
      {"idx_zdate", "hotstinfos_realtime (zdate)"},
      {"idx_serviceid", "hotstinfos_realtime (serviceid)"},
      {"idx_zdate_serviceid", "hotstinfos_realtime (zdate, serviceid)"},
      {"idx_zdate_serviceid_hton", "hotstinfos_realtime (zdate, serviceid, hton)"},
      {"idx_modsec", "modsec_counters (hits, zdate)"},
      {"idx_zdate_serviceid_ua", "useragents_realtime (zdate, useragent, serviceid)"},
      {"idx_modsecurity_audit_created_msgid_desc", "modsecurity_audit (created DESC, msgid)"},
      {"idx_modsecurity_audit_ipaddr_ruleid_created",
       "modsecurity_audit (ipaddr, ruleid, created DESC)"},
      {"idx_modsecurity_audit_ipaddr_serviceid_created",
       "modsecurity_audit (ipaddr, serviceid, created DESC)"},
      {"idx_modsecurity_audit_ipaddr_created", "modsecurity_audit (ipaddr, created DESC)"},
      {"idx_modsecurity_audit_msgid", "modsecurity_audit (msgid)"},
      {"zmd5index", "modsecurity_messages (zmd5)"},
      {"tagindexes", "modsecurity_tags (tag)"},
      {"linked", "modsecurity_linked_tags (tagid, ruleid)"},
      {"idx_md5", "useragents (zmd5)"},
  };
  for (const auto& [name, where] : want) {
    SCOPED_TRACE(name);
    auto it = indexes.find(name);
    // ASSERT, because the entry is read right after.
    ASSERT_NE(it, indexes.end());
    // Cuts at the first blank: "modsecurity_events (created)" gives the table modsecurity_events
    // and the columns "(created)".
    const std::string table = where.substr(0, where.find(' '));
    const std::string columns = where.substr(where.find(' ') + 1);
    // Searching backwards from position 0 tests for a prefix. The colon keeps modsec_counters from
    // matching modsec_counters_days.
    EXPECT_EQ(it->second.rfind(table + ": ", 0), 0u) << it->second;
    EXPECT_NE(it->second.find(columns), std::string::npos) << it->second;
  }
  // Reads as type, nullable and default: a bigint that refuses NULL and starts at 0.
  EXPECT_EQ(Columns("modsecurity_audit")["hostid"], "bigint NO 0");
}

TEST_F(PrepareDatabaseSerial, SecondRunAddsNothingStaysSilentAndEmptiesLinkedTags) {
  PrepareDatabase::Run();
  const auto tables = Tables();
  const auto indexes = Indexes();
  // One row in the table that each pass empties and one in a table that must keep its rows, so the
  // second run shows both effects.
  Exec("INSERT INTO modsecurity_linked_tags (zmd5, tagid, ruleid) VALUES ('abc', 1, 2)");
  Exec("INSERT INTO useragents (useragent, zmd5) VALUES ('kept', 'k1')");

  testing::internal::CaptureStderr();
  PrepareDatabase::Run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Tables(), tables);
  EXPECT_EQ(Indexes(), indexes);
  EXPECT_EQ(Count("SELECT count(*) FROM modsecurity_linked_tags"), 0);
  // The row would be gone if the pass had taken the current table for an old one and dropped it.
  EXPECT_EQ(Count("SELECT count(*) FROM useragents WHERE zmd5='k1'"), 1);
  // Still one row: the seed insert meets the existing key and does nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM modsecurity_messages"), 1);
  EXPECT_TRUE(QueuedNotifications().empty());
}

TEST_F(PrepareDatabaseSerial, OlderTablesAreUpgradedInPlace) {
  // The audit table with all its columns but hostid, which the pass has to add.
  Exec(
      "CREATE TABLE modsecurity_audit (id SERIAL PRIMARY KEY, mainurl VARCHAR(512), created "
      "TIMESTAMP, msgid bigint, ruleid bigint, explainid bigint, serviceid int, severity int, "
      "ipaddr inet, reportid bigint)");
  // A row from before the upgrade, to show that the column is added in place and the table is not
  // rebuilt.
  Exec("INSERT INTO modsecurity_audit (mainurl) VALUES ('/old')");
  // Without zmd5 this table is dropped and made again, so its row is expected to vanish.
  Exec("CREATE TABLE useragents (id SERIAL PRIMARY KEY, useragent VARCHAR(255))");
  Exec("INSERT INTO useragents (useragent) VALUES ('old agent')");
  // Also lacks zmd5 and is rebuilt, but without a notification; that is why exactly one is
  // expected below.
  Exec("CREATE TABLE modsecurity_linked_tags (id SERIAL PRIMARY KEY, tagid bigint)");

  testing::internal::CaptureStderr();
  PrepareDatabase::Run();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");

  EXPECT_EQ(Columns("modsecurity_audit")["hostid"], "bigint NO 0");
  EXPECT_EQ(Count("SELECT count(*) FROM modsecurity_audit WHERE mainurl='/old' AND hostid=0"), 1);

  const auto agents = Columns("useragents");
  // The columns are id, useragent and zmd5, as in a table that was newly made.
  EXPECT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents.count("zmd5"), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM useragents"), 0);
  const auto queued = QueuedNotifications();
  // ASSERT guards the access to the first element.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find("Remove Table useragent from PostGgreSQL ( missing zmd5 field)"),
            std::string::npos)
      << queued[0];

  EXPECT_EQ(Columns("modsecurity_linked_tags").count("zmd5"), 1u);
}

TEST_F(PrepareDatabaseSerial, GatesDecideWhetherTheSchemaIsMade) {
  // An empty setting means unset. server_pid says whether the root has the link to the server's
  // home directory, without which the pass finds no running server. made is the expected outcome:
  // all tables or none.
  struct Case {
    const char* name;
    const char* disable_postgres;
    const char* enable_nginx;
    const char* enable_waf;
    bool server_pid;
    bool made;
  };
  const Case cases[] = {
      {"postgres_disabled", "1", "1", "1", true, false},
      {"nginx_and_waf_off", "", "0", "0", true, false},
      {"nginx_and_waf_unset", "", "", "", true, false},
      {"server_not_found", "", "1", "1", false, false},
      {"nginx_off_waf_on", "", "0", "1", true, true},
      {"nginx_on_waf_off", "", "1", "0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the connection opened in SetUp, so it works whatever gates the previous case left
    // closed.
    DropAll();
    SetSettingHere("DisablePostGres", c.disable_postgres);
    SetSettingHere("EnableNginx", c.enable_nginx);
    SetSettingHere("EnableModSecurityIngix", c.enable_waf);
    // Removes the link itself and not the directory it points to. It has to go in each round,
    // since creating it again over an existing one would throw.
    fs::remove(root_("/home/ZelmarStatsDB"));
    if (c.server_pid) {
      fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                   root_("/home/ZelmarStatsDB"));
    }
    testing::internal::CaptureStderr();
    PrepareDatabase::Run();
    // A closed gate is an ordinary state and must not produce a log line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Tables().size(), c.made ? kTables.size() : 0u);
  }
}

TEST_F(PrepareDatabaseSerial, TableThatStopsTheRunLeavesTheLaterStepsUndone) {
  // A type holding the name of its row type makes CREATE TABLE
  // modsecurity_events fail.
  Exec("CREATE TYPE modsecurity_events AS ENUM ('x')");
  testing::internal::CaptureStderr();
  PrepareDatabase::Run();
  const std::string log = testing::internal::GetCapturedStderr();
  // The logged text contains the full statement because this table is made through Create and not
  // through CreateQuiet.
  EXPECT_NE(log.find("PostreSQL Query CREATE TABLE IF NOT EXISTS modsecurity_events (unique_id "
                     "bigint PRIMARY KEY"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("failed with error"), std::string::npos) << log;
  // The six counter tables and the audit table come before modsecurity_events in the pass and
  // stay, as nothing is rolled back.
  const std::set<std::string> want = {
      "hotstinfos_realtime", "modsec_counters", "modsec_counters_days", "hotstinfos_days",
      "useragents_realtime", "useragents_days", "modsecurity_audit"};
  EXPECT_EQ(Tables(), want);
  // The index list is the last step, so hotstinfos_realtime has no index even though the table
  // itself was made.
  EXPECT_EQ(Indexes().count("idx_htons"), 0u);
}

TEST_F(PrepareDatabaseSerial, ConcurrentRunsEndWithTheSchemaAndNoErrors) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> runs;
  // Four threads of one process compete for the same names. The lock inside Run has to put them in
  // a row, or PostgreSQL could report a unique violation that would show up on stderr.
  for (int i = 0; i < 4; ++i) runs.emplace_back([] { PrepareDatabase::Run(); });
  // All runs must have ended before the captured output is read, or a late error would be missed.
  for (auto& t : runs) t.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Tables().size(), kTables.size());
}

}  // namespace
}  // namespace PrepareDatabase
