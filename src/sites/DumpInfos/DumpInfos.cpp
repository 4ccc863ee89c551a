/*
 * Drives the refresh by calling the owning modules one after another, either for the whole of
 * nginx.db or for one site id. The forced variant opens its own handle, empties the host-to-site
 * dumps and then joins the same whole pass. The two readers at the end start a refresh themselves
 * when the file they need does not exist, so callers need not order a pass first.
 */
#include "sites/DumpInfos/DumpInfos.h"

#include <nlohmann/json.hpp>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/jsondecode.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/CacheConf/CacheConf.h"
#include "sites/HeadSites/HeadSites.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/Params/Params.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/handle.h"

namespace DumpInfos {

void Run(const NginxStructs::DbHandle& db, bool force) {
  const std::string tag = futils::GetCalleRuntime();
  // A few files per site: synced once, when the pass ends.
  futils::DeferredSync sync;
  CacheConf::SetBackendlist(db);
  sitehooks::HostToIDSetCache();
  auto head = HeadSites::Set(db);
  NginxLocalConf::WriteConfigs();
  sitehooks::CrowdSecSites(force);
  if (!head) rplog::Error("{}: {}", tag, head.error().text());
  (void)Params::DumpInfos();
}

void RunSite(const NginxStructs::DbHandle& db, std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  CacheConf::SetSiteBackends(db, id);
  const auto site = sitehooks::HostToIDSetSite(id);
  auto head = HeadSites::SetSite(db, id);
  // Without a record there is nothing to write, and an existing JSON file of that site stays on
  // disk.
  if (site) NginxLocalConf::WriteSiteConfig(*site);
  sitehooks::CrowdSecSites(false);
  if (!head) rplog::Error("{}: {}", tag, head.error().text());
  Params::DumpSiteInfos(id);
}

void RunForce() {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Info("{} Cleaning Cache memory Database", tag);
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return;
  }
  sitehooks::HostToIDCleanCache();
  csqlite::ConfigureDBPool(**db);
  Run(*db, true);
}

futils::Result<NginxStructs::NginxSingleMainConf> GetHeadSites(std::int64_t id) {
  // Only a missing file starts a pass; an id that the existing snapshot lacks gets the empty
  // record at once.
  if (!futils::FileExists(futils::Root(HeadSites::kSnapshotFile))) RunForce();
  if (auto site = HeadSites::Find(id)) return std::move(*site);
  return NginxStructs::NginxSingleMainConf();
}

std::map<std::int64_t, std::string> ListEnabledServices() {
  const std::string path = futils::Root(kEnabledServicesFile);
  if (!futils::FileExists(path)) sitehooks::HostToIDSetCache();
  std::map<std::int64_t, std::string> out;
  try {
    const auto doc = futils::DecodeJson(futils::FileGetContents(path)).value();
    for (const auto& [key, value] : doc.items()) {
      // A value that is not a string throws to the handler below, and the entries stored before it
      // are still returned.
      out[futils::StrToInt(key)] = value.get<std::string>();
    }
  } catch (const std::exception& e) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), e.what());
  }
  return out;
}

}  // namespace DumpInfos
