#include "sites/SitesBuilder/SitesBuilder.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/staging.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/CleanConfs/CleanConfs.h"
#include "sites/Configs/Configs.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/nginxsites/directories.h"
#include "sites/nginxsites/listen.h"
#include "sites/nginxsites/pieces.h"
#include "sites/sitehooks/certificates.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"

namespace SitesBuilder {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::int64_t, Writer> by_type;
  Writer maintenance;
};

struct LockTable {
  std::mutex mu;
  std::map<std::int64_t, std::unique_ptr<std::mutex>> locks;
};

// The writers and the per-site locks, in one object. Never destroyed: a
// build may still run while the process exits.
struct State {
  Registry writers;
  LockTable locks;
};

State& TheState() {
  static auto* s = new State;
  return *s;
}

Registry& Writers() { return TheState().writers; }
LockTable& Locks() { return TheState().locks; }

// True for a file of one site in a directory shared with the main
// configuration: "<name>.<id>.map" or "<id>.conf"; the main configuration's
// own files ("00_lua.map") stay, or every site's build would rebuild it.
bool IsSiteFile(std::string_view name) {
  if (name.ends_with(".map")) {
    name.remove_suffix(4);
  } else if (name.ends_with(".conf")) {
    name.remove_suffix(5);
  } else {
    return false;
  }
  const std::string_view id = name.substr(name.rfind('.') + 1);
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every file below the staging site directories, sub-directories too, and
// the sites' files among the staging maps, log formats and cache zones.
// nginx's test of the staging tree then reads this site's files alone: what
// earlier builds of a whole rebuild left there made each test slower than
// the last.
void EmptyStagingSiteDirs(std::int64_t id, const std::string& tag) {
  namespace fs = std::filesystem;
  struct Dir {
    const char* path;
    bool sites_only;
  };
  for (const Dir& dir :
       {Dir{"/etc/nginx-temp/builder/reverse.d", false},
        Dir{"/etc/nginx-temp/builder/stream.d", false}, Dir{"/etc/nginx-temp/builder/maps.d", true},
        Dir{"/etc/nginx-temp/builder/logformat", true},
        Dir{"/etc/nginx-temp/builder/caches.d", true}}) {
    std::error_code ec;
    const fs::path root = futils::Root(dir.path);
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      if (dir.sites_only && !IsSiteFile(it->path().filename().string())) continue;
      rplog::Debug("{}({}): Removing {}", tag, id, it->path().string());
      futils::DeleteFile(it->path().string());
    }
  }
}

Built Failed(NginxSingleMainConf site, std::string error) {
  return {std::move(site), {false, std::move(error), {}, {}}};
}

Writer WriterOf(const NginxSingleMainConf& site) {
  auto& registry = Writers();
  std::shared_lock lock(registry.mu);
  if (site.MaintenanceSite == 1) return registry.maintenance;
  if (auto it = registry.by_type.find(site.Type); it != registry.by_type.end()) return it->second;
  return nullptr;
}

