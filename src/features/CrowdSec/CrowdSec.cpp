#include "features/CrowdSec/CrowdSec.h"

#include <nlohmann/json.hpp>

#include <string>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace CrowdSec {

std::map<std::int64_t, bool> Sites(bool force) {
  const std::string path = futils::Root(kSitesFile);
  if (force || !futils::FileExists(path)) return Dump();
  std::map<std::int64_t, bool> sites;
  const std::string text(futils::Trim(futils::FileGetContents(path)));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return sites;
  for (const auto& [key, value] : doc.items()) {
    auto id = futils::StrToInt64(key);
    if (value.is_boolean() && value.get<bool>()) sites[id] = true;
  }
  return sites;
}

std::map<std::int64_t, bool> Dump() {
  std::map<std::int64_t, bool> sites;
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return sites;
  }
  constexpr const char* kQuery =
      "SELECT serviceid FROM service_parameters WHERE zkey=? AND zvalue=?";
  auto failed = [&](const futils::Error& e) {
    rplog::Error("{}: {} Error {}", futils::GetCalleRuntime(), kQuery, e.text());
    return std::map<std::int64_t, bool>();
  };
  auto st = (*db)->Prepare(kQuery);
  if (!st) return failed(st.error());
  if (auto b = st->Bind(1, "EnableCrowdSec"); !b) return failed(b.error());
  if (auto b = st->Bind(2, 1); !b) return failed(b.error());
  while (true) {
    auto row = st->Step();
    if (!row) return failed(row.error());
    if (!*row) break;
    auto id = st->StrictInt64(0);
    if (!id) {
      rplog::Error("{} Error while scanning row {}", futils::GetCalleRuntime(), id.error().text());
      return sites;
    }
    sites[*id] = true;
  }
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
