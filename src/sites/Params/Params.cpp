/*
 * Keeps the parameter rows of nginx.db in step with a per-site cache in memory and two JSON files.
 * A read is answered from the cache and queries the table on a miss; a write goes to the row
 * first, then to an already cached site, then to the mirror file. The index file, which maps a
 * value back to its sites, changes only in a dump. A dump either rebuilds both files or, when they
 * are still the ones last written here, changes a single site in them. The cache lock and the
 * mirror lock are never held together.
 */
#include "sites/Params/Params.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/memberfile.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace Params {

namespace {

// Stays in nginx.db only: the two mirror files are world-readable.
constexpr std::string_view kSecretKey = "WebDavPassword";
constexpr auto kRefreshEvery = std::chrono::seconds(30);

// Lets the cache be searched with a string_view without building a string. Both kinds of key are
// hashed as string_view, so equal texts get equal hashes.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using SiteCache = boost::unordered_flat_map<std::string, Keycache, StringHash, std::equal_to<>>;

// One parameter row in the index: its row id (the order of the table's
// rows) and its site.
struct IndexRow {
  std::int64_t row = 0;
  std::int64_t site = 0;
  bool operator==(const IndexRow&) const = default;
};
// The text is kept beside the rows so that writing the index encodes only the lists that changed.
// Whoever changes the rows has to renew the text with IdsText.
struct IndexIds {
  std::vector<IndexRow> rows;  // in row order
  std::string text;            // ["10","2"]
};
// A row of one site: row id, key, value.
using SiteRow = std::tuple<std::int64_t, std::string, std::string>;

// The two files of the last dump, as DumpSiteInfos changes them one site at a
// time: the mirror member by member, the index with each row's place.
struct Dump {
  futils::MemberFile mirror{futils::MemberFile::Form::kObject};
  std::map<std::string, std::map<std::string, IndexIds>> index;  // key -> value -> ids
  // What each site put into the index at the last dump; the next one-site dump needs it to find
  // the entries to take out.
  std::map<std::int64_t, std::vector<SiteRow>> rows;             // site -> its rows
  // False until WriteIndex has both written the file and noted its stamp; while false, a one-site
  // dump turns into a whole one.
  bool index_valid = false;
  futils::FileStamp index_stamp;
};

struct State {
  std::mutex cache_mu;  // guards cache and refreshed
  std::unordered_map<std::int64_t, SiteCache> cache;
  // The zero time means no refresh has happened yet.
  std::chrono::system_clock::time_point refreshed{};

  std::mutex write_mu;  // serialises SetInfo from its query to its mirror write

  // Taken before load_mu, as load runs with this lock held.
  std::mutex mirror_mu;  // guards mirror, mirror_loaded, dump and both files
  SiteMap mirror;
  bool mirror_loaded = false;
  Dump dump;

  std::mutex load_mu;  // the whole of Load
};

// Never destroyed: builds may still read parameters while the process ends.
State& S() {
  static State* s = new State();
  return *s;
}

std::string MirrorPath() { return futils::Root(kMirrorFile); }
std::string IndexPath() { return futils::Root(kIndexFile); }

// The shared writer escapes "<", ">" and "&" and replaces bad UTF-8.
std::string Encode(const nlohmann::json& j) { return futils::JsonText(j); }

// Failures are not reported: the next dump writes the file whole again.
void WriteJsonFile(const std::string& path, const std::string& text) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && !futils::IsDirDirectory(path.substr(0, slash))) {
    futils::CreateDir(path.substr(0, slash));
  }
  (void)futils::ReplaceFileIfChanged(path, text, 0644);
}

// Keys come out sorted, so the same rows give the same bytes and an unchanged file can be
// recognised.
std::string SiteText(const std::map<std::string, std::string>& keys) {
  nlohmann::json inner = nlohmann::json::object();
  for (const auto& [key, value] : keys) inner[key] = value;
  return Encode(inner);
}

// Members named by the decimal id, so they sort as texts: "10" before "2".
futils::MemberFile::Members SiteMembers(const SiteMap& sites) {
  std::map<std::string, const std::map<std::string, std::string>*> by_text;
  // Holds pointers into the caller's map, which avoids copying every site's keys just to sort
  // them.
  for (const auto& [site, keys] : sites) by_text[std::to_string(site)] = &keys;
  futils::MemberFile::Members out;
  for (const auto& [site, keys] : by_text) out.emplace_back(site, SiteText(*keys));
  return out;
}

