/*
 * Turns the site table nginx_services of "nginx.db" into four JSON dumps, and answers the host map
 * and the per-site lookups from them. The map lookups go from memory to a dump file to the
 * database, and the first source with entries answers; a database read rewrites the dumps on the
 * way. DumpAll rewrites them whole, while SetSite patches the members of one site and falls back
 * to DumpAll when it cannot. The in-memory maps have two locks and the dumps a third, and none of
 * the three is held while another is taken.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/memberfile.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "re2/re2.h"
#include "stats/HostToID/HostToID.h"
#include "stats/HostToID/state.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace HostToID {

namespace {

using FullHosts = std::map<std::int64_t, std::vector<std::string>>;
using Services = std::map<std::int64_t, std::string>;

// The two maps and their locks.
struct Maps {
  // Neither of the two map locks is held during a file read or a query; they cover only the look
  // at a map and the copy in or out. The accessors below return bare references, so their callers
  // must hold the matching lock.
  std::mutex mu_a;  // lock A: guards services
  Services services;
  std::mutex mu_b;  // lock B: guards full_hosts
  FullHosts full_hosts;
};
Maps& TheMaps();  // a part of the package's state below
Services& services() { return TheMaps().services; }
FullHosts& full_hosts() { return TheMaps().full_hosts; }

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char can be negative for
  // bytes above 127; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps empty pieces: "a.com||" gives "a.com" and "", and an empty text gives one empty piece.
// `sep` must not be empty, or `start` would never advance.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

// Takes the text only as a whole: "12" passes, while "", "12x", " 12" and a number beyond 64 bits
// do not. A refused "12x" has still put 12 into `id`.
bool ParseID(std::string_view text, std::int64_t& id) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A file that cannot be used ends in an empty map, which GetCachedServices takes as the sign to
// rebuild. Members with a key that is no integer or a value that is no string are skipped.
Services ReadServicesFile() {
  Services map;
  const std::string text = futils::FileGetContents(futils::Root(kIDToServiceFile));
  if (text.empty()) return map;
  try {
    const auto j = futils::DecodeJson(text).value();
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      std::int64_t id = 0;
      if (ParseID(k, id) && v.is_string()) map[id] = v.get<std::string>();
    }
  } catch (const std::exception&) {
    map.clear();
  }
  return map;
}

FullHosts ReadFullHostsFile() {
  FullHosts map;
  const std::string text = futils::FileGetContents(futils::Root(kReverseAllHostsFile));
  if (text.empty()) return map;
  try {
    const auto j = futils::DecodeJson(text).value();
    if (!j.is_object()) return {};
    for (const auto& [k, v] : j.items()) {
      std::int64_t id = 0;
      if (!ParseID(k, id) || !v.is_array()) continue;
      auto& list = map[id];
      for (const auto& h : v) {
        if (h.is_string()) list.push_back(h.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    map.clear();
  }
  return map;
}

// Asks memory, then "reverseAllHosts.json", then the database; the first with entries answers and
// is kept in memory. A changed row is therefore not seen here until ClearMaps has run and the file
// is gone or rewritten. An empty result is not held on to: the next call tries all three again.
FullHosts listFullHosts() {
  {
    std::lock_guard lock(TheMaps().mu_b);
    if (!full_hosts().empty()) return full_hosts();
  }
  if (FullHosts fromFile = ReadFullHostsFile(); !fromFile.empty()) {
    std::lock_guard lock(TheMaps().mu_b);
    full_hosts() = fromFile;
    return fromFile;
  }
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {};
  }
  FullHosts loaded = LoadAllHost(*db);
  std::lock_guard lock(TheMaps().mu_b);
  full_hosts() = loaded;
  return loaded;
}

// An integer column: NULL and text that is not a whole number cannot be read.
bool ReadInt(const dbpool::Statement& st, int column, std::int64_t& out, std::string& error) {
  const int type = st.ColumnType(column);
  if (type == 1 /* SQLITE_INTEGER */) {
    out = st.Int64(column);
    return true;
  }
  const std::string text = st.Text(column);
  if (type != 5 /* SQLITE_NULL */ && ParseID(text, out)) return true;
  error = fmt::format("column {} ({}): cannot read \"{}\" as an integer", column,
                      st.ColumnName(column), type == 5 ? "NULL" : text);
  out = 0;
  return false;
}

