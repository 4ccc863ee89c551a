/*
 * Answers which sites have EnableCrowdSec set to 1, from a JSON snapshot where possible and from
 * nginx.db otherwise. Sites parses the snapshot, or hands over to Dump when forced or when the
 * file is missing; Dump queries the database, writes the snapshot and returns the same map.
 * Failures are logged and yield an empty or partial map, and the snapshot is written only after a
 * read without errors.
 */
#include "features/CrowdSec/CrowdSec.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace CrowdSec {

std::map<std::int64_t, bool> Sites(bool force) {
  const std::string path = futils::Root(kSitesFile);
  if (force || !futils::FileExists(path)) return Dump();
  std::map<std::int64_t, bool> sites;
  const std::string text(futils::Trim(futils::FileGetContents(path)));
  auto doc = futils::DecodeJson(text);
  // Broken JSON does not trigger a rebuild: the caller gets an empty map until a forced call or
  // the removal of the file leads to Dump.
  if (!doc || !doc->is_object()) return sites;
  for (const auto& [key, value] : doc->items()) {
    auto id = futils::StrToInt64(key);
    // An id counts only with a JSON true; {"8":false} or {"8":1} adds nothing.
    if (value.is_boolean() && value.get<bool>()) sites[id] = true;
  }
  return sites;
}

std::map<std::int64_t, bool> Dump() {
  std::map<std::int64_t, bool> sites;
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    // Nothing has been written yet, so an earlier snapshot stays and keeps answering unforced
    // calls.
    return sites;
  }
  constexpr const char* kQuery =
      "SELECT serviceid FROM service_parameters WHERE zkey=? AND zvalue=?";
  // Logs the error and returns an empty map, so that a failing branch can return its result
  // directly; the row callback below uses it for the log alone.
  auto failed = [&](const futils::Error& e) {
    rplog::Error("{}: {} Error {}", futils::GetCalleRuntime(), kQuery, e.text());
    return std::map<std::int64_t, bool>();
  };
  auto st = dbpool::Query(**db, kQuery, "EnableCrowdSec", 1);
  if (!st) return failed(st.error());
  bool query_failed = false;
  auto read = dbpool::ForEachRow(
      *st, futils::GetCalleRuntime(),
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto id = row.StrictInt64(0);
        if (!id) return id.error();
        // Keyed by site id, so repeated parameter rows for one site collapse into one entry.
        sites[*id] = true;
        return {};
      },
      dbpool::QueryErrors::kEveryStep,
      [&](const futils::Error& e) {
        query_failed = true;
        failed(e);
      });
  // A query error discards the rows already read, whereas an unreadable row, caught by the next
  // check, returns those gathered before it. Neither reaches the write, so a partial set never
  // becomes the snapshot.
  if (query_failed) return {};
  if (!read) return sites;
  // Starts as an object because a default json value would dump as null; with no sites the file
  // holds {}.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, on] : sites) doc[std::to_string(id)] = on;
  // A failed write leaves the file missing: the next call rebuilds it.
  (void)futils::FilePutContents(futils::Root(kSitesFile), doc.dump());
  return sites;
}

void RegisterHooks() {
  sitehooks::CrowdSecSites.Set([](bool force) { (void)Sites(force); });
}

}  // namespace CrowdSec