std::string EncodeSiteMap(const SiteMap& sites) {
  futils::MemberFile file(futils::MemberFile::Form::kObject);
  for (auto& [site, text] : SiteMembers(sites)) file.Set(site, std::move(text));
  return file.Text();
}

// A site stays listed once for each of its rows: rows 1, 2 and 5 of sites 10, 2 and 2 give
// ["10","2","2"].
std::string IdsText(const std::vector<IndexRow>& rows) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : rows) ids.push_back(std::to_string(r.site));
  return Encode(ids);
}

// The index file: {"key":{"value":["site",...],...},...}.
std::string IndexText(const Dump& d) {
  std::string out = "{";
  bool first_key = true;
  for (const auto& [key, values] : d.index) {
    if (!first_key) out += ',';
    first_key = false;
    out += '"';
    futils::AppendJsonEscaped(out, key);
    out += "\":{";
    bool first_value = true;
    for (const auto& [value, ids] : values) {
      if (!first_value) out += ',';
      first_value = false;
      out += '"';
      futils::AppendJsonEscaped(out, value);
      out += "\":";
      // Already encoded and copied in as it stands, so it must have been renewed since the last
      // change of its rows.
      out += ids.text;
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Writes the index file from `d` and notes its stamp.
void WriteIndex(Dump& d, bool compare) {
  const std::string path = IndexPath();
  const auto slash = path.rfind('/');
  if (!futils::IsDirDirectory(path.substr(0, slash))) futils::CreateDir(path.substr(0, slash));
  const std::string text = IndexText(d);
  auto written = compare ? futils::ReplaceFileIfChanged(path, text, 0644)
                         : futils::ReplaceFile(path, text, 0644);
  // If the write or the stamp fails, the index counts as not ours and the next one-site dump
  // rebuilds both files.
  d.index_valid = written && futils::StampOf(path, d.index_stamp);
}

// Both files must still be as this process left them, since a one-site change to a file altered
// elsewhere would mix two states.
bool DumpCurrent(const Dump& d) {
  futils::FileStamp now;
  return d.index_valid && futils::StampOf(IndexPath(), now) && now == d.index_stamp &&
         d.mirror.Current(MirrorPath());
}

// One query's outcome: a row (value, NULL read as ""), no row, or an error.
struct Answer {
  bool row = false;
  std::string value;
  std::optional<futils::Error> error;
};

// Takes the first row SQLite returns and looks no further, so with duplicates the later rows are
// not seen.
Answer QueryValue(dbpool::Handle& db, std::string_view key, std::int64_t site) {
  Answer a;
  auto st = db.PrepareCached("SELECT zvalue FROM service_parameters WHERE zkey=? AND serviceid=?");
  if (!st) {
    a.error = st.error();
    return a;
  }
  if (auto r = st->BindAll(key, site); !r) {
    a.error = r.error();
    return a;
  }
  auto step = st->Step();
  if (!step) {
    a.error = step.error();
    return a;
  }
  if (*step) {
    a.row = true;
    a.value = st->Text(0);
  }
  return a;
}

// Drops the reader handle of nginx.db at most once per 30 seconds. Called
// with the cache lock held.
void refreshNginxROPool() {
  State& s = S();
  const auto now = futils::Now();
  // The first call always passes. After a refresh at 12:00:00, an error at 12:00:20 returns here
  // and one at 12:00:30 refreshes again.
  if (s.refreshed != std::chrono::system_clock::time_point{} && now - s.refreshed < kRefreshEvery) {
    return;
  }
  s.refreshed = now;
  rplog::Warn("Params: disk I/O error detected, refreshing nginx RO pool");
  SqliteConns::RefreshNginxRO();
}

// Replaces the mirror map with the content of the mirror file. Called with
// the mirror lock held.
void load() {
  State& s = S();
  std::lock_guard lock(s.load_mu);
  s.mirror = SiteMap{};
  // Set before the file is read, so a missing or undecodable file counts as an empty mirror and is
  // not read again at every write.
  s.mirror_loaded = true;
  const std::string text = futils::FileGetContents(MirrorPath());
  // Not written yet: no site has parameters so far.
  if (futils::Trim(text).empty()) return;
  auto decoded = futils::DecodeJson(text);
  if (!decoded) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), decoded.error().text());
    return;
  }
  const nlohmann::json& j = *decoded;
  if (!j.is_object()) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), "mirror file is not a JSON object");
    return;
  }
  for (const auto& [id, keys] : j.items()) {
    const auto site = futils::StrToInt64(id);
    // Accepts only the exact text that to_string gives: "7" passes, while "007" reads as 7 and is
    // refused because "7" differs from it.
    if (std::to_string(site) != id || !keys.is_object()) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(),
                   fmt::format("unexpected member [{}] in mirror file", id));
      continue;
    }
    auto& inner = s.mirror[site];
    for (const auto& [key, value] : keys.items()) {
      if (value.is_string()) inner[key] = value.get<std::string>();
    }
  }
}

