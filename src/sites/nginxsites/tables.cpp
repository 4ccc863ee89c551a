/*
 * Keeps the site database usable: checks it, backs it up or repairs it, then adds missing tables
 * and columns. FixTables runs BackupDatabase before its own statements. A healthy database
 * refreshes the backup; a damaged one is restored from it, and if there is no backup, or the
 * restored content is damaged too, repair goes on with REINDEX and VACUUM and finally with a copy
 * made table by table. Handles are pooled by path, so the pools are closed around each replacement
 * of a file. Failures are logged or ignored, not returned to the caller of FixTables or
 * BackupDatabase.
 */
#include "sites/nginxsites/tables.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"

namespace nginxsites {

namespace {

// Tables whose creation failure is logged (steps 4 to 8 of the pass).
constexpr const char* kNginxServices =
    "CREATE TABLE IF NOT EXISTS nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "type INTEGER, servicename text, ports text, hosts text, goodconf text, badconf text, "
    "badconf_error text, goodconftime INTEGER, zorder INTEGER, UseSSL INTEGER, "
    "WebContent TEXT NULL, WebContentSize INTEGER DEFAULT 0, WebDirectory TEXT NULL, "
    "enabled INTEGER)";
// IF NOT EXISTS leaves an existing table as it is, so a column added to this text reaches new
// databases only. An older one gets it from the column calls in FixTables, as with wafwhite and
// replace; a new column needs both places.
constexpr const char* kNgxDirectories =
    "CREATE TABLE IF NOT EXISTS ngx_directories (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "directory TEXT, serviceid INTEGER, deny INTEGER, enabled INTEGER, replace TEXT, "
    "wafwhite INTEGER NOT NULL DEFAULT 0, options text)";
// With these defaults, a row inserted with just a site and a pattern is enabled and marked as a
// regular expression.
constexpr const char* kBypassCache =
    "CREATE TABLE IF NOT EXISTS bypass_cache (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, "
    "pattern TEXT NOT NULL, regex INTEGER NOT NULL DEFAULT 1)";
constexpr const char* kClientsBans =
    "CREATE TABLE IF NOT EXISTS nginx_clients_bans (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER, enabled INTEGER NOT NULL DEFAULT 1, ClientName text NOT NULL DEFAULT '')";
constexpr const char* kWhitelist =
    "CREATE TABLE IF NOT EXISTS modsecurity_whitelist (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "wfrule INTEGER, serviceid INTEGER, spath TEXT, enabled INTEGER NOT NULL DEFAULT 1, "
    "description TEXT NOT NULL DEFAULT '')";
// Not a unique index: the same rule, site and path may occur more than once.
constexpr const char* kWhitelistIndex =
    "CREATE INDEX IF NOT EXISTS KeyService ON modsecurity_whitelist (wfrule, serviceid, spath)";
constexpr const char* kRules =
    "CREATE TABLE IF NOT EXISTS mod_security_rules (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "zorder INTEGER, enabled INTEGER, rulename TEXT, description TEXT, "
    "siteid INTEGER NOT NULL DEFAULT 0, action TEXT NOT NULL DEFAULT '', "
    "phase INTEGER NOT NULL DEFAULT 1)";
// The columns negative and fields default to empty text, so rows that leave them out hold no NULL
// there.
constexpr const char* kPatterns =
    "CREATE TABLE IF NOT EXISTS mod_security_patterns (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ruleid INTEGER, zorder INTEGER, enabled INTEGER, variables TEXT, operator TEXT, "
    "phase INTEGER, transformation TEXT, action TEXT, explain TEXT, "
    "scope TEXT NOT NULL DEFAULT 'QUERY_STRING', description TEXT, "
    "negative TEXT NOT NULL DEFAULT '', fields TEXT NOT NULL DEFAULT '')";

// Created without checking the outcome (step 9).
constexpr const char* kUnchecked[] = {
    "CREATE TABLE IF NOT EXISTS ngx_stream_access_module (ID INTEGER PRIMARY KEY "
    "AUTOINCREMENT, zorder INTEGER, serviceid INTEGER, allow INTEGER, item text)",
    "CREATE TABLE IF NOT EXISTS nginx_clients_certs (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "certid INTEGER, ClientName text, levelenc INTEGER NOT NULL DEFAULT 4096, user_key text, "
    "user_crt text, user_pfx text)",
    "CREATE TABLE IF NOT EXISTS webdav_access (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "zorder INTEGER, serviceid INTEGER, allow INTEGER, item text)",
    "CREATE TABLE IF NOT EXISTS backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER NOT NULL DEFAULT 0, ssl INTEGER NOT NULL DEFAULT 0, "
    "hostname text NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 80, "
    "backup INTEGER NOT NULL DEFAULT 0, down INTEGER NOT NULL DEFAULT 0, "
    "fail_timeout INTEGER NOT NULL DEFAULT 10, max_fails INTEGER NOT NULL DEFAULT 1, "
    "enabled INTEGER NOT NULL DEFAULT 1, zOrder INTEGER NOT NULL DEFAULT 1, "
    "options text NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS nginx_templates (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "tpname TEXT NOT NULL DEFAULT '', tpdate INTEGER NOT NULL DEFAULT 0, "
    "serviceid INTEGER NOT NULL DEFAULT 0, tpdata TEXT NOT NULL DEFAULT '', "
    "tpdesc TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER, zkey text, zvalue text)",
    "CREATE INDEX IF NOT EXISTS service_parameters_site_key ON service_parameters "
    "(serviceid, zkey)",
    "CREATE TABLE IF NOT EXISTS nginx_servers_certs (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "CertificateName TEXT, levelenc INTEGER NOT NULL DEFAULT 4096, ca_key TEXT, ca_crt TEXT)",
    "CREATE TABLE IF NOT EXISTS stream_ports (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER, interface text, port INTEGER, options text, zmd5 text UNIQUE)",
    "CREATE TABLE IF NOT EXISTS httrack_sites (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "enabled INTEGER NOT NULL DEFAULT 0, serviceid INTEGER NOT NULL DEFAULT 0, "
    "size INTEGER DEFAULT '0', minrate INTEGER NOT NULL DEFAULT '512', "
    "maxfilesize INTEGER NOT NULL DEFAULT '512', maxsitesize INTEGER NOT NULL DEFAULT '5000', "
    "maxworkingdir INTEGER NOT NULL DEFAULT '20', UserAgent TEXT NULL)",
    "CREATE TABLE IF NOT EXISTS directories_backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "directory_id INTEGER, serviceid INTEGER, hostname text, port INTEGER, root text, "
    "options text)",
    "CREATE TABLE IF NOT EXISTS enforce_cache (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "serviceid INTEGER NOT NULL DEFAULT 0, cacheid INTEGER NOT NULL DEFAULT 0, "
    "maxmins INTEGER NOT NULL DEFAULT 15, enabled INTEGER NOT NULL DEFAULT 1, "
    "pattern TEXT NOT NULL, regex INTEGER NOT NULL DEFAULT 1)",
    // The items of a path location; created here so that no build runs DDL.
    "CREATE TABLE IF NOT EXISTS ngx_subdir_items (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "zorder INTEGER, directoryid INTEGER, serviceid INTEGER, item text)",
};