// One row of nginx_services as the dumps see it. Values from the first
// unreadable column on stay zero.
struct HostRow {
  NginxStructs::NginxSingleMainConf site;  // ID, name, hosts, state, type, maintenance
  std::pair<int, std::string> order;       // zorder: SQLite type and text
};

// ReadRow takes the columns by position, so this select list, the one of kSiteQuery and the
// indexes 0 to 6 must change together.
constexpr const char* kQuery =
    "SELECT ID,servicename,hosts,enabled,type,MaintenanceSite,zorder FROM nginx_services";
constexpr const char* kSiteQuery =
    "SELECT ID,servicename,hosts,enabled,type,MaintenanceSite,zorder FROM nginx_services "
    "WHERE ID=?";

// Each integer is read only if the ones before it could be. A row with type "web" keeps its ID,
// name, hosts and enabled, while type and maintenance stay 0; the error is logged and the row is
// still returned.
HostRow ReadRow(const dbpool::Statement& st, const std::string& tag) {
  HostRow row;
  auto& site = row.site;
  std::int64_t id = 0, on = 0, type = 0, maintenance = 0;
  std::string name, raw, error;
  if (ReadInt(st, 0, id, error)) {
    name = st.Text(1);
    raw = st.Text(2);
    if (ReadInt(st, 3, on, error) && ReadInt(st, 4, type, error)) {
      (void)ReadInt(st, 5, maintenance, error);
    }
  }
  if (!error.empty()) rplog::Error("{} Query to rows failed  {}", tag, error);
  rplog::Info("{} {} \"{}\"", tag, id, name);
  site.ID = id;
  site.Servicename = std::move(name);
  site.Hosts = std::move(raw);
  site.Enabled = on;
  site.Type = type;
  site.MaintenanceSite = maintenance;
  // SQLite sorts the number 1 and the text '1' differently, so the type belongs to the key. The
  // braces also fix the order of the two calls: type first, then the text.
  row.order = {st.ColumnType(6), st.Text(6)};
  return row;
}

// A dump holds each member as finished JSON text. Whole and one-site dumps both go through this
// helper and the two after it, which keeps their bytes equal.
std::string RecordText(const NginxStructs::NginxSingleMainConf& site) {
  futils::JsonWriter w;
  NginxStructs::WriteJson(w, site);
  return w.Take();
}

std::string StringText(std::string_view text) {
  futils::JsonWriter w;
  w.String(text);
  return w.Take();
}

std::string HostsText(const std::vector<std::string>& list) {
  futils::JsonWriter w;
  w.BeginArray();
  for (const auto& text : list) w.String(text);
  w.EndArray();
  return w.Take();
}

// The four dumps of nginx_services as last written here, member by member,
// with each site's zorder as read then.
struct Dumps {
  futils::MemberFile write_configs{futils::MemberFile::Form::kArray};
  futils::MemberFile services{futils::MemberFile::Form::kObject};
  futils::MemberFile enabled{futils::MemberFile::Form::kObject};
  futils::MemberFile hosts{futils::MemberFile::Form::kObject};
  std::map<std::int64_t, std::pair<int, std::string>> order;

  // One file deleted or rewritten by someone else is enough for false. Save works from the members
  // in memory, so patching on top of a foreign file would lose what it holds.
  bool Current() const {
    return write_configs.Current(futils::Root(kWriteConfigsFile)) &&
           services.Current(futils::Root(kIDToServiceFile)) &&
           enabled.Current(futils::Root(kEnabledServicesFile)) &&
           hosts.Current(futils::Root(kReverseAllHostsFile));
  }
  // For a site already in the list with its zorder unchanged: `order` is not updated here, SetSite
  // having compared it first.
  void Set(const HostRow& row) {
    const auto& site = row.site;
    const std::string name = std::to_string(site.ID);
    write_configs.Set(name, RecordText(site));
    services.Set(name, StringText(site.Servicename));
    if (site.Enabled == 1) {
      enabled.Set(name, StringText(site.Servicename));
    } else {
      enabled.Erase(name);
    }
    hosts.Set(name, HostsText({site.Hosts}));
  }
  void Erase(std::int64_t id) {
    const std::string name = std::to_string(id);
    for (auto* f : {&write_configs, &services, &enabled, &hosts}) f->Erase(name);
    order.erase(id);
  }
  void Save() {
    (void)write_configs.Save(futils::Root(kWriteConfigsFile));
    (void)services.Save(futils::Root(kIDToServiceFile));
    (void)enabled.Save(futils::Root(kEnabledServicesFile));
    (void)hosts.Save(futils::Root(kReverseAllHostsFile));
  }
  // The site's record of the WriteConfigs list, none when it has none.
  std::optional<NginxStructs::NginxSingleMainConf> Record(std::int64_t id) const {
    const std::string* text = write_configs.Get(std::to_string(id));
    if (text == nullptr) return std::nullopt;
    NginxStructs::NginxSingleMainConf site;
    if (!NginxStructs::Unmarshal(*text, site)) return std::nullopt;
    return site;
  }
};

