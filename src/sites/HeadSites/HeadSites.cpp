/*
 * Turns rows of nginx_services into JSON records and keeps them twice: as texts in a process-wide
 * member file and as the snapshot on disk. Writers scan rows through one shared reader, then
 * replace all records or a single one under the snapshot's mutex. Readers decode one record from
 * memory while the memory still matches the file, and otherwise parse the whole file. Get adds a
 * rebuild between two lookups, for callers that may ask before a refresh has run.
 */
#include "sites/HeadSites/HeadSites.h"

#include <fmt/core.h>

#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/memberfile.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/handle.h"
#include "storage/dbpool/rows.h"

namespace HeadSites {

namespace {

using NginxStructs::NginxSingleMainConf;

// The snapshot keeps no SLA state: those columns are the one-site reader's.
const std::string& AllSitesQuery() {
  static const std::string query = NginxStructs::ServiceSelect(false);
  return query;
}

const std::string& OneSiteQuery() {
  static const std::string query = NginxStructs::ServiceSelect(false) + " WHERE ID=?";
  return query;
}

struct Snapshot {
  std::mutex mu;  // guards file and every write of the snapshot
  futils::MemberFile file{futils::MemberFile::Form::kObject};
};

Snapshot& Snap() {
  static auto* s = new Snapshot;  // never destroyed: builds may run while the process ends
  return *s;
}

std::string SnapshotPath() { return futils::Root(kSnapshotFile); }

// Names the column as well as its index, so a log line points at the bad field without counting
// through the select list.
futils::Error ScanError(int column, const dbpool::Statement& st, const std::string& why) {
  return futils::Fail(fmt::format("Scan error on column index {}, name \"{}\": {}", column,
                                  st.ColumnName(column), why));
}

futils::Result<std::int64_t> Int(const dbpool::Statement& st, int column) {
  auto v = st.StrictInt64(column);
  if (!v) return ScanError(column, st, v.error().text());
  return *v;
}

// NULL is a legal empty text just for columns that say so; elsewhere it fails the row instead of
// passing as an empty value.
futils::Result<std::string> Text(const dbpool::Statement& st, int column, bool null_is_empty) {
  if (st.IsNull(column)) {
    if (null_is_empty) return std::string();
    return ScanError(column, st, "converting NULL to string is unsupported");
  }
  return st.Text(column);
}

std::string RecordText(const NginxSingleMainConf& site) {
  futils::JsonWriter w;
  NginxStructs::WriteJson(w, site);
  return w.Take();
}

// One row into a fresh record; the first unreadable column fails it, the
// numbers read before the texts.
futils::Result<NginxSingleMainConf> ScanRow(const dbpool::Statement& st) {
  NginxSingleMainConf r;
  const auto& columns = NginxStructs::ServiceColumns(false);
  for (const bool texts : {false, true}) {
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      const NginxStructs::ServiceColumn& col = columns[c];
      // The outer loop makes two passes, integers first and texts second. A row with a bad type
      // and a NULL in a text column that forbids it therefore reports the type, whichever comes
      // first in the select.
      if ((col.text != nullptr) != texts) continue;
      if (texts) {
        auto v = Text(st, c, col.null_is_empty);
        if (!v) return v.error();
        r.*col.text = std::move(*v);
      } else {
        auto v = Int(st, c);
        if (!v) return v.error();
        r.*col.integer = *v;
      }
    }
  }
  return r;
}

// Reads the records of a query with their defaults and hands them to
// `take`. A failure is logged and answered as "<tag> <error>".
futils::Result<> ReadRecords(const NginxStructs::DbHandle& db, futils::Result<dbpool::Statement> st,
                             const std::string& tag,
                             const std::function<void(const NginxSingleMainConf&)>& take) {
  auto failed = [&](const futils::Error& e) { rplog::Error("{}: {}", tag, e.text()); };
  if (!st) {
    failed(st.error());
    return futils::Fail(fmt::format("{} {}", tag, st.error().text()));
  }
  // The global white list is the same for every row.
  std::optional<NginxStructs::ModSecurityWhite> white;
  auto read = dbpool::ForEachRow(
      *st, tag + ":",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto site = ScanRow(row);
        if (!site) return site.error();
        // Zero stands for not set and becomes the decimal 775; another value such as 750 is kept.
        if (site->WebDirectoryChmod == 0) site->WebDirectoryChmod = 775;
        // Fetched at the first row that scans, so a query without rows never asks for it.
        if (!white) white = sitehooks::GlobalWhiteListString(db);
        site->ModSecWhiteGlobal = *white;
        take(*site);
        return {};
      },
      dbpool::QueryErrors::kEveryStep, failed);
  if (!read) return futils::Fail(fmt::format("{} {}", tag, read.error().text()));
  return {};
}

}  // namespace