// Resolved through futils::Root at each call, not stored once, so a root changed at run time is
// followed.
std::string DatabasePath() { return futils::Root(kNginxDatabase); }
std::string BackupPath() { return futils::Root(kNginxBackup); }

// Closes both pooled handles of the file at once: a handle left open on a
// file replaced under it would later fold its old WAL into the new one.
void DropHandles(const std::string& path) { (void)csqlite::ClosePathPools(path); }

// SQLite names these files by appending to the full database name: "x.db" has "x.db-wal" and
// "x.db-shm". The handles must be closed first, and a missing file is no error.
void RemoveSideFiles(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// Puts a copy of `source` in place of the backup copy `target`, which no
// client holds open: the pooled handles of the target are closed and its
// -wal/-shm removed first, so nothing of the old file is replayed into the
// new one. The copy itself goes through SQLite's backup API into a
// temporary file, fsync, rename.
futils::Result<> ReplaceDatabase(const std::string& source, const std::string& target) {
  DropHandles(target);
  RemoveSideFiles(target);
  futils::Result<> r = csqlite::BackupDatabaseFile(source, target);
  // Done after success and failure alike, so that the next connection to either path opens the
  // file that is there now.
  DropHandles(source);
  DropHandles(target);
  return r;
}

// Puts the content of `source` into the site database, which the web
// console and our own connections may hold open: through SQLite, into the
// file in place (see csqlite::RestoreDatabaseFile).
futils::Result<> RestoreDatabase(const std::string& source, const std::string& database) {
  // Unlike ReplaceDatabase, this leaves the -wal and -shm files alone, because another process may
  // have the database open and be using them.
  DropHandles(database);
  futils::Result<> r = csqlite::RestoreDatabaseFile(source, database);
  DropHandles(source);
  DropHandles(database);
  return r;
}

// SQLite answers these when the file itself is damaged; the handle then
// cannot even be opened, which is a reason to restore, not to give up.
bool IsDamage(const futils::Error& e) {
  // Matched by message text: "malformed" is part of SQLite's "database disk image is malformed".
  // Other errors, such as a locked database, do not count as damage and must not start a restore.
  const std::string& t = e.text();
  return t.find("file is not a database") != std::string::npos ||
         t.find("malformed") != std::string::npos;
}

// The backup: a fresh copy beside the backup file, kept only when its bytes
// differ from the backup's.
void RefreshBackup(const std::string& database, const std::string& backup, const std::string& tag) {
  // In the same directory as the backup, so the final rename stays within one file system and
  // swaps the file in one step.
  const std::string fresh = backup + ".new";
  if (auto r = csqlite::BackupDatabaseFile(database, fresh); !r) {
    std::remove(fresh.c_str());
    return;
  }
  // Both sides are files of the backup API. SQLite never holds the backup
  // copy open here (a restore reads it immutable, without locks), so
  // reading it for its checksum cannot drop a lock.
  if (futils::MD5File(fresh) == futils::MD5File(backup)) {
    // The existing backup keeps its file and time, and nothing is logged.
    std::remove(fresh.c_str());
    return;
  }
  // The order matters: handles closed, side files removed, then the rename. A -wal file of the old
  // backup would otherwise lie beside the new one under the matching name.
  DropHandles(backup);
  RemoveSideFiles(backup);
  if (::rename(fresh.c_str(), backup.c_str()) != 0) {
    std::remove(fresh.c_str());
    return;
  }
  rplog::Info("{} Backup the Database [OK]", tag);
}

}  // namespace