struct DumpsState {
  std::mutex mu;  // guards dumps and the writes of the four files
  Dumps dumps;
};

// The maps and the dumps, in one object. Never destroyed: background tasks
// may outlive exit.
struct State {
  Maps maps;
  DumpsState dumps;
};
State& TheState() {
  static auto* s = new State();
  return *s;
}
Maps& TheMaps() { return TheState().maps; }
DumpsState& TheDumps() { return TheState().dumps; }
Dumps& dumps() { return TheDumps().dumps; }

void DumpFile(const std::string& tag, futils::MemberFile& file, const char* path,
              futils::MemberFile::Members members) {
  rplog::Info("{} Dump-to-file : {}", tag, futils::Root(path));
  (void)file.Fill(futils::Root(path), std::move(members));
}

// One read of nginx_services into the four dumps; site id -> host texts.
FullHosts DumpAll(const dbpool::HandlePtr& db, const std::string& tag) {
  rplog::Debug("{} Load {}", tag, kQuery);
  auto failed = [&](const futils::Error& e) {
    rplog::Error("{} Query to database failed  {}", tag, e.text());
  };
  auto st = dbpool::Query(*db, std::string(kQuery) + " ORDER BY zorder");
  if (!st) {
    failed(st.error());
    return {};
  }
  // The rows are collected before anything is written, so a failure halfway leaves the files,
  // their members and the remembered orders as they were.
  std::vector<HostRow> rows;
  auto read = dbpool::ForEachRow(
      *st, failed, [&](dbpool::Statement& row) { rows.push_back(ReadRow(row, tag)); });
  if (!read) return {};
  // Keys sorted as texts, the order the other readers of the files know.
  std::map<std::string, std::string> all, enabled, hosts_text;
  FullHosts hosts;
  futils::MemberFile::Members list;
  for (const auto& row : rows) {
    const auto& site = row.site;
    // Enabled sites 9, 10 and 11 get the key order "10", "11", "9" in the three objects; `list`
    // alone keeps the zorder sequence of the query.
    const std::string name = std::to_string(site.ID);
    all[name] = StringText(site.Servicename);
    if (site.Enabled == 1) enabled[name] = StringText(site.Servicename);
    hosts[site.ID].push_back(site.Hosts);
    list.emplace_back(name, RecordText(site));
  }
  for (const auto& [id, texts] : hosts) hosts_text[std::to_string(id)] = HostsText(texts);
  auto members = [](std::map<std::string, std::string>& m) {
    return futils::MemberFile::Members(std::make_move_iterator(m.begin()),
                                       std::make_move_iterator(m.end()));
  };
  futils::CreateDir(futils::Root(kDumpDir));
  // Taken after the query, so a slow read does not hold up other users of the dumps. Orders and
  // members change under the same lock, and SetSite cannot meet one without the other.
  std::lock_guard lock(TheDumps().mu);
  Dumps& d = dumps();
  d.order.clear();
  for (const auto& row : rows) d.order[row.site.ID] = row.order;
  DumpFile(tag, d.write_configs, kWriteConfigsFile, std::move(list));
  DumpFile(tag, d.services, kIDToServiceFile, members(all));
  DumpFile(tag, d.enabled, kEnabledServicesFile, members(enabled));
  DumpFile(tag, d.hosts, kReverseAllHostsFile, members(hosts_text));
  return hosts;
}

}  // namespace

