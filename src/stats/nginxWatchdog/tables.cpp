/*
 * Creates the PostgreSQL tables for SLA results, latency samples and botnet counters, and writes,
 * deletes and averages rows in the first two. PatchTables holds a database lock on one connection
 * while its creating statements run on others from the same pool, so each of them takes effect by
 * itself. The stamping functions share one template that connects, runs a single statement and
 * logs a failure without reporting it to the caller. GetLatencyScore averages what StampLatency
 * has stored during the last 24 hours.
 */
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/futils/caller.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/apostgres/apostgres.h"
#include "storage/notifs/notifs.h"
#include "storage/pgpool/handle.h"

namespace nginxWatchdog {

namespace {

// The result column is a smallint although StampDB takes a 64-bit value; the server refuses a
// number outside -32768 to 32767.
constexpr const char* kCreateSla =
    "CREATE TABLE IF NOT EXISTS nginx_sla (id SERIAL PRIMARY KEY, zdate timestamp DEFAULT "
    "current_timestamp, testype INTEGER, serviceid INT, content TEXT, result smallint)";
constexpr const char* kCreateLatency =
    "CREATE TABLE IF NOT EXISTS nginx_latency (id SERIAL PRIMARY KEY, zdate timestamp DEFAULT "
    "current_timestamp, serviceid INT, latency BIGINT)";
constexpr const char* kCreateBotnets =
    "CREATE TABLE IF NOT EXISTS botnets (id SERIAL PRIMARY KEY, zdate timestamp DEFAULT "
    "current_timestamp, srcip BIGINT, serviceid int, counter BIGINT, category VARCHAR(60), "
    "ua VARCHAR(250), hostname VARCHAR(250), trusted smallint NOT NULL DEFAULT 0)";
// PatchTables deletes this entry of the temporary cache after it has dealt with a table that was
// not in the list.
constexpr const char* kTablesKey = "PostgresTables";
// Processes meet on the same lock only if they hash the same text. Changing it would let a process
// with the old name and one with the new name patch side by side.
constexpr std::string_view kLockName = "nginxWatchdog.PatchTables";

// The pooler's socket is missing, or the server has no connection left: the
// pooled path is switched off and the pass ends before any index.
bool PoolerFailure(const std::string& tag, const std::string& error) {
  // Both cases are recognised by the wording of the error. A message worded differently falls
  // through to the plain log line and returns false, which lets the pass go on.
  if (error.find(".6432: connect: no such file or directory") != std::string::npos) {
    rplog::Error("{} Issue on PgBouncer, disable it", error);
  } else if (error.find("no more connections allowed") != std::string::npos) {
    rplog::Error("{} Issue on Connections (increase it)", error);
  } else {
    rplog::Error("{} Error {}", tag, error);
    return false;
  }
  sockets::SET_INFO_INT("PgBouncerEnabled", 0);
  return true;
}

// Runs one stamping statement; a failure is only a line under "nginx-sla".
template <typename... A>
void Stamp(const std::string& tag, const std::string& sql, const A&... args) {
  auto db = apostgres::SQLConnect();
  if (!db) {
    SlaSyslog(fmt::format("[{}]: Error {}", tag, db.error().text()));
    return;
  }
  // The arguments are bound to $1, $2 and so on in the order given, so each caller has to list
  // them as its SQL text numbers them.
  if (auto r = (*db)->Exec(sql, args...); !r) {
    SlaSyslog(fmt::format("[{}]: Error {}", tag, r.error().text()));
  }
}

// Patches that meet on a fresh database (the start-up pass, the start's own
// patch and the SLA cycle begin together) would create the same table or
// index at once, and PostgreSQL fails all but one on its catalog ("duplicate
// key value violates unique constraint pg_type_typname_nsp_index"). They
// take turns on an advisory lock of the database: one transaction holds it
// for the whole patch, so it also ends with a connection that breaks, and
// the other daemon processes wait for it too.
futils::Result<pgpool::Conn> TakePatchLock(const apostgres::HandlePtr& pool) {
  auto conn = pool->Acquire();
  if (!conn) return conn.error();
  // The lock below belongs to a transaction. Without BEGIN it would be released as soon as its own
  // SELECT ended.
  if (auto begin = conn->Exec("BEGIN"); !begin) return begin.error();
  // This call waits until the lock is free, so a patch can stand still here while another process
  // finishes its own. hashtext turns the name into the integer key that the lock function takes.
  if (auto locked =
          conn->Query("SELECT pg_advisory_xact_lock(hashtext($1))", std::string(kLockName));
      !locked) {
    return locked.error();
  }
  // The caller takes over the connection and has to keep it for as long as the lock is needed.
  return std::move(*conn);
}

}  // namespace

void SlaSyslog(std::string_view text) { notifs::TosyslogGen(text, kSyslogTag); }

void PatchTables() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return;
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return;
  }
  apostgres::HandlePtr pool = *db;
  // Kept in a local variable up to the COMMIT. The statements below go through the pool and need a
  // further connection, since this one is taken.
  auto lock = TakePatchLock(pool);
  if (!lock) {
    PoolerFailure(tag, lock.error().text());
    return;
  }
  // Asked for only once the lock is held; an earlier answer could miss tables that another patch
  // was just creating.
  const apostgres::TableSet tables = apostgres::ListTablesMem(pool);

  if (!tables.contains("nginx_sla")) {
    auto r = apostgres::SQLExecSingle(pool, kCreateSla);
    // Only the two pooler and connection errors end the pass here. After any other error the
    // remaining tables and indexes are still tried.
    if (!r && PoolerFailure(tag, r.error().text())) return;
    sockets::DeleteTemp(kTablesKey);
  }
  // Only the pool handle is renewed; the lock stays on the connection that was taken before.
  if (apostgres::IsDBClosed(pool)) {
    auto again = apostgres::SQLConnect();
    if (!again) {
      rplog::Error("{} Error {}", tag, again.error().text());
      return;
    }
    pool = *again;
  }
  // Outside the test for a missing table, so an existing table that lacks one of these indexes
  // gains it too.
  apostgres::CreateIndex(pool, "nginx_sla", "idxzdate", {"zdate"});
  apostgres::CreateIndex(pool, "nginx_sla", "idxtest", {"serviceid", "result", "testype"});
  apostgres::CreateIndex(pool, "nginx_sla", "idxserviceid", {"serviceid"});

  if (!tables.contains("botnets")) {
    if (auto r = apostgres::SQLExecSingle(pool, kCreateBotnets); !r) {
      rplog::Error("{} Error {}", tag, r.error().text());
    }
    // Unlike those of the other two tables, these indexes are requested only when botnets was
    // missing from the list.
    apostgres::CreateIndex(pool, "botnets", "idxzdate", {"zdate"});
    apostgres::CreateIndex(pool, "botnets", "idxserviceid", {"serviceid"});
    apostgres::CreateIndex(pool, "botnets", "idxsrcip", {"srcip"});
    apostgres::CreateIndex(pool, "botnets", "idxzdatecat", {"zdate", "category", "trusted"});
    apostgres::CreateIndex(pool, "botnets", "idxzdateipstr", {"zdate", "srcip"});
    apostgres::CreateIndex(pool, "botnets", "idxua", {"ua", "srcip"});
  }
  // Runs for existing tables as well, to cover a botnets table that was made without hostname.
  apostgres::CreateFieldVarChar(pool, "botnets", "hostname", 255);

  if (!tables.contains("nginx_latency")) {
    (void)apostgres::SQLExecSingle(pool, kCreateLatency);
    sockets::DeleteTemp(kTablesKey);
  }
  apostgres::CreateIndex(pool, "nginx_latency", "idxzdate", {"zdate"});
  apostgres::CreateIndex(pool, "nginx_latency", "idxservice", {"serviceid"});
  // Ends the transaction and with it the lock. It has to stay behind the last index, or a waiting
  // process could start on the same objects too early.
  if (auto done = lock->Exec("COMMIT"); !done) {
    rplog::Error("{} Error {}", tag, done.error().text());
  }
}