// Brings the schema up to date and can be run again on a current database. For each table a CREATE
// serves new databases and the column calls serve older ones. A failed statement does not stop the
// ones after it.
void FixTables() {
  const std::string tag = futils::GetCalleRuntime();
  // Comes before the connection below is opened, because a restore closes the pooled handles of
  // the database and rewrites its content.
  BackupDatabase();

  auto h = SqliteConns::NginxConnectRW();
  if (!h) {
    rplog::Error("{} Error {}", tag, h.error().text());
    return;
  }
  // The reference points into h, which has to stay in scope for the rest of the function.
  dbpool::Handle& db = **h;
  (void)db.Exec("PRAGMA journal_mode=WAL;");

  // For statements whose failure should show in the log; execution goes on either way.
  auto logged = [&](const char* sql) {
    if (auto r = db.Exec(sql); !r) rplog::Error("{} {}", tag, r.error().text());
  };
  using csqlite::FieldExistCreateINT;
  using csqlite::FieldExistCreateINTDef1;
  using csqlite::FieldExistCreateTEXT;

  // These tables have to exist before the column calls below can alter them.
  for (const char* sql : {kNgxDirectories, kNginxServices, kBypassCache, kClientsBans}) logged(sql);

  FieldExistCreateINTDef1(db, "nginx_services", "rebooted");
  FieldExistCreateINTDef1(db, "nginx_services", "monitored");
  // The site loader reads every one of these columns: a schema without one
  // of them fails every site load.
  for (const char* c : {"phpengine", "MaintenanceSite", "vitrification", "isDefault", "KevloSaved",
                        "slalatencyok"}) {
    FieldExistCreateINT(db, "nginx_services", c);
  }
  FieldExistCreateTEXT(db, "nginx_services", "latestlatency");

  logged(kWhitelist);
  // On a table just created these columns are already present; the calls are for one created
  // earlier without them.
  FieldExistCreateTEXT(db, "modsecurity_whitelist", "description");
  FieldExistCreateINTDef1(db, "modsecurity_whitelist", "enabled");
  (void)db.Exec(kWhitelistIndex);

  logged(kRules);
  FieldExistCreateINT(db, "mod_security_rules", "siteid");
  FieldExistCreateTEXT(db, "mod_security_rules", "description");
  FieldExistCreateTEXT(db, "mod_security_rules", "action");
  FieldExistCreateINTDef1(db, "mod_security_rules", "phase");

  logged(kPatterns);
  // Read by the WAF rule writer.
  FieldExistCreateTEXT(db, "mod_security_patterns", "negative");
  FieldExistCreateTEXT(db, "mod_security_patterns", "fields");

  // Has to run before the column calls on httrack_sites and backends, whose tables are created in
  // this list. Order counts within the list too: the index on service_parameters follows its
  // table.
  for (const char* sql : kUnchecked) (void)db.Exec(sql);

  for (const char* c : {"UserAgent", "HostHeader", "AddHeader", "exclude", "sourceurl"}) {
    FieldExistCreateTEXT(db, "httrack_sites", c);
  }
  // Written out because this column needs a default of 6. The check comes first since SQLite
  // refuses to add a column that exists, and a NOT NULL column can only be added with a default
  // that is not NULL.
  if (!csqlite::FieldExist(db, "httrack_sites", "schedule")) {
    (void)db.Exec("ALTER TABLE httrack_sites ADD schedule INTEGER NOT NULL DEFAULT 6");
  }

  for (const char* c : {"weight", "backup", "down", "fail_timeout", "max_fails"}) {
    FieldExistCreateINT(db, "backends", c);
  }
  FieldExistCreateTEXT(db, "ngx_directories", "replace");
  for (const char* c :
       {"wafwhite", "cachetime", "cacheargs", "bcacheimages", "bcachehtml", "bcachebinaries"}) {
    FieldExistCreateINT(db, "ngx_directories", c);
  }
  for (const char* c : {"backup", "down", "fail_timeout", "max_fails", "ssl", "proxyproto"}) {
    FieldExistCreateINT(db, "backends", c);
  }
  // These use the INTDef1 helper, in line with the DEFAULT 1 that both columns have in the CREATE
  // statement.
  FieldExistCreateINTDef1(db, "backends", "zOrder");
  FieldExistCreateINTDef1(db, "backends", "enabled");

  // A failed CREATE of nginx_services was only logged above, so the table may still be absent. In
  // that case the remaining column calls would have nothing to alter.
  bool has_services = false;
  for (const auto& t : csqlite::ListTables(db))
    has_services = has_services || t == "nginx_services";
  if (!has_services) return;
  for (const char* c :
       {"ports", "goodconf", "badconf", "badconf_error", "WebContent", "WebDirectory"}) {
    FieldExistCreateTEXT(db, "nginx_services", c);
  }
  // Some names were already handled above. For rebooted the order counts: the earlier INTDef1 call
  // comes first, so that variant creates a missing column.
  for (const char* c :
       {"zorder", "goodconftime", "UseSSL", "isDefault", "MaintenanceSite", "KevloSaved", "cacheid",
        "WebContentSize", "rebooted", "phpengine", "WebDirectoryChmod"}) {
    FieldExistCreateINT(db, "nginx_services", c);
  }
}