namespace detail {

// The dumps' members stay: once their files are deleted, as CleanCache does, Dumps::Current fails
// and they are not built upon.
void ClearMaps() {
  {
    std::lock_guard lock(TheMaps().mu_a);
    services() = {};
  }
  std::lock_guard lock(TheMaps().mu_b);
  full_hosts() = {};
}

std::string CallerSlash(const futils::SourceLocation& loc) {
  const std::string tag = futils::CallerTag(loc.file_name(), loc.function_name(), loc.line());
  const auto open = tag.find('[');
  const auto colon = tag.rfind(':');
  if (open == std::string::npos || colon == std::string::npos || colon < open) return tag;
  return fmt::format("{}/func={}/L.{}", tag.substr(0, open), tag.substr(open + 1, colon - open - 1),
                     loc.line());
}

std::string CallerDots(const futils::SourceLocation& loc) {
  const std::string tag = futils::CallerTag(loc.file_name(), loc.function_name(), loc.line());
  const auto open = tag.find('[');
  const auto colon = tag.rfind(':');
  std::string out = (open == std::string::npos || colon == std::string::npos || colon < open)
                        ? tag
                        : fmt::format("{}.{}.{}", tag.substr(0, open),
                                      tag.substr(open + 1, colon - open - 1), loc.line());
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

}  // namespace detail

std::map<std::int64_t, std::vector<std::string>> LoadAllHost(const dbpool::HandlePtr& db) {
  return DumpAll(db, futils::GetCalleRuntime());
}

std::optional<NginxStructs::NginxSingleMainConf> SetSite(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} ({})", tag, db.error().text());
    return std::nullopt;
  }
  std::optional<NginxStructs::NginxSingleMainConf> site;
  // Stays true when the files are not the ones written here last. The whole dump waits until the
  // block below has ended, because DumpAll takes the same mutex, which must not be locked twice by
  // one thread.
  bool whole = true;
  {
    std::lock_guard lock(TheDumps().mu);
    Dumps& d = dumps();
    if (d.Current()) {
      whole = false;
      auto st = (*db)->PrepareCached(kSiteQuery);
      if (st) {
        if (auto bound = st->Bind(1, id); !bound) st = bound.error();
      }
      auto step = st ? st->Step() : futils::Result<bool>(st.error());
      if (!step) {
        rplog::Error("{} Query to database failed  {}", tag, step.error().text());
        // As after a failed whole dump: the list keeps what it had.
        return d.Record(id);
      }
      if (!*step) {
        d.Erase(id);
      } else {
        HostRow row = ReadRow(*st, tag);
        const std::string name = std::to_string(row.site.ID);
        // A site new to the list, or moved in it, takes its place from a
        // whole dump: the others' order keys are not at hand.
        auto order = d.order.find(row.site.ID);
        // A site whose zorder went from 2 to 0 has a different key and lands here, even if nothing
        // else changed.
        if (d.write_configs.Get(name) == nullptr || order == d.order.end() ||
            order->second != row.order) {
          whole = true;
        } else {
          d.Set(row);
          site = row.site;
        }
      }
      if (!whole) d.Save();
    }
  }
  if (whole) {
    (void)DumpAll(*db, tag);
    std::lock_guard lock(TheDumps().mu);
    site = dumps().Record(id);
  }
  // The dumps of one site never change the host file the cache is read
  // from: a reload is due only when that file changed since.
  if (!detail::HostFileUnchanged()) detail::RunBackground([] { internal::reloadCacheInternal(); });
  return site;
}