// Puts one value into the mirror map and the mirror file. The index file is left alone and shows
// the value after the next dump.
void SetsMaps(std::int64_t site, const std::string& key, const std::string& value) {
  if (key == kSecretKey) return;
  State& s = S();
  std::lock_guard lock(s.mirror_mu);
  // Without this, the first write of a process could replace a file from an earlier run with one
  // that holds only the new value.
  if (!s.mirror_loaded) load();
  s.mirror[site][key] = value;
  // The file holds the mirror as the last dump left it: only this site's
  // member changes.
  if (s.dump.mirror.Current(MirrorPath())) {
    s.dump.mirror.Set(std::to_string(site), SiteText(s.mirror[site]));
    (void)s.dump.mirror.Save(MirrorPath());
    return;
  }
  // The file is not the one the dump knows, so it is written from the whole map.
  WriteJsonFile(MirrorPath(), EncodeSiteMap(s.mirror));
}

// Collects everything in local maps first and takes the mirror lock only when the rows are read.
// State and files change after a complete read only.
SiteMap dumpInfoWithDB(dbpool::Handle& db) {
  const std::string tag = futils::GetCalleRuntime();
  SiteMap sites;
  Dump fresh;

  // In row order, as DumpSiteInfos places a site's rows among the others.
  auto st =
      dbpool::Query(db, "SELECT ID,zvalue,zkey,serviceid FROM service_parameters ORDER BY ID");
  if (!st) {
    rplog::Error("{}: {}", tag, st.error().text());
    return {};
  }
  auto read = dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& r) -> futils::Result<> {
    auto row = dbpool::NotNullInt64(r, 0);
    if (!row) return row.error();
    auto site = dbpool::NotNullInt64(r, 3);
    if (!site) return site.error();
    std::string key = r.Text(2);
    if (key == kSecretKey) return {};
    std::string value = r.Text(1);
    // The index keeps every row while the site map keeps the last one: "first" and "second" under
    // the same key of site 2 are both listed in the index, but the mirror shows "second".
    fresh.index[key][value].rows.push_back({*row, *site});
    fresh.rows[*site].emplace_back(*row, key, value);
    // The moves come last, as the two lines above still need key and value.
    sites[*site][std::move(key)] = std::move(value);
    return {};
  });
  // A read that breaks off leaves both files and the last dump as they were; the caller gets the
  // rows collected so far.
  if (!read) return sites;

  // Encoded once here, when each list is complete, and not after every row.
  for (auto& [key, values] : fresh.index) {
    for (auto& [value, ids] : values) ids.text = IdsText(ids.rows);
  }
  futils::MemberFile::Members members = SiteMembers(sites);
  State& s = S();
  std::lock_guard lock(s.mirror_mu);
  {
    const std::string path = MirrorPath();
    const auto slash = path.rfind('/');
    if (!futils::IsDirDirectory(path.substr(0, slash))) futils::CreateDir(path.substr(0, slash));
  }
  // Only the mirror object is carried over from the last dump. Index and rows are new, and
  // index_valid is false until WriteIndex sets it.
  fresh.mirror = std::move(s.dump.mirror);
  (void)fresh.mirror.Fill(MirrorPath(), std::move(members));
  s.dump = std::move(fresh);
  WriteIndex(s.dump, true);
  rplog::Debug("{}: Nginx -> DumpEnabledServices(db)", tag);
  // Rereads the file just written, so that SetsMaps goes on from what is on disk. It needs the
  // mirror lock, still held here.
  load();
  return sites;
}

