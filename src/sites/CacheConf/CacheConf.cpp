#include "sites/CacheConf/CacheConf.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Configs/Configs.h"
#include "sites/sitehooks/upstreams.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace CacheConf {

namespace {

// Guards `list` and the two files.
std::mutex mu;
BackendsMap& List() {
  static BackendsMap* list = new BackendsMap();  // never destroyed: threads may outlive exit
  return *list;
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
}

BackendsMap Rebuild(const dbpool::HandlePtr& db) {
  const std::string tag = futils::GetCalleRuntime();
  WriteWebHostToID();
  BackendsMap& list = List();
  list.clear();
  auto st = db->Prepare("SELECT ID,hostname,port,ssl,serviceid FROM backends where enabled=1");
  if (!st) {
    rplog::Error("{} Query to database failed  {}", tag, st.error().text());
    return {};
  }
  while (true) {
    auto step = st->Step();
    if (!step) {
      rplog::Error("{} Query to database failed  {}", tag, step.error().text());
      break;
    }
    if (!*step) break;
    BackendList b;
    b.ID = st->Int64(0);
    b.Hostname = st->Text(1);
    b.Port = st->Int64(2);
    b.SSL = st->Int64(3);
    b.function = tag;
    list[st->Int64(4)].push_back(std::move(b));
  }
  const std::string text = MarshalBackendsMap(list);
  futils::CreateDir(futils::Root(Configs::kSnapshotDir));
  if (auto ok = futils::ReplaceFileIfChanged(futils::Root(kBackendsListFile), text, 0644); !ok) {
    rplog::Error("{} Error Saving BackendsList.json {}", tag, ok.error().text());
  }
  return list;
}

// Decodes what it can of the saved list into `list`.
void LoadFile(BackendsMap& list) {
  const std::string text = futils::FileGetContents(futils::Root(kBackendsListFile));
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, entries] : doc.items()) {
    std::int64_t site = 0;
    try {
      site = std::stoll(key);
    } catch (const std::exception&) {
      continue;
    }
    if (!entries.is_array()) continue;
    for (const auto& e : entries) {
      if (!e.is_object()) continue;
      BackendList b;
      b.ID = e.value("ID", std::int64_t{0});
      b.Hostname = e.value("hostname", std::string());
      b.Port = e.value("port", std::int64_t{0});
      b.SSL = e.value("ssl", std::int64_t{0});
      list[site].push_back(std::move(b));
    }
  }
}

std::vector<BackendList> Of(const BackendsMap& list, std::int64_t site) {
  auto it = list.find(site);
  return it == list.end() ? std::vector<BackendList>{} : it->second;
}

}  // namespace

std::string MarshalBackendsMap(const BackendsMap& list) {
  // Keys in ascending text order, as a decoder of the file expects.
  std::map<std::string, const std::vector<BackendList>*> by_text;
  for (const auto& [site, entries] : list) by_text[std::to_string(site)] = &entries;
  futils::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, entries] : by_text) {
    w.Key(key);
    w.BeginArray();
    for (const auto& b : *entries) {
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
  }
  w.EndObject();
  return w.Take();
}

BackendsMap SetBackendlist(const dbpool::HandlePtr& db) {
  std::lock_guard lock(mu);
  return Rebuild(db);
}

std::vector<BackendList> GetReverseBackend(std::int64_t site) {
  std::lock_guard lock(mu);
  BackendsMap& list = List();
  if (list.empty() && futils::FileExists(futils::Root(kBackendsListFile))) {
    LoadFile(list);
    if (list.size() > 1) return Of(list, site);
  }
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {};
  }
  return Of(Rebuild(*db), site);
}

void ResetForTest() {
  std::lock_guard lock(mu);
  List().clear();
}

}  // namespace CacheConf