namespace internal {

HostMap loadFromDB(futils::SourceLocation caller) {
  static const re2::RE2 kTarget("^(.+?)>(.+)");
  const std::string tag = futils::GetCalleRuntime();
  HostMap map;
  // Ids come in ascending order, so when two sites list the same name the higher id keeps it.
  for (const auto& [id, texts] : listFullHosts()) {
    for (const auto& text : texts) {
      if (Trim(text).size() < 2) continue;
      for (const auto& raw : Split(text, "||")) {
        const std::string piece = Trim(raw);
        if (piece.size() < 3) continue;
        std::string name;
        std::string h = piece;
        // The lazy group stops at the first ">" that has a name before it. A name of one or two
        // characters is not split off: "a>b" stays whole.
        if (re2::RE2::PartialMatch(piece, kTarget, &name) && name.size() > 2) h = name;
        if (!h.empty() && h[0] == '~') h.erase(0, 1);
        h = Trim(Lower(h));
        rplog::Debug("{}: {} = {}", tag, h, id);
        map[h] = id;
        if (h.size() >= 4 && h.compare(0, 4, "www.") == 0) {
          auto& bare = map[h.substr(4)];
          if (bare == 0) bare = id;
        } else {
          map["www." + h] = id;
        }
      }
    }
  }
  if (map.empty()) map[kPlaceholderHost] = kPlaceholderID;
  rplog::Info("{} {} elements from {}", tag, map.size(), detail::CallerDots(caller));
  return map;
}

}  // namespace internal

void SetCache() {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} ({})", futils::GetCalleRuntime(), db.error().text());
    return;
  }
  (void)LoadAllHost(*db);
  // The reload prefers "WebHostToID.json" when it holds entries, so changed hosts reach Convert
  // only once that file is removed, as CleanCache does, or rewritten.
  detail::RunBackground([] { internal::reloadCacheInternal(); });
}

void CleanCache(futils::SourceLocation caller) {
  rplog::Warn("{} clean cache ({})", futils::GetCalleRuntime(), detail::CallerSlash(caller));
  detail::PublishEmpty();
  detail::ClearMaps();
  for (const char* f :
       {kWebHostToIDFile, kIDToServiceFile, kReverseAllHostsFile, kEnabledServicesFile}) {
    futils::DeleteFile(futils::Root(f));
  }
}

HostMap GetCached() {
  HostMap map = detail::ReadHostFile();
  if (!map.empty()) return map;
  map = internal::loadFromDB();
  if (!map.empty()) {
    detail::RunBackground([map] {
      const std::string path = futils::Root(kWebHostToIDFile);
      rplog::Info("{} Dump-to-file {} Save {} elements", futils::GetCalleRuntime(), path,
                  map.size());
      detail::WriteHostFile(map);
    });
  }
  return map;
}

HostMap WebHostToID() {
  HostMap map = GetCached();
  if (map.empty()) map = internal::loadFromDB();
  return map;
}

std::map<std::int64_t, std::string> GetCachedServices() {
  {
    std::lock_guard lock(TheMaps().mu_a);
    // A map of a single site is never answered from memory; the file is read again each time.
    if (services().size() > 1) return services();
  }
  Services map = ReadServicesFile();
  if (map.empty()) {
    (void)listFullHosts();
    // The call above serves for its side effect: when it gets as far as the database, LoadAllHost
    // writes the file read here.
    map = ReadServicesFile();
    if (map.empty()) return {};
  }
  std::lock_guard lock(TheMaps().mu_a);
  services() = map;
  return map;
}

std::vector<std::string> GetAllHosts(std::int64_t id) {
  FullHosts all = listFullHosts();
  if (all.empty()) {
    auto db = SqliteConns::NginxConnectRO();
    if (!db) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
      return {};
    }
    all = LoadAllHost(*db);
  }
  // An unknown id gives an empty list, a known site without hosts one empty text.
  auto it = all.find(id);
  return it == all.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> HostsToMap(std::int64_t id) {
  const auto texts = GetAllHosts(id);
  std::vector<std::string> out;
  if (texts.empty()) return out;
  for (const auto& piece : Split(texts.front(), "||")) {
    std::string entry = Trim(piece);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<NginxStructs::NginxSingleMainConf> WriteConfigsLoad() {
  // SetCache writes the dumps before it returns and leaves only the cache reload to the
  // background, so the file can be read at once.
  if (!futils::FileExists(futils::Root(kWriteConfigsFile))) SetCache();
  std::vector<NginxStructs::NginxSingleMainConf> out;
  const std::string text = futils::FileGetContents(futils::Root(kWriteConfigsFile));
  try {
    const auto j = futils::DecodeJson(text).value();
    if (!j.is_array()) return {};
    for (const auto& item : j) {
      NginxStructs::NginxSingleMainConf site;
      // One record that does not unmarshal empties the whole answer, not just its own place.
      if (!NginxStructs::Unmarshal(item.dump(), site)) return {};
      out.push_back(std::move(site));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace HostToID