// Steps 3 to 16 of a build, under the site's lock.
Built Prepare(std::int64_t id, bool production, bool no_test, bool prepare_only,
              const std::string& tag) {
  auto opened = SqliteConns::NginxConnectRO();
  if (!opened) {
    rplog::Error("{} Error {}", tag, opened.error().text());
    return Failed({}, opened.error().text());
  }
  NginxStructs::DbHandle db = *opened;
  {
    futils::Result<> probe = futils::Fail("no row");
    if (auto st = db->PrepareCached("SELECT 1")) {
      auto step = st->Step();
      probe = !step ? futils::Result<>(step.error()) : futils::Result<>();
    } else {
      probe = st.error();
    }
    if (!probe) {
      rplog::Warn("{} RO connection test failed ({}), falling back to RW", tag,
                  probe.error().text());
      auto rw = SqliteConns::NginxConnectRW();
      if (!rw) {
        rplog::Error("{} RW fallback error: {}", tag, rw.error().text());
        return Failed({}, rw.error().text());
      }
      db = *rw;
    }
  }

  rplog::Debug("{} =====> nginxsites.NginxDumpInfos()", tag);
  DumpInfos::RunSite(db, id);

  NginxSingleMainConf site;
  if (auto head = DumpInfos::GetHeadSites(id)) site = *head;
  site.Db = db;
  csqlite::ConfigureDBPool(*db);
  rplog::Debug("{} Building  Configuration for {}", tag, site.Servicename);
  if (no_test) site.ForceNoCheck = true;

  site = Configs::Single(std::move(site));
  site = Backends::GetBackends(db, std::move(site));
  site = nginxsites::GetCacheExcludesRules(db, std::move(site));
  site = nginxsites::GetDirBackends(db, std::move(site));
  site = sitehooks::IfFrontEndSSL(db, std::move(site));
  site = nginxsites::GetDirectories(*db, std::move(site));
  site = nginxsites::GetServiceName(db, std::move(site));

  auto listen = nginxsites::ListenPortsDirective(site);
  if (!listen) {
    const std::string error = listen.error().text();
    rplog::Error("{} Error {}", tag, error);
    if (UninstallSiteName(site)) {
      if (auto r = NginxService::RunReload(); !r) rplog::Error("{} {}", tag, r.error().text());
    }
    // The console's JSON of the record shows why the site stopped.
    site.ConfOK = false;
    site.ConfError = error;
    return Failed(std::move(site), error);
  }
  site.Listen_port_directive = *listen;

  site = nginxsites::ProxydIntro(std::move(site));
  site = nginxsites::HttpReverseSubFilter(std::move(site));
  if (production) site.ForceProdMode = true;
  if (prepare_only) return {std::move(site), {}};
  BuildResult result = buildSite(site);
  return {std::move(site), std::move(result)};
}

}  // namespace

void RegisterWriter(std::int64_t type, Writer writer) {
  auto& registry = Writers();
  std::unique_lock lock(registry.mu);
  registry.by_type[type] = std::move(writer);
}

void RegisterMaintenanceWriter(Writer writer) {
  auto& registry = Writers();
  std::unique_lock lock(registry.mu);
  registry.maintenance = std::move(writer);
}

void ClearWriters() {
  auto& registry = Writers();
  std::unique_lock lock(registry.mu);
  registry.by_type.clear();
  registry.maintenance = nullptr;
}

