/*
 * Keeps the PostgreSQL side of the fingerprint store: it creates the two tables, marks a
 * fingerprint as validated and fills in the country of stored events. PatchTable defines the
 * columns and unique keys that the inserts of FingerPrintClean depend on, and the empty default
 * country by which getIpWIthoutCountries later finds its work. The database functions open their
 * own connection and log a failure instead of returning it, so callers cannot tell that a step
 * failed.
 */
#include <fmt/format.h>

#include <chrono>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "threats/aCaptcha/aCaptcha.h"
#include "threats/aFingerprint/aFingerprint.h"
#include "threats/ipscan/ipscan.h"

namespace aFingerprint {

// Moves status from its default 0 to 1. A fingerprint with no row yet, for example one still
// waiting in the store's buckets, matches nothing, and that is not an error. A later insert of a
// known fingerprint leaves the status alone, because it does nothing on conflict.
void ValidateFingerPrint(std::string_view fingerprint) {
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) return;
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  if (auto r = (*db)->Exec("UPDATE fingerprints SET status=1 WHERE fingerprint=$1", fingerprint);
      !r) {
    rplog::Error("{} [{}] {}", tag, fingerprint, r.error().text());
  }
}

bool VerifyCaptcha(std::string_view captcha_id, std::string_view code) {
  return aCaptcha::VerifyCaptcha(captcha_id, code);
}

// Tables come first, then columns, then indexes, since each step needs the one before. A failed
// CREATE TABLE is logged and the rest is still tried.
void PatchTable() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) {
    rplog::Debug("{} DisablePostGres enabled", tag);
    return;
  }
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  const pgpool::HandlePtr& h = *db;
  // Skips the statement when the table is already listed. The PostgresTables entry is dropped
  // after an attempt, whether it worked or not.
  const auto create = [&](const std::string& table, const std::string& statement) {
    if (apostgres::ListTablesMem(h).contains(table)) return;
    if (auto r = h->Exec(statement); !r) rplog::Error("{} {}", tag, r.error().text());
    sockets::DeleteTemp("PostgresTables");
  };
  // The primary key is what the ON CONFLICT DO NOTHING of the flush acts on. Its widths 50 and 512
  // are also the lengths FingerPrintClean passes to PgText, so change them together.
  create("fingerprints",
         "CREATE TABLE IF NOT EXISTS fingerprints (fingerprint VARCHAR(50) PRIMARY KEY, "
         "useragent VARCHAR(512) NOT NULL, status smallint NOT NULL DEFAULT 0, "
         "jsondata TEXT NOT NULL DEFAULT '')");
  apostgres::CreateIndex(h, "fingerprints", "idx_status", {"status"});
  apostgres::CreateIndex(h, "fingerprints", "idx_useragent", {"useragent"});
  // UNIQUE on zmd5 lets a bucket be flushed again after a lost connection without doubling its
  // events.
  create("fingerprints_events",
         "CREATE TABLE IF NOT EXISTS fingerprints_events (id SERIAL PRIMARY KEY, "
         "zmd5 VARCHAR(90) UNIQUE, fingerprint VARCHAR(50), "
         "ipaddr inet NOT NULL DEFAULT '0.0.0.0', siteid BIGINT NOT NULL DEFAULT 0, "
         "webtype VARCHAR(40) NOT NULL DEFAULT '', country VARCHAR(90) NOT NULL DEFAULT '', "
         "unixtime BIGINT NOT NULL DEFAULT EXTRACT(EPOCH FROM NOW()), "
         "userid VARCHAR(90) NOT NULL DEFAULT '')");
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so these columns are handled one
  // by one as well.
  apostgres::CreateFieldVarCharUnique(h, "fingerprints_events", "zmd5", 90);
  apostgres::CreateFieldBigInt(h, "fingerprints_events", "siteid");
  apostgres::CreateFieldVarChar(h, "fingerprints_events", "webtype", 40);
  rplog::Debug("{} fingerprints_events -> country", tag);
  apostgres::CreateFieldVarChar(h, "fingerprints_events", "country", 90);
  apostgres::CreateFieldUnixTime(h, "fingerprints_events", "unixtime");
  const std::pair<const char*, std::vector<std::string>> indexes[] = {
      {"idx_siteid", {"siteid"}},     {"idx_ipaddr", {"ipaddr"}},
      {"idx_countries", {"country"}}, {"idx_countriesips", {"country", "ipaddr"}},
      {"idx_webtype", {"webtype"}},   {"idx_unixtime", {"unixtime"}},
      {"idx_userid", {"userid"}},     {"idx_md5", {"zmd5"}},
  };
  for (const auto& [suffix, columns] : indexes) {
    apostgres::CreateIndex(h, "fingerprints_events", suffix, columns);
  }
}

// Looks up one batch of at most 200 addresses, those with the most events first. Grouping by
// address means one lookup serves all its events.
void getIpWIthoutCountries() {
  const std::string tag = futils::GetCalleRuntime();
  const auto start = std::chrono::steady_clock::now();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  const std::string query =
      "SELECT ipaddr,count(ipaddr) as tcount FROM fingerprints_events WHERE LENGTH(country)=0 "
      "GROUP BY ipaddr ORDER BY tcount DESC LIMIT 200";
  auto rows = (*db)->Query(query);
  if (!rows) {
    rplog::Error("{}:{} {}", tag, query, rows.error().text());
    return;
  }
  int updated = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (rows->IsNull(i, 0)) {
      rplog::Error("{}: Error while scanning row {}", tag, i);
      continue;
    }
    const std::string address = rows->Text(i, 0);
    const std::int64_t count = rows->Int64(i, 1);
    rplog::Debug("{} {} {} times", tag, address, count);
    const ipscan::IPLocationInfo info = ipscan::GetIPInfo(*db, address);
    // After an error or an empty country the rows keep their empty country, so a later run can
    // select the address again.
    if (info.Error) continue;
    if (info.Country.empty()) {
      rplog::Debug("{} {} {} times --> NO COUNTRY", tag, address, count);
      continue;
    }
    rplog::Debug("{} {} {} times --> {}", tag, address, count, info.Country);
    // The condition is the address alone, so its events that already had a country are set to the
    // new one too.
    if (auto r = (*db)->Exec("UPDATE fingerprints_events SET country=$1 WHERE ipaddr=$2",
                             info.Country, address);
        !r) {
      rplog::Error("{} {} [{}] {}", tag, address, info.Country, r.error().text());
    } else {
      // Counts addresses, not rows: one address with three events adds 1.
      ++updated;
    }
  }
  if (updated > 0) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rplog::Info("{} updated {} geolocalization address in {} seconds", tag, updated, secs);
  }
}

void BuildCountries() { getIpWIthoutCountries(); }

}  // namespace aFingerprint