// Checks the database, then either refreshes the backup or starts a restore. A copy is taken only
// after the integrity check has passed, so damaged content does not replace a good backup.
void BackupDatabase() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string database = DatabasePath();
  const std::string backup = BackupPath();

  futils::Result<> health;
  if (auto ro = SqliteConns::NginxConnectRO(); !ro) {
    // Without signs of damage the failure says nothing about the content, so database and backup
    // are both left untouched.
    if (!IsDamage(ro.error())) {
      rplog::Error("{} Error {}", tag, ro.error().text());
      return;
    }
    // A file too damaged to open is treated like one that opened and failed the check: both go on
    // to the restore below.
    health = ro.error();
  } else {
    health = csqlite::CheckDatabaseIntegrity(**ro);
  }

  if (health) {
    RefreshBackup(database, backup, tag);
    return;
  }

  rplog::Error("{} INTEGRITY CHECK Error {}", tag, health.error().text());
  // The read handle of the check has gone out of scope by now, and this closes the pooled ones
  // before the content changes.
  DropHandles(database);
  // Without a backup there is nothing to restore, and control falls through to the repair at the
  // end.
  if (!futils::FileExists(backup)) {
    rplog::Error("{} No BAK file exists, attempting repair", tag);
  } else {
    rplog::Error("{} INTEGRITY CHECK Error, Restoring database from BAK", tag);
    // When the restore itself fails, the pass ends here and the repair is not tried.
    if (auto r = RestoreDatabase(backup, database); !r) {
      rplog::Error("{} CopyFile Error {}", tag, r.error().text());
      return;
    }
    // Connects again so that the check reads the restored content.
    auto ro = SqliteConns::NginxConnectRO();
    if (!ro) {
      rplog::Error("{} Error after restore {}", tag, ro.error().text());
      return;
    }
    // A true result means the check passed. Otherwise the backup held damaged content as well, and
    // the repair below works on what was restored.
    if (auto again = csqlite::CheckDatabaseIntegrity(**ro); again) {
      rplog::Info("{} Database restored from BAK successfully", tag);
      return;
    } else {
      rplog::Error("{} INTEGRITY CHECK Error AFTER RESTORE: {}, attempting REINDEX", tag,
                   again.error().text());
    }
  }
  internal::repairCorruptDatabase(database, backup);
}

