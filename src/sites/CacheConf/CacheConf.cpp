/*
 * Keeps the enabled backends of the sites in one map and mirrors it in BackendsList.json, together
 * with a table of host names and site ids in a second file. Rebuild reads the whole backends
 * table, while UpdateSite replaces the entry of one site. SetSiteBackends takes the short way only
 * when the list and the file can both be built upon, and falls back to Rebuild otherwise. The
 * public functions that touch the shared state take the lock, and the helpers behind them expect
 * it to be held.
 */
#include "sites/CacheConf/CacheConf.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/memberfile.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Configs/Configs.h"
#include "sites/sitehooks/upstreams.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace CacheConf {

namespace {

// BackendsList.json member by member, and what SetSiteBackends may build on:
// the list came whole from nginx.db, and WebHostToID.json was last seen so.
struct Saved {
  futils::MemberFile file{futils::MemberFile::Form::kObject};
  // Set only after Rebuild has read the table to its end; a list loaded from the file or cut short
  // by an error leaves it false.
  bool from_db = false;
  // Tells whether `hosts` holds a usable stamp. While it is false, UpdateSite writes the host
  // table again.
  bool hosts_seen = false;
  futils::FileStamp hosts;
};

// The list, what was saved and their lock, in one object. Never destroyed:
// threads may outlive exit.
struct Backends {
  std::mutex mu;  // guards list, saved and the two files
  BackendsMap list;
  Saved saved;
};
// The static is initialised once even when several threads arrive together, which matters because
// the mutex itself lives inside the object.
Backends& TheBackends() {
  static auto* b = new Backends();
  return *b;
}
// Neither this nor SavedState locks; the caller must hold mu for as long as it uses the reference.
BackendsMap& List() { return TheBackends().list; }
Saved& SavedState() { return TheBackends().saved; }

std::string EntriesText(const std::vector<BackendList>& entries) {
  futils::JsonWriter w;
  w.BeginArray();
  for (const auto& b : entries) {
    w.BeginObject();
    w.Key("ID");
    w.Int(b.ID);
    w.Key("hostname");
    w.String(b.Hostname);
    w.Key("port");
    w.Int(b.Port);
    w.Key("ssl");
    w.Int(b.SSL);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Keys in ascending text order, as a decoder of the file expects.
futils::MemberFile::Members Members(const BackendsMap& list) {
  // The map of the list sorts by number and this one by text: sites 9 and 10 come out as "10",
  // "9". It holds pointers into `list`, which are used up before the function returns.
  std::map<std::string, const std::vector<BackendList>*> by_text;
  for (const auto& [site, entries] : list) by_text[std::to_string(site)] = &entries;
  futils::MemberFile::Members out;
  out.reserve(by_text.size());
  for (const auto& [key, entries] : by_text) out.emplace_back(key, EntriesText(*entries));
  return out;
}

void QueryFailed(const std::string& tag, const futils::Error& e) {
  rplog::Error("{} Query to database failed  {}", tag, e.text());
}

// Depends on the column order ID, hostname, port, ssl, so both queries must begin with these four.
// Rebuild reads the site from column 4 behind them.
BackendList Scan(const dbpool::Statement& st, const std::string& tag) {
  BackendList b;
  b.ID = st.Int64(0);
  b.Hostname = st.Text(1);
  b.Port = st.Int64(2);
  b.SSL = st.Int64(3);
  b.function = tag;
  return b;
}

void WriteWebHostToID() {
  const auto table = sitehooks::WebHostToID();
  futils::JsonWriter w;
  w.BeginObject();
  for (const auto& [host, id] : table) {
    w.Key(host);
    w.Int(id);
  }
  w.EndObject();
  futils::CreateDir(futils::Root(Configs::kSnapshotDir));
  (void)futils::ReplaceFileIfChanged(futils::Root(kWebHostToIDFile), w.str(), 0644);
  // The stamp is taken after the write, so it describes the file as this process left it. If no
  // stamp can be had, hosts_seen turns false and the next UpdateSite writes the table again.
  Saved& saved = SavedState();
  saved.hosts_seen = futils::StampOf(futils::Root(kWebHostToIDFile), saved.hosts);
}

BackendsMap Rebuild(const dbpool::HandlePtr& db) {
  const std::string tag = futils::GetCalleRuntime();
  WriteWebHostToID();
  BackendsMap& list = List();
  list.clear();
  Saved& saved = SavedState();
  // Cleared before the query, so that an early return cannot leave the emptied list marked as
  // complete.
  saved.from_db = false;
  // In row order, as SetSiteBackends reads one site's entries.
  auto st = dbpool::Query(
      *db, "SELECT ID,hostname,port,ssl,serviceid FROM backends where enabled=1 ORDER BY ID");
  if (!st) {
    QueryFailed(tag, st.error());
    return {};
  }
  // A site enters the list with its first row, so one without enabled backends has no key at all.
  // An error part way keeps the rows read so far, but `whole` is then false and the next
  // SetSiteBackends rebuilds everything.
  const bool whole = static_cast<bool>(dbpool::ForEachRow(
      *st, [&](const futils::Error& e) { QueryFailed(tag, e); },
      [&](dbpool::Statement& row) { list[row.Int64(4)].push_back(Scan(row, tag)); }));
  futils::CreateDir(futils::Root(Configs::kSnapshotDir));
  if (auto ok = saved.file.Fill(futils::Root(kBackendsListFile), Members(list)); !ok) {
    rplog::Error("{} Error Saving BackendsList.json {}", tag, ok.error().text());
  }
  saved.from_db = whole;
  // `list` is a reference, so this returns a copy, which the caller can use after the lock is
  // released.
  return list;
}

void UpdateSite(const dbpool::HandlePtr& db, std::int64_t site) {
  const std::string tag = futils::GetCalleRuntime();
  Saved& saved = SavedState();
  futils::FileStamp hosts;
  // The order of the conditions counts: the stamps are compared only once StampOf has filled
  // `hosts`.
  if (!saved.hosts_seen || !futils::StampOf(futils::Root(kWebHostToIDFile), hosts) ||
      !(hosts == saved.hosts)) {
    WriteWebHostToID();
  }
  auto st = dbpool::CachedQuery(
      *db, "SELECT ID,hostname,port,ssl FROM backends where enabled=1 AND serviceid=? ORDER BY ID",
      site);
  if (!st) {
    QueryFailed(tag, st.error());
    return;
  }
  // Rows are collected apart from the list, so that a read that fails half way returns with both
  // the list and the file as they were.
  std::vector<BackendList> entries;
  auto read = dbpool::ForEachRow(
      *st, [&](const futils::Error& e) { QueryFailed(tag, e); },
      [&](dbpool::Statement& row) { entries.push_back(Scan(row, tag)); });
  if (!read) return;
  const std::string key = std::to_string(site);
  // The file text is made before the list is changed, because the move below empties `entries`. A
  // site without rows is erased, not stored as [], which matches what Rebuild produces.
  if (entries.empty()) {
    saved.file.Erase(key);
  } else {
    saved.file.Set(key, EntriesText(entries));
  }
  if (entries.empty()) {
    List().erase(site);
  } else {
    List()[site] = std::move(entries);
  }
  if (auto ok = saved.file.Save(futils::Root(kBackendsListFile)); !ok) {
    rplog::Error("{} Error Saving BackendsList.json {}", tag, ok.error().text());
  }
}

// Decodes what it can of the saved list into `list`.
void LoadFile(BackendsMap& list) {
  const std::string text = futils::FileGetContents(futils::Root(kBackendsListFile));
  const auto doc = futils::DecodeJson(text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [key, entries] : doc->items()) {
    std::int64_t site = 0;
    // stoll throws for a key that does not start with a number or is out of range; such a member
    // is skipped and the rest is still loaded.
    try {
      site = std::stoll(key);
    } catch (const std::exception&) {
      continue;
    }
    if (!entries.is_array()) continue;
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      BackendList b;
      // A missing member falls back to 0 or an empty string. The function tag is not in the file,
      // so it stays empty for loaded entries.
      b.ID = e.value("ID", std::int64_t{0});
      b.Hostname = e.value("hostname", std::string());
      b.Port = e.value("port", std::int64_t{0});
      b.SSL = e.value("ssl", std::int64_t{0});
      // The site's key is created by its first object entry, so a site with an empty array does
      // not count in the size that GetReverseBackend checks.
      list[site].push_back(std::move(b));
    }
  }
}

std::vector<BackendList> Of(const BackendsMap& list, std::int64_t site) {
  auto it = list.find(site);
  return it == list.end() ? std::vector<BackendList>{} : it->second;
}

}  // namespace

// Needs no lock, as it works only on its argument and a local file object.
std::string MarshalBackendsMap(const BackendsMap& list) {
  futils::MemberFile file(futils::MemberFile::Form::kObject);
  for (auto& [key, text] : Members(list)) file.Set(key, std::move(text));
  return file.Text();
}

BackendsMap SetBackendlist(const dbpool::HandlePtr& db) {
  std::lock_guard lock(TheBackends().mu);
  return Rebuild(db);
}

void SetSiteBackends(const dbpool::HandlePtr& db, std::int64_t site) {
  std::lock_guard lock(TheBackends().mu);
  Saved& saved = SavedState();
  // An update of one site is valid only on top of a complete list and a file that still has the
  // contents saved last; otherwise it would carry old entries of other sites forward.
  if (!saved.from_db || !saved.file.Current(futils::Root(kBackendsListFile))) {
    (void)Rebuild(db);
    return;
  }
  UpdateSite(db, site);
}

std::vector<BackendList> GetReverseBackend(std::int64_t site) {
  std::lock_guard lock(TheBackends().mu);
  BackendsMap& list = List();
  if (list.empty() && futils::FileExists(futils::Root(kBackendsListFile))) {
    LoadFile(list);
    // A list that came from the file must not serve as the base for a one-site update, so the next
    // SetSiteBackends reads the table in full.
    SavedState().from_db = false;
    // A file that names only site 12 gives a size of 1 and does not return here; Rebuild then
    // clears what was loaded and reads the database.
    if (list.size() > 1) return Of(list, site);
  }
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {};
  }
  // Calls Rebuild and not SetBackendlist, because the lock is already held and std::mutex cannot
  // be locked twice by one thread.
  return Of(Rebuild(*db), site);
}

// List, file state and flags are reset together; a flag left set would let UpdateSite build on a
// list that is now empty.
void ResetForTest() {
  std::lock_guard lock(TheBackends().mu);
  List().clear();
  SavedState().file.Reset();
  SavedState().from_db = false;
  SavedState().hosts_seen = false;
}

}  // namespace CacheConf