void StampDB(std::int64_t testype, std::int64_t serviceid, std::string_view content,
             std::int64_t result) {
  // zdate is passed explicitly, so the column's default of current_timestamp is not used for these
  // rows.
  Stamp(futils::GetCalleRuntime(),
        "INSERT INTO nginx_sla (zdate,testype,serviceid,content,result) VALUES ($1,$2,$3,$4,$5)",
        futils::DateToPostGreSQLMinute(), testype, serviceid, content, result);
}

void StampRemove(std::int64_t serviceid) {
  // Removes the site's results of every test type; StampRemoveType limits the deletion to one.
  Stamp(futils::GetCalleRuntime(), "DELETE FROM nginx_sla WHERE serviceid=$1", serviceid);
}

void StampRemoveType(std::int64_t testype, std::int64_t serviceid) {
  Stamp(futils::GetCalleRuntime(), "DELETE FROM nginx_sla WHERE testype=$1 AND serviceid=$2",
        testype, serviceid);
}

void StampLatency(std::int64_t latency_ms, const Site& site) {
  // The bound values run site first and latency second, the reverse of the parameter list. Both
  // are integers, so a swap would store wrong rows without an error.
  Stamp(futils::GetCalleRuntime(),
        "INSERT INTO nginx_latency (zdate,serviceid,latency) VALUES ($1,$2,$3)",
        futils::DateToPostGreSQLMinute(), site.ID, latency_ms);
}

// Works on a copy, so the caller has to use the returned site. On each failure path LatencyScore
// comes back as it was passed in.
Site GetLatencyScore(Site site) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) {
    SlaSyslog(fmt::format("[{}]: Error {}", tag, db.error().text()));
    return site;
  }
  auto rows = (*db)->Query(
      "SELECT AVG(latency) as avg  FROM nginx_latency where serviceid=$1 AND zDate > NOW() - "
      "INTERVAL '24 hours'",
      site.ID);
  if (!rows) {
    SlaSyslog(fmt::format("[{}]: Error {}", tag, rows.error().text()));
    return site;
  }
  // An average over no rows is still one row, holding NULL. That is the normal case of a site
  // without samples, and reading it as a number would go wrong.
  if (rows->empty() || rows->IsNull(0, 0)) {
    SlaSyslog(fmt::format("[{}]: Error no latency sample in 24 hours for site {}", tag, site.ID));
    return site;
  }
  const std::string text = rows->Text(0, 0);
  double average = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), average);
  // Parsing must use up the whole text: "12.5" is accepted, while "12.5x" stops at the x and is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size()) {
    SlaSyslog(fmt::format("[{}]: Error latency average not a number: {}", tag, text));
    return site;
  }
  site.LatencyScore = average;
  return site;
}

}  // namespace nginxWatchdog