namespace internal {

// Tries the mild repair first: REINDEX rebuilds the indexes from the table data, then VACUUM
// writes the whole file anew. If either fails, or the result does not pass the integrity check,
// the tables are copied one level deeper by recoverDatabaseTables.
void repairCorruptDatabase(const std::string& database, const std::string& backup) {
  const std::string tag = futils::GetCalleRuntime();
  DropHandles(database);
  {
    // The enclosing block ends the life of this handle before the pools are closed and the
    // table-level recovery starts.
    auto rw = SqliteConns::connectRW(database);
    if (!rw) {
      rplog::Error("{} repair: cannot connect RW: {}", tag, rw.error().text());
      return;
    }
    bool recover = false;
    // VACUUM runs only after a successful REINDEX; a failure of either sets recover and skips the
    // check below.
    if (auto r = (*rw)->Exec("REINDEX"); !r) {
      rplog::Warn("{} repair: REINDEX failed: {}, trying table-level recovery", tag,
                  r.error().text());
      recover = true;
    } else if (auto v = (*rw)->Exec("VACUUM"); !v) {
      rplog::Warn("{} repair: VACUUM failed: {}, trying table-level recovery", tag,
                  v.error().text());
      recover = true;
    }
    if (!recover) {
      // Both commands can succeed while damage remains, so the result is checked through a newly
      // opened read-only handle.
      DropHandles(database);
      auto ro = csqlite::GetPooledReadOnly(database);
      if (!ro) {
        rplog::Error("{} repair: post-repair connect failed: {}", tag, ro.error().text());
        return;
      }
      if (auto ok = csqlite::CheckDatabaseIntegrity(**ro); ok) {
        rplog::Info("{} repair: database repaired with REINDEX+VACUUM", tag);
        // The backup is replaced only now that the database has passed its check. Its handles and
        // side files go first, as in ReplaceDatabase.
        DropHandles(backup);
        RemoveSideFiles(backup);
        (void)csqlite::BackupDatabaseFile(database, backup);
        return;
      } else {
        rplog::Error(
            "{} repair: still corrupt after REINDEX+VACUUM: {}, trying table-level "
            "recovery",
            tag, ok.error().text());
      }
    }
  }
  DropHandles(database);
  recoverDatabaseTables(database);
}

// Builds a second database from the tables of the damaged one and copies it back once it has
// passed every check. Each return before RestoreDatabase comes before anything is written back to
// the database.
void recoverDatabaseTables(const std::string& database) {
  const std::string tag = futils::GetCalleRuntime();
  // A full path with a suffix, so "x.db" is rebuilt in "x.db.recovered" beside it.
  const std::string recovered = database + ".recovered";
  if (auto r = csqlite::BackupDatabaseSQL(database, recovered); !r) {
    rplog::Error("{} recover: table-level backup failed: {}", tag, r.error().text());
    return;
  }
  // Runs before the integrity check, so that the check judges the final state of the copy.
  if (auto r = csqlite::CheckAnRepairDB(recovered); !r) {
    rplog::Error("{} recover: VACUUM/REINDEX on recovered DB failed: {}", tag, r.error().text());
    return;
  }
  {
    // The block releases this handle before the pools are closed and the file is used as a source.
    auto h = csqlite::GetPooled(recovered);
    if (!h) {
      rplog::Error("{} recover: cannot open recovered DB: {}", tag, h.error().text());
      return;
    }
    if (auto r = csqlite::CheckDatabaseIntegrity(**h); !r) {
      rplog::Error("{} recover: recovered DB still corrupt: {}", tag, r.error().text());
      return;
    }
  }
  DropHandles(database);
  DropHandles(recovered);
  // Restored in place and not renamed over the database, since other processes may have it open.
  if (auto r = RestoreDatabase(recovered, database); !r) {
    rplog::Error("{} recover: failed to copy recovered DB: {}", tag, r.error().text());
    return;
  }
  (void)ReplaceDatabase(recovered, database + ".BAK");
  // The handles are closed before the files are unlinked, so no pooled connection keeps using a
  // deleted file. The loop covers the database file and the side files of both WAL and rollback
  // journal mode.
  DropHandles(recovered);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((recovered + suffix).c_str());
  }
  // The next user of the database then opens a new connection to the recovered content.
  DropHandles(database);
  rplog::Info("{} recover: database recovered via table-level copy", tag);
}

}  // namespace internal

}  // namespace nginxsites