std::mutex& getLockForSite(std::int64_t id) {
  auto& table = Locks();
  std::lock_guard lock(table.mu);
  auto& slot = table.locks[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Built Run(std::int64_t id, bool production, bool no_test, bool prepare_only) {
  const std::string tag = futils::GetCalleRuntime();
  // A whole rebuild running on another thread leaves the live tree untested
  // until its end: a live test now would blame this site for its sites.
  nginxtools::LiveTreeTurn turn;
  std::lock_guard site_lock(getLockForSite(id));
  {
    std::lock_guard staging(nginxtools::StagingLock());
    EmptyStagingSiteDirs(id, tag);
  }
  Built built = Prepare(id, production, no_test, prepare_only, tag);
  {
    std::lock_guard staging(nginxtools::StagingLock());
    CleanConfs::Run();
  }
  return built;
}

std::vector<Built> RunGroup(const std::vector<std::int64_t>& ids) {
  const std::string tag = futils::GetCalleRuntime();
  // Alone: the staging lock is held across the sites' locks, against the
  // order of Run, which waits for this turn.
  nginxtools::LiveTreeTurn turn(nginxtools::LiveTreeTurn::Kind::kWhole);
  std::vector<Built> built(ids.size());
  std::vector<Writer> writers(ids.size());
  std::vector<std::size_t> staged;  // the sites whose staging build went through
  std::lock_guard staging(nginxtools::StagingLock());
  EmptyStagingSiteDirs(0, tag);
  {
    nginxtools::StagingGroup group;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::lock_guard site_lock(getLockForSite(ids[i]));
      built[i] = Prepare(ids[i], false, false, true, tag);
      if (!built[i].result.error.empty()) continue;  // it could not be loaded or listen
      const NginxSingleMainConf& site = built[i].site;
      writers[i] = WriterOf(site);
      if (!writers[i]) {
        built[i].result = {false, site.ConfError, {}, {}};
        continue;
      }
      rplog::Info("{} Service {} Type [{}]...", tag, site.Servicename, site.Type);
      NginxSingleMainConf tree = site;
      tree.TempBuilder = true;
      built[i].result = writers[i](true, tree);
      if (built[i].result.ok) staged.push_back(i);
    }
  }
  const std::string main_conf = futils::Root("/etc/nginx-temp/builder/nginx.conf");
  const auto tested = staged.empty() ? futils::Result<>() : nginxtools::CheckConfig(main_conf);
  if (!tested) {
    rplog::Warn("{} {} fails with the {} sites of this group, each is tested alone: {}", tag,
                main_conf, staged.size(), tested.error().text());
  }
  for (const std::size_t i : staged) {
    std::lock_guard site_lock(getLockForSite(ids[i]));
    if (!tested) {
      built[i].result = buildSite(built[i].site);
      continue;
    }
    NginxSingleMainConf tree = built[i].site;
    tree.TempBuilder = false;
    built[i].result = writers[i](false, tree);
  }
  CleanConfs::Run();
  return built;
}

BuildResult buildSite(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Info("{} Service {} Type [{}]...", tag, site.Servicename, site.Type);
  if (site.MaintenanceSite == 1) {
    rplog::Info("{}: Service {} is in Maintenance...(Change config)", tag, site.Servicename);
  }
  const Writer writer = WriterOf(site);
  // A type without writer keeps what loading the record left (a failed row).
  if (!writer) return {false, site.ConfError, {}, {}};

  // The writers share the staging tree and the live tests read every live
  // site file: one site at a time writes and tests. TempBuilder tells the
  // lower packages which tree they write.
  std::lock_guard staging(nginxtools::StagingLock());
  NginxSingleMainConf tree = site;
  if (!site.ForceProdMode) {
    // A build of another site may have run since this one's began.
    EmptyStagingSiteDirs(site.ID, tag);
    tree.TempBuilder = true;
    BuildResult staged = writer(true, tree);
    if (!staged.ok) return staged;
  }
  tree.TempBuilder = false;
  return writer(false, tree);
}

bool UninstallSiteName(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto id = site.ID;
  std::vector<std::string> paths{fmt::format("/etc/nginx/maps.d/ByPassCache.{}.map", id)};
  for (int code : {400, 403, 404, 405, 496, 500, 502, 503, 504, 901}) {
    paths.push_back(fmt::format("/etc/nginx/templates/error_page.{}.{}.html", code, id));
  }
  for (const char* name : {"ServerDebug.{}.conf", "{}.conf", "RemoveHeaders.{}.conf"}) {
    paths.push_back("/etc/nginx/root-directives/" + fmt::format(fmt::runtime(name), id));
  }
  for (const char* name :
       {"nginx-{}.conf", "modsecurity-{}.conf", "crs-{}.conf", "loader-{}.conf"}) {
    paths.push_back("/etc/nginx/modsecurities/" + fmt::format(fmt::runtime(name), id));
  }
  paths.push_back(fmt::format("/etc/nginx/reverse.d/0-{}.conf", id));
  // A stream site's file and its log format go too: a site that cannot
  // listen any more must stop forwarding.
  paths.push_back(fmt::format("/etc/nginx/stream.d/0-{}.conf", id));
  paths.push_back(fmt::format("/etc/nginx/logformat/{}.conf", id));

  bool removed = false;
  for (const auto& path : paths) {
    const std::string full = futils::Root(path);
    if (!futils::FileExists(full)) continue;
    rplog::Warn("{} Removing {}", tag, full);
    futils::DeleteFile(full);
    removed = true;
  }
  return removed;
}

}  // namespace SitesBuilder