// Changes the site's members of both files; false when the files are not
// those of the last dump, or the query failed (logged).
bool dumpSiteWithDB(dbpool::Handle& db, std::int64_t site) {
  const std::string tag = futils::GetCalleRuntime();
  State& s = S();
  std::lock_guard lock(s.mirror_mu);
  Dump& d = s.dump;
  // Tells DumpSiteInfos to do a whole dump, as there is nothing reliable to change one site in.
  if (!DumpCurrent(d)) return false;

  auto st = dbpool::CachedQuery(
      db, "SELECT ID,zvalue,zkey FROM service_parameters WHERE serviceid=? ORDER BY ID", site);
  if (!st) {
    rplog::Error("{}: {}", tag, st.error().text());
    // True here keeps DumpSiteInfos from starting a whole dump after a failed query; both files
    // stay as they are.
    return true;
  }
  std::vector<SiteRow> rows;
  std::map<std::string, std::string> keys;
  auto read = dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& r) {
    std::string key = r.Text(2);
    // A site whose only row is the secret ends up with no keys and so loses its member below.
    if (key == kSecretKey) return;
    std::string value = r.Text(1);
    rows.emplace_back(r.Int64(0), key, value);
    keys[std::move(key)] = std::move(value);
  });
  if (!read) return true;

  const std::string name = std::to_string(site);
  // A whole dump writes no member for a site without rows, so an empty object here would make the
  // two kinds of dump differ.
  if (keys.empty()) {
    d.mirror.Erase(name);
  } else {
    d.mirror.Set(name, SiteText(keys));
  }
  (void)d.mirror.Save(MirrorPath());
  // When the map is not loaded yet, the first SetsMaps reads the file saved above and finds the
  // change there.
  if (s.mirror_loaded) {
    if (keys.empty()) {
      s.mirror.erase(site);
    } else {
      s.mirror[site] = keys;
    }
  }

  // A reference into the dump, which makes an empty entry for an unknown site; the end of the
  // function drops it if it stays empty.
  std::vector<SiteRow>& before = d.rows[site];
  // Row ids are compared too, so a row deleted and added again with the same value still updates
  // its place in the index.
  if (before != rows) {
    std::set<std::pair<std::string, std::string>> touched;
    for (const auto& [row, key, value] : before) {
      auto& ids = d.index[key][value].rows;
      // Takes out this site's old entry only; other sites with the same value keep theirs.
      std::erase(ids, IndexRow{row, site});
      touched.emplace(key, value);
    }
    for (const auto& [row, key, value] : rows) {
      auto& ids = d.index[key][value].rows;
      const IndexRow entry{row, site};
      // Keeps the list in row order across sites, as a whole dump would: with rows 2 and 4 listed,
      // row 3 goes between them.
      ids.insert(
          std::upper_bound(ids.begin(), ids.end(), entry,
                           [](const IndexRow& a, const IndexRow& b) { return a.row < b.row; }),
          entry);
      touched.emplace(key, value);
    }
    // Runs after all removals and insertions, so a pair that was taken out and put back is not
    // dropped. Both lookups succeed, because the loops above made every touched pair and each is
    // visited once.
    for (const auto& [key, value] : touched) {
      auto k = d.index.find(key);
      auto v = k->second.find(value);
      if (v->second.rows.empty()) {
        k->second.erase(v);
        // A key without values must go as well, or the text would differ from that of a whole
        // dump.
        if (k->second.empty()) d.index.erase(k);
      } else {
        v->second.text = IdsText(v->second.rows);
      }
    }
    // Stores the new rows in the dump through the reference, ready for the next comparison.
    before = std::move(rows);
    WriteIndex(d, false);
  }
  if (before.empty()) d.rows.erase(site);
  return true;
}

}  // namespace