futils::Result<> Set(const NginxStructs::DbHandle& db) {
  const std::string tag = futils::GetCalleRuntime();
  if (!db) return futils::Fail(fmt::format("{} no database handle", tag));
  // Byte order of the decimal ids, as the members of the file.
  std::map<std::string, std::string> sites;
  // Records gather in a local map, so a failure at any row leaves both memory and file untouched.
  // Text keys put "10" before "2".
  auto read = ReadRecords(
      db, dbpool::Query(*db, AllSitesQuery()), tag,
      [&](const NginxSingleMainConf& site) { sites[std::to_string(site.ID)] = RecordText(site); });
  if (!read) return read;
  const std::string path = SnapshotPath();
  futils::CreateDir(path.substr(0, path.rfind('/')));
  Snapshot& snap = Snap();
  std::lock_guard lock(snap.mu);
  (void)snap.file.Fill(
      path, {std::make_move_iterator(sites.begin()), std::make_move_iterator(sites.end())});
  return {};
}

futils::Result<> SetSite(const NginxStructs::DbHandle& db, std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  if (!db) return futils::Fail(fmt::format("{} no database handle", tag));
  const std::string path = SnapshotPath();
  {
    Snapshot& snap = Snap();
    // Held from the check to the save: another writer in between could make the records in memory
    // differ from the file they are saved to.
    std::unique_lock lock(snap.mu);
    if (snap.file.Current(path)) {
      bool found = false;
      auto read = ReadRecords(db, dbpool::CachedQuery(*db, OneSiteQuery(), id), tag,
                              [&](const NginxSingleMainConf& site) {
                                found = true;
                                snap.file.Set(std::to_string(site.ID), RecordText(site));
                              });
      if (!read) return read;
      // The query ran without error and gave no row, so the site is gone; for an id that was never
      // stored the file's content stays the same.
      if (!found) snap.file.Erase(std::to_string(id));
      (void)snap.file.Save(path);
      return {};
    }
  }
  // The inner scope has released the mutex by now. Set locks it again, and locking a std::mutex
  // twice in one thread is undefined behaviour.
  return Set(db);
}

std::optional<NginxSingleMainConf> Find(std::int64_t id) {
  {
    Snapshot& snap = Snap();
    std::lock_guard lock(snap.mu);
    if (snap.file.Current(SnapshotPath())) {
      const std::string* text = snap.file.Get(std::to_string(id));
      if (text == nullptr) return std::nullopt;
      // Decoded under the lock because text points into the shared records, which a writer could
      // change.
      NginxSingleMainConf site;
      (void)NginxStructs::Unmarshal(*text, site);
      return site;
    }
  }
  auto sites = ReadSnapshot();
  auto it = sites.find(id);
  if (it == sites.end()) return std::nullopt;
  return std::move(it->second);
}

std::map<std::int64_t, NginxSingleMainConf> ReadSnapshot() {
  std::map<std::int64_t, NginxSingleMainConf> out;
  const std::string text = futils::FileGetContents(futils::Root(kSnapshotFile));
  const auto doc = futils::DecodeOrderedJson(text);
  // Text that does not decode, or is not an object, reads as no sites.
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->items()) {
    NginxSingleMainConf site;
    const bool ok = static_cast<bool>(NginxStructs::Unmarshal(value.dump(), site));
    out[futils::StrToInt(key)] = std::move(site);
    // The record that failed is stored first with the fields it got, then reading stops and the
    // later sites are absent.
    if (!ok) break;
  }
  return out;
}

futils::Result<NginxSingleMainConf> Get(std::int64_t id) {
  if (futils::FileExists(futils::Root(kSnapshotFile))) {
    if (auto site = Find(id)) return std::move(*site);
  }
  // No snapshot yet, or a site added to nginx.db since it was written.
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{}: {}", futils::GetCalleRuntime(), db.error().text());
    return db.error();
  }
  (void)Set(*db);
  // Looked up again even if the rebuild failed, since an older snapshot may still be there; an
  // unknown site ends as a default record with no error.
  if (auto site = Find(id)) return std::move(*site);
  return NginxSingleMainConf();
}

}  // namespace HeadSites
