/*
 * Brings the tables of the statistics and of the WAF reports to their current form in one ordered
 * pass. Run checks the gates and takes a lock, then RunLocked creates the tables, repairs older
 * ones that lack a column, adds a seed row and ends with the index list. The statements are sent
 * one by one and not as a transaction, so a pass that stops early keeps what it has made. A later
 * run can pick up from there, because objects that exist are skipped. Some failed tables end the
 * pass, while others are only logged.
 */
#include "storage/PrepareDatabase/PrepareDatabase.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/process.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/apostgres/apostgres.h"
#include "storage/notifs/notifs.h"

namespace PrepareDatabase {

namespace {

using apostgres::HandlePtr;

// Both texts are pasted into the SQL unquoted, so they must be constants of the program and not
// outside input.
struct TableDef {
  std::string_view name;
  std::string_view columns;
};

constexpr TableDef kHotstinfosRealtime{"hotstinfos_realtime",
                                       "zdate TIMESTAMP, hton BIGINT, serviceid int, hits bigint"};
constexpr TableDef kModsecCounters{"modsec_counters", "zdate TIMESTAMP, hits bigint"};
constexpr TableDef kModsecCountersDays{"modsec_counters_days", "zdate TIMESTAMP, hits bigint"};
constexpr TableDef kHotstinfosDays{"hotstinfos_days",
                                   "zdate TIMESTAMP, hton BIGINT, serviceid int, hits bigint"};
constexpr TableDef kUseragentsRealtime{
    "useragents_realtime", "zdate TIMESTAMP, useragent VARCHAR(512), serviceid int, hits bigint"};
// The useragent column is a bigint here but text in useragents_realtime, so rows cannot be copied
// from one table to the other as they are.
constexpr TableDef kUseragentsDays{"useragents_days",
                                   "zdate TIMESTAMP, useragent bigint, serviceid int, hits bigint"};
// The hostid column is also spelled out in kAddHostId for tables that lack it. The two definitions
// have to stay equal, or new and upgraded databases would differ.
constexpr TableDef kAudit{
    "modsecurity_audit",
    "id SERIAL PRIMARY KEY, mainurl VARCHAR(512), created TIMESTAMP, msgid bigint, ruleid bigint, "
    "explainid bigint, serviceid int, severity int, ipaddr inet, reportid bigint, hostid BIGINT "
    "NOT NULL DEFAULT 0"};
// unique_id is a plain bigint without a sequence, so whoever inserts a row has to supply it.
constexpr TableDef kEvents{
    "modsecurity_events",
    "unique_id bigint PRIMARY KEY, created TIMESTAMP, fileid bigint, ruleid bigint, explainid "
    "bigint, severity int, versionid int, maturity int, accuracy int, hostid bigint, www "
    "varchar(255), uriid bigint"};
// RunLocked adds a row with id 0 and the text "none". The sequence behind SERIAL starts at 1, so
// generated ids do not collide with it.
constexpr TableDef kMessages{
    "modsecurity_messages",
    "id SERIAL PRIMARY KEY, zmd5 VARCHAR(100) UNIQUE, explain VARCHAR(512)"};
constexpr TableDef kPatterns{"modsecurity_patterns",
                             "id SERIAL PRIMARY KEY, filename VARCHAR(255) UNIQUE"};
constexpr TableDef kVers{"modsecurity_vers", "id SERIAL PRIMARY KEY, version VARCHAR(255) UNIQUE"};
constexpr TableDef kHosts{
    "modsecurity_hosts",
    "id SERIAL PRIMARY KEY, ipaddr inet, hostname varchar(250), threats bigint"};
constexpr TableDef kUris{"modsecurity_uris", "id SERIAL PRIMARY KEY, uri VARCHAR(512) UNIQUE"};
constexpr TableDef kExplains{"modsecurity_explains",
                             "id SERIAL PRIMARY KEY, zmd5 varchar(90) UNIQUE, report text"};
// Names the same table as kExplains and is used later in the pass, so it changes nothing unless
// the first attempt failed. Its own failure ends the pass, which that of kExplains does not.
constexpr TableDef kExplainsAgain{"modsecurity_explains",
                                  "id SERIAL PRIMARY KEY, zmd5 VARCHAR(100) UNIQUE, report TEXT"};
constexpr TableDef kTitles{"modsecurity_titles",
                           "ruleid bigint PRIMARY KEY, msg VARCHAR(255) UNIQUE"};
constexpr TableDef kReports{
    "modsecurity_reports",
    "id SERIAL PRIMARY KEY, created TIMESTAMP, zmd5 VARCHAR(100) UNIQUE, report TEXT"};
constexpr TableDef kTags{"modsecurity_tags", "id SERIAL PRIMARY KEY, tag VARCHAR(90) UNIQUE"};
constexpr TableDef kLinkedTags{
    "modsecurity_linked_tags",
    "id SERIAL PRIMARY KEY, zmd5 VARCHAR(90) UNIQUE, tagid bigint, ruleid bigint"};
// zmd5 is required and has no default, so PostgreSQL would refuse to add it to a table that
// already holds rows. RunLocked therefore drops a table without it and builds a new one.
constexpr TableDef kUseragents{
    "useragents",
    "id SERIAL PRIMARY KEY, useragent VARCHAR(255) NOT NULL, zmd5 VARCHAR(100) NOT NULL UNIQUE"};

// The default makes NOT NULL possible on a filled table: rows that are already there get 0.
constexpr std::string_view kAddHostId =
    "ALTER TABLE modsecurity_audit ADD hostid BIGINT NOT NULL DEFAULT 0";

// Run at the end, in this order; several names repeat across tables and
// then create nothing, since index names share one namespace per schema.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_htons ON hotstinfos_realtime (hton)",
    "CREATE INDEX IF NOT EXISTS idx_zdate ON hotstinfos_realtime (zdate)",
    "CREATE INDEX IF NOT EXISTS idx_serviceid ON hotstinfos_realtime (serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid ON hotstinfos_realtime (zdate, serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid_hton ON hotstinfos_realtime (zdate, "
    "serviceid, hton)",
    "CREATE INDEX IF NOT EXISTS idx_modsec ON modsec_counters (hits, zdate)",
    "CREATE INDEX IF NOT EXISTS idx_modsec ON modsec_counters_days (hits, zdate)",
    "CREATE INDEX IF NOT EXISTS idx_htons ON hotstinfos_days (hton)",
    "CREATE INDEX IF NOT EXISTS idx_zdate ON hotstinfos_days (zdate)",
    "CREATE INDEX IF NOT EXISTS idx_serviceid ON hotstinfos_days (serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid ON hotstinfos_days (zdate, serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid_hton ON hotstinfos_days (zdate, serviceid, "
    "hton)",
    "CREATE INDEX IF NOT EXISTS idx_zdate ON useragents_realtime (zdate)",
    "CREATE INDEX IF NOT EXISTS idx_serviceid ON useragents_realtime (serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid ON useragents_realtime (zdate, serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_zdate_serviceid_ua ON useragents_realtime (zdate, useragent, "
    "serviceid)",
    "CREATE INDEX IF NOT EXISTS idx_modsecurity_audit_created_msgid_desc ON modsecurity_audit "
    "(created DESC, msgid)",
    "CREATE INDEX IF NOT EXISTS idx_modsecurity_audit_ipaddr_ruleid_created ON modsecurity_audit "
    "(ipaddr, ruleid, created DESC)",
    "CREATE INDEX IF NOT EXISTS idx_modsecurity_audit_ipaddr_serviceid_created ON "
    "modsecurity_audit (ipaddr, serviceid, created DESC)",
    "CREATE INDEX IF NOT EXISTS idx_modsecurity_audit_ipaddr_created ON modsecurity_audit "
    "(ipaddr, created DESC)",
    "CREATE INDEX IF NOT EXISTS idx_modsecurity_audit_msgid ON modsecurity_audit (msgid)",
    "CREATE INDEX IF NOT EXISTS zMd5Index ON modsecurity_messages (zmd5)",
    "CREATE INDEX IF NOT EXISTS zMd5Index ON modsecurity_explains (zmd5)",
    "CREATE INDEX IF NOT EXISTS zMd5Index ON modsecurity_reports (zmd5)",
    "CREATE INDEX IF NOT EXISTS tagIndexes ON modsecurity_tags (tag)",
    "CREATE INDEX IF NOT EXISTS linked ON modsecurity_linked_tags (tagid, ruleid)",
    "CREATE INDEX IF NOT EXISTS idx_md5 ON useragents (zmd5)",
};

// Concurrent CREATE TABLE IF NOT EXISTS of one name can fail in PostgreSQL
// (a unique violation in its catalog), so runs of this process take turns.
std::mutex& RunLock() {
  // Created on first use, which C++ makes safe between threads. It orders the runs of this process
  // only, not those of other processes.
  static std::mutex mu;
  return mu;
}

std::string CreateStatement(const TableDef& t) {
  // IF NOT EXISTS looks at the name alone. A table with older columns is left as it is, and for
  // that reason the pass tests single columns afterwards.
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", t.name, t.columns);
}

// Creates a table; a failure is logged with the statement.
bool Create(const HandlePtr& db, const TableDef& t) {
  const std::string sql = CreateStatement(t);
  auto r = apostgres::SQLExecSingle(db, sql);
  if (!r) {
    rplog::Error("{} PostreSQL Query {} failed with error {}", futils::GetCalleRuntime(), sql,
                 r.error().text());
    // The caller decides what a failure means: the six counter tables are skipped over, the others
    // end the pass.
    return false;
  }
  return true;
}

// Creates a table; a failure is logged without the statement.
void CreateQuiet(const HandlePtr& db, const TableDef& t) {
  // Returns nothing, so the tables made this way cannot stop the pass.
  if (auto r = apostgres::SQLExecSingle(db, CreateStatement(t)); !r) {
    rplog::Error("{} PostreSQL Query failed with error {}", futils::GetCalleRuntime(),
                 r.error().text());
  }
}

// True only when the column test answered "missing" without an error: a
// failed test never leads to a DROP.
bool ColumnMissing(const HandlePtr& db, std::string_view table, std::string_view column) {
  // An error gives false, an existing column gives false, and only a successful answer of "not
  // there" gives true.
  auto found = apostgres::FieldExists(db, table, column);
  return found && !*found;
}

// The schema has two users: the statistics (nginx on) and the WAF's
// reports, which also run with nginx off.
bool GatesOpen() {
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return false;
  // The two settings are tested differently: any value of EnableNginx but 0 opens the gate, while
  // the WAF setting has to be exactly 1. With EnableNginx 0 and the WAF at 1 the pass goes on.
  if (sockets::GET_INFO_INT("EnableNginx") == 0 &&
      sockets::GET_INFO_INT("EnableModSecurityIngix") != 1) {
    return false;
  }
  // Comes last, so no process is looked up when the settings have already closed the gate.
  return futils::ProcessExists(apostgres::GetPID());
}

void RunLocked() {
  auto connected = apostgres::SQLConnect();
  if (!connected) {
    rplog::Error("{} Connection to PostreSQL failed with error {}", futils::GetCalleRuntime(),
                 connected.error().text());
    return;
  }
  HandlePtr db = *connected;

  // A failure in this group is logged and passed over, so the WAF tables below still get their
  // chance.
  for (const TableDef* t : {&kHotstinfosRealtime, &kModsecCounters, &kModsecCountersDays,
                            &kHotstinfosDays, &kUseragentsRealtime, &kUseragentsDays}) {
    (void)Create(db, *t);
  }
  // The order counts: if the audit table fails, the events table is not even tried.
  if (!Create(db, kAudit) || !Create(db, kEvents)) return;

  // The handle may have been closed during the statements above. From here on db refers to the
  // fresh connection, and without one the pass ends.
  if (apostgres::IsDBClosed(db)) {
    auto fresh = apostgres::SQLConnect();
    if (!fresh) return;
    db = *fresh;
  }

  // A table created just above already has the column, so this concerns only tables from before.
  // If the change fails, the pass still goes on.
  if (ColumnMissing(db, kAudit.name, "hostid")) {
    if (auto r = apostgres::SQLExecSingle(db, std::string(kAddHostId)); !r) {
      rplog::Error("{} {} failed with error {}", futils::GetCalleRuntime(), kAddHostId,
                   r.error().text());
    }
  }

  const std::string events(kEvents.name);
  // CreateIndex puts the table's name in front, so this one becomes modsecurity_events_icreated.
  // Short names such as "iid" therefore do not clash between tables, unlike the names in kIndexes.
  apostgres::CreateIndex(db, events, "icreated", {"created"});
  apostgres::CreateIndex(db, events, "igroup1", {"fileid", "ruleid", "explainid"});
  apostgres::CreateIndex(db, events, "igroup2", {"severity", "versionid"});
  apostgres::CreateIndex(db, events, "igroup3", {"hostid", "uriid"});
  apostgres::CreateIndex(db, events, "iwww", {"www"});

  // modsecurity_messages has to exist before the seed row is inserted further down.
  if (!Create(db, kMessages) || !Create(db, kPatterns)) return;

  CreateQuiet(db, kVers);
  CreateQuiet(db, kHosts);
  // Requested even when CreateQuiet could not make the table, since that result is not passed on.
  apostgres::CreateIndex(db, std::string(kHosts.name), "ihost", {"ipaddr", "hostname", "threats"});
  CreateQuiet(db, kUris);
  CreateQuiet(db, kExplains);
  apostgres::CreateIndex(db, std::string(kExplains.name), "iid", {"zmd5"});

  // A failure here also leaves out the seed row, the repairs of older tables and the whole index
  // list.
  if (!Create(db, kTitles)) return;

  (void)apostgres::SQLExecSingle(
      db,
      "INSERT INTO modsecurity_messages (id, zmd5, explain) VALUES (0,'none','none') ON "
      "CONFLICT DO NOTHING");

  // Stops at the first failure, so later tables of this group are not tried.
  for (const TableDef* t : {&kExplainsAgain, &kReports, &kTags, &kLinkedTags}) {
    if (!Create(db, *t)) return;
  }

  // Dropping loses no rows that would have been kept, because this table is emptied on every pass
  // anyway.
  if (ColumnMissing(db, kLinkedTags.name, "zmd5")) {
    (void)apostgres::SQLExecSingle(db, "DROP TABLE modsecurity_linked_tags");
    (void)apostgres::SQLExecSingle(db, CreateStatement(kLinkedTags));
  }

  // The existence test comes first so that a database without the table does not raise a
  // notification about removing it.
  if (apostgres::TableExists(kUseragents.name) && ColumnMissing(db, kUseragents.name, "zmd5")) {
    // The drop below discards the stored agents, so it is announced by a notification and not only
    // carried out.
    notifs::SquidAdminMysql(notifs::kFailure,
                            "Remove Table useragent from PostGgreSQL ( missing zmd5 field)", "",
                            futils::GetCalleRuntime(), __LINE__);
    (void)apostgres::SQLExecSingle(db, "DROP TABLE useragents");
  }

  (void)apostgres::SQLExecSingle(db, "TRUNCATE TABLE modsecurity_linked_tags");

  // Has to follow the drop: run earlier, IF NOT EXISTS would find the old table and keep it
  // without zmd5.
  if (!Create(db, kUseragents)) return;

  // Each result is ignored, so one index that fails does not hold back the rest. Where a name
  // repeats, the first statement wins: idx_zdate ends up on hotstinfos_realtime.
  for (std::string_view sql : kIndexes) (void)apostgres::SQLExecSingle(db, std::string(sql));
}

}  // namespace

void Run() {
  // Tested before the lock, so a call with closed gates returns at once instead of waiting behind
  // a running pass. The gates are not tested again after the wait.
  if (!GatesOpen()) return;
  // Held until RunLocked returns, whichever of its early exits it takes.
  std::lock_guard lock(RunLock());
  RunLocked();
}

}  // namespace PrepareDatabase