std::string GETinfo(std::string_view key, std::int64_t site) {
  State& s = S();
  std::lock_guard lock(s.cache_mu);
  // Makes the site's cache even if the query then fails. Its presence is what SetInfo looks for
  // when it decides whether to store the new value.
  SiteCache& cached = s.cache[site];
  if (const auto it = cached.find(key); it != cached.end() && it->second.Found) {
    return it->second.Value;
  }

  auto ro = SqliteConns::NginxConnectRO();
  if (!ro) {
    rplog::Error("{} NginxConnectRO Error {}", futils::GetCalleRuntime(), ro.error().text());
    return "";
  }
  Answer a = QueryValue(**ro, key, site);
  // Only this error is tried again, through the writer's handle. The refresh is limited in time
  // but the retry is not; if the writer cannot be opened, the first error stands.
  if (a.error && a.error->text().find("disk I/O error") != std::string::npos) {
    refreshNginxROPool();
    if (auto rw = SqliteConns::NginxConnectRW(); rw) a = QueryValue(**rw, key, site);
  }
  if (a.error) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), a.error->text());
    return "";
  }
  if (a.row && key == "OutGoingInterface") {
    rplog::Info("{} [{}] [MISS] OutGoingInterface == [{}]", futils::GetCalleRuntime(), site,
                a.value);
  }
  // With no row the value is empty and is cached as found, so the next call does not query again.
  std::string value(futils::Trim(a.value));
  cached.insert_or_assign(std::string(key), Keycache{true, value});
  return value;
}

futils::Result<> SetInfo(std::string_view key, std::string_view value, std::int64_t site) {
  State& s = S();
  // Without this lock two callers could both find no row for a new key and both insert one.
  std::lock_guard write(s.write_mu);
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRW();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return db.error();
  }

  // 0 stands for no row, as ids of an AUTOINCREMENT column start at 1.
  std::int64_t id = 0;
  if (auto st =
          (*db)->PrepareCached("SELECT ID FROM service_parameters WHERE zkey=? AND serviceid=?");
      !st) {
    rplog::Error("{} Error {}", tag, st.error().text());
  } else if (auto b = st->BindAll(key, site); !b) {
    rplog::Error("{} Error {}", tag, b.error().text());
  } else if (auto step = st->Step(); !step) {
    rplog::Error("{} Error {}", tag, step.error().text());
  } else if (*step) {
    id = st->Int64(0);
  }

  // The update goes by row id, so among duplicate rows only the one found above changes.
  futils::Result<> written =
      id != 0 ? (*db)->Exec("UPDATE service_parameters SET zvalue=? WHERE ID=?", value, id)
              : (*db)->Exec("INSERT INTO service_parameters (zkey,zvalue,serviceid) VALUES (?,?,?)",
                            key, value, site);
  // Returns before the cache and the mirror are touched, so neither shows a value the database
  // refused.
  if (!written) {
    rplog::Error("{} Error {}", tag, written.error().text());
    return written.error();
  }

  const std::string trimmed(futils::Trim(value));
  {
    std::lock_guard lock(s.cache_mu);
    // A site not cached is left so; its next GETinfo reads the row from the table.
    if (auto it = s.cache.find(site); it != s.cache.end()) {
      it->second.insert_or_assign(std::string(key), Keycache{true, trimmed});
    }
  }
  SetsMaps(site, std::string(key), trimmed);
  return {};
}

// Drops the cache only; rows changed by others reach the files through DumpInfos or DumpSiteInfos.
void CleanInfos(std::int64_t site) {
  State& s = S();
  std::lock_guard lock(s.cache_mu);
  s.cache.erase(site);
}

SiteMap DumpInfos() {
  auto db = SqliteConns::NginxConnectRW();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {};
  }
  return dumpInfoWithDB(**db);
}

void DumpSiteInfos(std::int64_t site) {
  auto db = SqliteConns::NginxConnectRW();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return;
  }
  // The whole dump covers the first call of a process as well, when no dump exists to build on.
  if (!dumpSiteWithDB(**db, site)) (void)dumpInfoWithDB(**db);
}

// Answers as of the last dump: a value stored with SetInfo is not found here until the site is
// dumped again.
std::vector<std::string> GetAllServices(std::string_view key, std::string_view value) {
  // Only a missing file is rebuilt; one that exists but is out of date is used as it is.
  if (!futils::FileExists(IndexPath())) (void)DumpInfos();
  const std::string text = futils::FileGetContents(IndexPath());
  // An index that does not decode answers nothing until the next dump.
  const auto decoded = futils::DecodeJson(text);
  if (!decoded || !decoded->is_object()) return {};
  const nlohmann::json& j = *decoded;
  const auto k = j.find(key);
  if (k == j.end() || !k->is_object()) return {};
  const auto v = k->find(value);
  if (v == k->end() || !v->is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& id : *v) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace Params
