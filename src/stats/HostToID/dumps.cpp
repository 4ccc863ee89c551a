#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "re2/re2.h"
#include "stats/HostToID/HostToID.h"
#include "stats/HostToID/state.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace HostToID {

namespace {

using FullHosts = std::map<std::int64_t, std::vector<std::string>>;
using Services = std::map<std::int64_t, std::string>;

std::mutex mu_a;  // lock A: guards services()
std::mutex mu_b;  // lock B: guards full_hosts()
// Never destroyed: background tasks may outlive exit.
Services& services() {
  static Services* m = new Services();
  return *m;
}
FullHosts& full_hosts() {
  static FullHosts* m = new FullHosts();
  return *m;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

bool ParseID(std::string_view text, std::int64_t& id) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Keys sorted as texts, the order the other readers of the files know.
std::string IDTextObject(const Services& map) {
  std::map<std::string, std::string> sorted;
  for (const auto& [id, name] : map) sorted[std::to_string(id)] = name;
  futils::JsonWriter w;
  w.BeginObject();
  for (const auto& [id, name] : sorted) {
    w.Key(id);
    w.String(name);
  }
  w.EndObject();
  return w.Take();
}

Services ReadServicesFile() {
  Services map;
  const std::string text = futils::FileGetContents(futils::Root(kIDToServiceFile));
  if (text.empty()) return map;
  try {
    const auto j = nlohmann::json::parse(text);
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
    const auto j = nlohmann::json::parse(text);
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

void DumpFile(const std::string& tag, const char* path, const std::string& text) {
  rplog::Info("{} Dump-to-file : {}", tag, futils::Root(path));
  (void)futils::ReplaceFileIfChanged(futils::Root(path), text, 0644);
}

FullHosts listFullHosts() {
  {
    std::lock_guard lock(mu_b);
    if (!full_hosts().empty()) return full_hosts();
  }
  if (FullHosts fromFile = ReadFullHostsFile(); !fromFile.empty()) {
    std::lock_guard lock(mu_b);
    full_hosts() = fromFile;
    return fromFile;
  }
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {};
  }
  FullHosts loaded = LoadAllHost(*db);
  std::lock_guard lock(mu_b);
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

}  // namespace

namespace detail {

void ClearMaps() {
  {
    std::lock_guard lock(mu_a);
    services() = {};
  }
  std::lock_guard lock(mu_b);
  full_hosts() = {};
}

std::string CallerSlash(const futils::SourceLocation& loc) {
  const std::string tag = futils::CallerTag(loc.file_name(), loc.function_name(), loc.line());
  const auto open = tag.find('[');
  const auto colon = tag.rfind(':');
  if (open == std::string::npos || colon == std::string::npos || colon < open) return tag;
  return fmt::format("{}/func={}/L.{}", tag.substr(0, open),
                     tag.substr(open + 1, colon - open - 1), loc.line());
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
  const std::string tag = futils::GetCalleRuntime();
  constexpr const char* kQuery =
      "SELECT ID,servicename,hosts,enabled,type,MaintenanceSite FROM nginx_services";
  rplog::Debug("{} Load {}", tag, kQuery);
  auto st = db->Prepare(std::string(kQuery) + " ORDER BY zorder");
  if (!st) {
    rplog::Error("{} Query to database failed  {}", tag, st.error().text());
    return {};
  }
  Services all;
  Services enabled;
  FullHosts hosts;
  std::vector<NginxStructs::NginxSingleMainConf> sites;
  while (true) {
    auto step = st->Step();
    if (!step) {
      rplog::Error("{} Query to database failed  {}", tag, step.error().text());
      return {};
    }
    if (!*step) break;
    std::int64_t id = 0, on = 0, type = 0, maintenance = 0;
    std::string name, raw, error;
    // Values from the first unreadable column on stay zero.
    if (ReadInt(*st, 0, id, error)) {
      name = st->Text(1);
      raw = st->Text(2);
      if (ReadInt(*st, 3, on, error) && ReadInt(*st, 4, type, error)) {
        (void)ReadInt(*st, 5, maintenance, error);
      }
    }
    if (!error.empty()) rplog::Error("{} Query to rows failed  {}", tag, error);
    rplog::Info("{} {} \"{}\"", tag, id, name);
    all[id] = name;
    NginxStructs::NginxSingleMainConf site;
    site.ID = id;
    site.Servicename = name;
    site.Hosts = raw;
    site.Enabled = on;
    site.Type = type;
    site.MaintenanceSite = maintenance;
    sites.push_back(std::move(site));
    hosts[id].push_back(raw);
    if (on == 1) enabled[id] = name;
  }
  futils::CreateDir(futils::Root(kDumpDir));
  futils::JsonWriter w;
  w.BeginArray();
  for (const auto& site : sites) NginxStructs::WriteJson(w, site);
  w.EndArray();
  DumpFile(tag, kWriteConfigsFile, w.str());
  DumpFile(tag, kIDToServiceFile, IDTextObject(all));
  DumpFile(tag, kEnabledServicesFile, IDTextObject(enabled));
  std::map<std::string, const std::vector<std::string>*> sorted;
  for (const auto& [id, list] : hosts) sorted[std::to_string(id)] = &list;
  futils::JsonWriter h;
  h.BeginObject();
  for (const auto& [id, list] : sorted) {
    h.Key(id);
    h.BeginArray();
    for (const auto& text : *list) h.String(text);
    h.EndArray();
  }
  h.EndObject();
  DumpFile(tag, kReverseAllHostsFile, h.str());
  return hosts;
}

namespace internal {

HostMap loadFromDB(futils::SourceLocation caller) {
  static const re2::RE2 kTarget("^(.+?)>(.+)");
  const std::string tag = futils::GetCalleRuntime();
  HostMap map;
  for (const auto& [id, texts] : listFullHosts()) {
    for (const auto& text : texts) {
      if (Trim(text).size() < 2) continue;
      for (const auto& raw : Split(text, "||")) {
        const std::string piece = Trim(raw);
        if (piece.size() < 3) continue;
        std::string name;
        std::string h = piece;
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
  detail::RunBackground([] { internal::reloadCacheInternal(); });
}

void CleanCache(futils::SourceLocation caller) {
  rplog::Warn("{} clean cache ({})", futils::GetCalleRuntime(), detail::CallerSlash(caller));
  detail::PublishEmpty();
  detail::ClearMaps();
  for (const char* f : {kWebHostToIDFile, kIDToServiceFile, kReverseAllHostsFile,
                        kEnabledServicesFile}) {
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
    std::lock_guard lock(mu_a);
    if (services().size() > 1) return services();
  }
  Services map = ReadServicesFile();
  if (map.empty()) {
    (void)listFullHosts();
    map = ReadServicesFile();
    if (map.empty()) return {};
  }
  std::lock_guard lock(mu_a);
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
  if (!futils::FileExists(futils::Root(kWriteConfigsFile))) SetCache();
  std::vector<NginxStructs::NginxSingleMainConf> out;
  const std::string text = futils::FileGetContents(futils::Root(kWriteConfigsFile));
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    for (const auto& item : j) {
      NginxStructs::NginxSingleMainConf site;
      if (!NginxStructs::Unmarshal(item.dump(), site)) return {};
      out.push_back(std::move(site));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace HostToID
