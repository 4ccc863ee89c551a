/*
 * Serves the console routes that rebuild, reload, list and delete reverse-proxy sites, with
 * RegisterSiteRoutes binding the paths to the handlers. A handler that asks RestRestricts returns
 * at once when it says no; after that it either does the work before it replies, so the reply
 * carries the outcome, or hands the work to Background and confirms only the start. The
 * single-site, all-sites and main-configuration rebuilds reload through reverseProxyReload, which
 * starts the after_reload callback once a reload has worked. Tasks given to Background capture
 * their ids, names and callbacks by value, because they can outlast the request.
 */
#include "daemon/HTTPServ/siteroutes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/nginx/nginx.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "control/nginxtools/housekeeping.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "daemon/ClusterMode/ClusterMode.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/HTTPServ/siteid.h"
#include "daemon/ReconfigureAll/ReconfigureAll.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "stats/HostToID/HostToID.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"

namespace HTTPServ {
namespace {

// The files whose change after a main-configuration build asks for a
// reload, in the order they are compared.
constexpr const char* kWatchedFiles[] = {"/etc/nginx/nginx.conf", "/etc/nginx/pagespeed.conf",
                                         "/etc/nginx/ElasticSearch/ElasticSearch.conf"};

// Reads leniently and looks nothing up: "5x" gives 5 and "abc" gives 0, so an id from here may
// name no site. ExistingSiteID is the strict counterpart.
std::int64_t IdParam(const Context& ctx, std::string_view name) {
  return futils::StrToInt(ctx.Param(name));
}

// A reply sent with the server's default content type.
void WritePlain(Context& ctx, std::string_view text) {
  ctx.status = 200;
  ctx.reply.append(text);
}

// "Status", "Info", "Traces" and "Error", the three texts empty.
std::string ShortStatusTrue() {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  for (const char* key : {"Info", "Traces", "Error"}) {
    w.Key(key);
    w.String("");
  }
  w.EndObject();
  return w.Take();
}

// The builds share one staging tree: every step that empties it or builds
// into it holds the staging lock itself.
void BuildMainStagingThenLive() {
  // The live build starts only when the staging build succeeded. This runs as a background task
  // with nobody to report to, so the last result is dropped.
  if (GlobalConfigs::Build(true)) (void)GlobalConfigs::Build(false);
}

}  // namespace

// The router calls a handler with the context alone, so the lambda carries after_reload along. It
// holds a copy, which stays valid after RegisterSiteRoutes and its argument are gone.
Handler Reloading(void (*handler)(Context&, const AfterReload&), const AfterReload& after_reload) {
  return [handler, after_reload](Context& ctx) { handler(ctx, after_reload); };
}

// A failed reload returns before Background is reached, so after_reload is started only for a
// configuration that was loaded. True means that the reload worked, not that the callback has
// finished.
bool reverseProxyReload(const AfterReload& after_reload) {
  if (auto r = NginxService::RunReload(); !r) {
    rplog::Error("{} Reloading reverse Proxy failed with error {}", futils::GetCalleRuntime(),
                 r.error().text());
    return false;
  }
  // The explicit AfterReload around the function pointer gives both arms of the conditional the
  // same type.
  Background("CheckSLAs", after_reload ? after_reload : AfterReload(&nginxWatchdog::CheckSLAs));
  return true;
}

// The handler has filled in its reply before it starts this task, so the build and reload results
// have nowhere to go and are dropped.
void reverseProxyReconfigureSingleHupAction(std::int64_t id, const AfterReload& after_reload) {
  NginxLocalConf::FlushConf(id);
  // The build refreshes this site's cached entries (DumpInfos::RunSite);
  // a forced pass over every site cost seconds at 1,000 sites. It empties
  // the staging tree's site files itself (SitesBuilder::Run) and keeps the
  // staging main configuration: emptying its maps made every one-site
  // build rebuild and test it.
  (void)SitesBuilder::Run(id, false, false, false);
  (void)reverseProxyReload(after_reload);
}

// The MD5 sum of a watched file as nginx would load it: the random value
// that each build of nginx.conf draws is no change. Empty for a missing or
// unreadable file.
std::string WatchedSum(const std::string& path) {
  // With "" for a missing file, one that appears or vanishes during the build compares as changed,
  // while one that is missing both times ("" against "") does not.
  if (!futils::FileExists(path)) return "";
  return futils::Md5String(GlobalConfigs::WithoutStartupValue(futils::FileGetContents(path)));
}

// The sums must be taken before the builds write the files: taken afterwards, both sides would
// match and no reload would follow. The map is keyed by the path under futils::Root, so the second
// loop has to form its paths the same way.
NginxStatus reverseProxyGeneralReconfigurePerform(const AfterReload& after_reload) {
  NginxStatus status = nginxStatus();
  std::map<std::string, std::string> before;
  for (const char* file : kWatchedFiles) {
    const std::string path = futils::Root(file);
    before[path] = WatchedSum(path);
  }
  // The lock is tested ahead of both builds, so with the setting at 1 neither staging nor live is
  // built and no reload is asked for.
  if (sockets::GET_INFO_INT("DisableBuildNginxConfig") == 1) {
    status.Status = false;
    status.Info = "Configuration is locked";
    return status;
  }
  nginxtools::CleanTempDirs();
  // The order matters: || stops at the first failure, so a configuration that fails in staging
  // never gets to the live build.
  if (!GlobalConfigs::Build(true) || !GlobalConfigs::Build(false)) {
    status.Status = false;
    status.Info = "Building Configuration failed";
    return status;
  }
  // Traces is optional and gets its list here. The pushes through -> further down rely on this
  // line having run.
  status.Traces.emplace().push_back("Building Configuration success");

  bool changed = false;
  // The loop does not stop at the first difference, so the traces name all the changed files: if
  // nginx.conf and pagespeed.conf both differ, two lines are added and one reload follows.
  for (const char* file : kWatchedFiles) {
    const std::string path = futils::Root(file);
    if (WatchedSum(path) != before[path]) {
      status.Traces->push_back(path + " as changed, reloading the service");
      changed = true;
    }
  }
  // Three equal sums mean that nginx already runs with these files. The reply is a success without
  // a reload, and after_reload is not started.
  if (!changed) {
    status.Status = true;
    status.Info = "Building Configuration Success";
    status.Traces->push_back("Nothing as changed");
    return status;
  }
  if (reverseProxyReload(after_reload)) {
    status.Status = true;
    status.Info = "Reloading reverse-proxy service Success";
  } else {
    status.Status = false;
    status.Info = "Reloading reverse-proxy service failed";
    status.Traces->push_back(status.Info);
  }
  return status;
}

// Works in two passes: the first clears the flags and collects the ids, the second rebuilds those
// sites from the changed rows. With sites 3 and 8 flagged that makes two updates, two builds and
// one reload at the end. With no site flagged the builds fall away, but the reload is still asked
// for.
void removeDefaults() {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::connectRW("nginx.db");
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return;
  }
  csqlite::ConfigureDBPool(**db);
  constexpr const char* kQuery = "SELECT ID FROM nginx_services WHERE isDefault=1";
  std::vector<std::int64_t> ids;
  {
    // The statement lives only in this inner block and is destroyed before the rebuilds, so its
    // read of nginx.db is not left open while SitesBuilder runs.
    auto rows = (*db)->Prepare(kQuery);
    if (!rows) {
      rplog::Error("nginx_sites: {} Error {}", kQuery, rows.error().text());
      return;
    }
    for (;;) {
      auto next = rows->Step();
      if (!next) {
        rplog::Error("nginx_sites: {} Error rows.Next() {}", kQuery, next.error().text());
        return;
      }
      if (!*next) break;
      // An ID that cannot be read ends the run instead of letting a made-up id reach the UPDATE.
      auto id = rows->StrictInt64(0);
      if (!id) {
        rplog::Error("nginx_sites: {} Error rows.Next() {}", kQuery, id.error().text());
        return;
      }
      if (auto r = (*db)->Exec("UPDATE nginx_services SET isDefault=0 WHERE ID=?", *id); !r) {
        rplog::Error("{} Error UPDATE {}", tag, r.error().text());
        return;
      }
      rplog::Info("{} Disable default server for site id {}", tag, *id);
      // Added only after its UPDATE succeeded, so the second pass covers just the sites whose flag
      // was cleared.
      ids.push_back(*id);
    }
  }
  for (const std::int64_t id : ids) {
    rplog::Info("{} Update Site ID {} for default site", tag, id);
    (void)SitesBuilder::Run(id, false, false, false);
  }
  (void)nginx::Reload();
}

// Waits for the settings start-up before it answers, unlike reverseProxyGeneralReconfigure, which
// queues StartUP in the background. The temporary cache is emptied first, so nothing old is left
// in it when the settings are loaded again.
void restReload(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  sockets::ResetTempCache();
  NginxSettings::StartUPAndWait();
  OutTrue(ctx);
}

// The reply says only that the task was handed over; how the run ends does not show in it.
void ReconfigureAndRestart(Context& ctx) {
  Background("ReconfigureAll.Run", [] { ReconfigureAll::Run(); });
  OutTrue(ctx);
}

// Replies without waiting for the builds. A staging failure, which keeps the live build from
// starting, therefore does not show in the reply.
void BuildConfig(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  Background("GlobalConfigs.Build", &BuildMainStagingThenLive);
  OutTrue(ctx);
}

void CachedSite(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::string tag = futils::GetCalleRuntime();
  // For an unknown id the helper has already written its answer into the reply, so this handler
  // must return without adding a second one.
  const std::optional<std::int64_t> site = ExistingSiteID(ctx, "serviceid");
  if (!site) return;
  const std::int64_t id = *site;
  NginxStructs::NginxSingleMainConf config;
  const std::string path = NginxLocalConf::ConfigPath(id);
  if (futils::FileExists(path)) {
    if (auto r = NginxStructs::Unmarshal(futils::FileGetContents(path), config); !r) {
      rplog::Error("{} {}: {}", tag, path, r.error().text());
    }
  } else {
    // Without a file for the site the record comes from GetConfig, so the reply still has its
    // "config" object.
    rplog::Warn("{} {} not found", tag, path);
    config = NginxLocalConf::GetConfig(id);
  }
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("config");
  NginxStructs::WriteJson(w, config);
  w.Key("Error");
  w.String("");
  w.EndObject();
  WritePlain(ctx, w.str());
}

void FlushCachedSite(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The id is read here and captured by value, since ctx belongs to the request and may be gone
  // when the task runs.
  const std::int64_t id = IdParam(ctx, "serviceid");
  Background("NginxLocalConf.FlushConf", [id] { NginxLocalConf::FlushConf(id); });
  OutTrue(ctx);
}

void ListAllSites(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const auto sites = HostToID::WriteConfigsLoad();
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("sites");
  // An empty list goes out as null and not as [], so a client has to accept both forms of "sites".
  if (sites.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& site : sites) NginxStructs::WriteJson(w, site);
    w.EndArray();
  }
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

void ListIDToHosts(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // Keys of a JSON map go out sorted as text: "10" before "2".
  std::map<std::string, std::string> sites;
  for (const auto& [id, name] : HostToID::GetCachedServices()) sites[std::to_string(id)] = name;
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("sites");
  // With no sites this stays an empty object, {}, where ListAllSites writes null.
  w.BeginObject();
  for (const auto& [id, name] : sites) {
    w.Key(id);
    w.String(name);
  }
  w.EndObject();
  w.Key("Error");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

// The reply is composed before the clean-up and the compile, so its true Status confirms the
// request and not the build.
void reverseProxyGeneralReconfigureHup(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  sockets::ResetTempCache();
  NginxStatus status = nginxStatus();
  status.Status = true;
  WriteJSON(ctx, NginxStatusJSON(status));
  // Finished before the compile is queued, so this clean-up cannot remove files that the compile
  // is writing.
  nginxtools::CleanTempDirs();
  Background("ClusterMode.CompileAllSites", [] { (void)ClusterMode::CompileAllSites(); });
}

// Restart and compile are two separate background tasks. The handler waits for neither, and both
// results are dropped, so the reply cannot tell whether nginx came back up.
void reverseProxyRestartHup(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  Background("NginxService.Restart", [] { (void)NginxService::Restart(); });
  WriteJSON(ctx, ShortStatusTrue());
  nginxtools::CleanTempDirs();
  Background("ClusterMode.CompileAllSites", [] { (void)ClusterMode::CompileAllSites(); });
}

void reverseProxyGeneralReconfigure(Context& ctx, const AfterReload& after_reload) {
  if (!RestRestricts(ctx)) return;
  nginxtools::CleanTempDirs();
  sockets::ResetTempCache();
  // Runs inside the request, so the reply reports how the builds and, where the files changed, the
  // reload ended.
  const NginxStatus status = reverseProxyGeneralReconfigurePerform(after_reload);
  rplog::Info("{} Reloading memory", futils::GetCalleRuntime());
  // Queued whatever the status is, so the settings are loaded again even after a locked or failed
  // build.
  Background("NginxSettings.StartUP", [] { NginxSettings::StartUP(); });
  WriteJSON(ctx, NginxStatusJSON(status));
}

// The quick counterpart of reverseProxyReconfigureSingle: it answers true before the build starts,
// so a failed build does not show in the reply.
void reverseProxyReconfigureSingleHup(Context& ctx, const AfterReload& after_reload) {
  if (!RestRestricts(ctx)) return;
  const std::string tag = futils::GetCalleRuntime();
  sockets::ResetMemoryCache();
  WritePlain(ctx, ShortStatusTrue());
  const std::int64_t id = IdParam(ctx, "siteid");
  rplog::Warn("{} Force to clean memory", tag);
  rplog::Info("{} Requesting via API to build the reverse-proxy site {}", tag, id);
  Background("reverseProxyReconfigureSingleHupAction",
             [id, after_reload] { reverseProxyReconfigureSingleHupAction(id, after_reload); });
}

void reverseProxyReconfigureSingle(Context& ctx, const AfterReload& after_reload) {
  if (!RestRestricts(ctx)) return;
  NginxStatus status = nginxStatus();
  const std::int64_t id = IdParam(ctx, "siteid");
  // Only this site's cached entries: the build refreshes them itself. The
  // staging tree is emptied of site files by the build, its main
  // configuration kept (as in reverseProxyReconfigureSingleHupAction).
  const auto built = SitesBuilder::Run(id, false, false, false);
  // Only a successful build leads to a reload here, whereas reverseProxyReconfigureSingleHupAction
  // reloads either way.
  if (built.result.ok) {
    rplog::Info("reverseProxyReconfigureSingle:: The Configuration of reverse-proxy {} Success",
                id);
    status.Status = true;
    status.Info.clear();
    status.Error.clear();
    WriteJSON(ctx, NginxStatusJSON(status));
    // The reload follows in the background, so the true Status speaks for the build and does not
    // say that nginx has loaded it yet.
    Background("reverseProxyReload", [after_reload] { (void)reverseProxyReload(after_reload); });
    return;
  }
  rplog::Error("The Configuration of reverse-proxy {} failed", id);
  status.Status = false;
  // Info names the site and Error holds the builder's reason: for id 12 with Servicename
  // example.com, Info reads "Building site id 12,example.com failed".
  status.Info = fmt::format("Building site id {},{} failed", id, built.site.Servicename);
  status.Error = built.result.error;
  WriteJSON(ctx, NginxStatusJSON(status));
}

// Has three outcomes: nothing built, which ends without a reload; built but refused by the live
// test, which reloads if some sites passed; and live, which always queues the reload. In all three
// the reply is written first.
void reverseProxyReconfigureAll(Context& ctx, const AfterReload& after_reload) {
  if (!RestRestricts(ctx)) return;
  const std::string tag = futils::GetCalleRuntime();
  NginxStatus status = nginxStatus();
  const auto compiled = ClusterMode::CompileAllSites();
  if (!compiled.built) {
    // Locked or the main configuration failed: nothing was compiled, and a
    // reload would only load what was there before.
    rplog::Error("{} The Configuration of all reverse-proxies failed", tag);
    status.Status = false;
    status.Info = "Building all sites failed";
    // The compile result is used here only as built or not built, so the lock setting is read to
    // choose between the two texts.
    status.Error = sockets::GET_INFO_INT("DisableBuildNginxConfig") == 1
                       ? "Configuration is locked"
                       : "Building Configuration failed";
    WriteJSON(ctx, NginxStatusJSON(status));
    return;
  }
  if (!compiled.went_live()) {
    // The live test refused the tree (or ran out of time): the sites it
    // names went back. Those that passed still need the reload.
    rplog::Error("{} The Configuration of all reverse-proxies failed", tag);
    status.Status = false;
    status.Info = "Building all sites failed";
    status.Error = compiled.live_error;
    WriteJSON(ctx, NginxStatusJSON(status));
    // With 10 sites and 3 put back, 7 new configurations still wait for nginx to load them. With
    // 10 of 10 put back nothing new is in place, and the reload is left out.
    if (compiled.put_back < compiled.sites) {
      Background("reverseProxyReload", [after_reload] { (void)reverseProxyReload(after_reload); });
    }
    return;
  }
  rplog::Info("{} The Configuration of all reverse-proxies Success", tag);
  status.Status = true;
  status.Info = "Building all sites OK";
  status.Error.clear();
  WriteJSON(ctx, NginxStatusJSON(status));
  Background("reverseProxyReload", [after_reload] { (void)reverseProxyReload(after_reload); });
}

void reverseProxyDeleteSite(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::int64_t id = IdParam(ctx, "serviceid");
  // Both steps sit in one task so that the clean-up starts only after the removal has returned,
  // whatever its result was.
  Background("nginxtools.RemoveWebsite", [id] {
    (void)nginxtools::RemoveWebsite(id);
    (void)nginxtools::CleanWebAndProxies(true);
  });
  // The caller gets HTTP 200 with an empty body.
  ctx.status = 200;
}

void reverseProxyRemoveDefaults(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The reply does not wait for this task; database errors that removeDefaults meets go to the log
  // alone.
  Background("removeDefaults", &removeDefaults);
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(true);
  w.Key("Info");
  w.String("");
  w.EndObject();
  WriteJSON(ctx, w.str());
}

void ReConfigureByCertificate(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // Decoded before the task is queued, so "%2A.example.com" is looked up as "*.example.com". The
  // string is then moved into the lambda, which owns it once the request has ended.
  std::string name = futils::UrlDecode(ctx.Param("certificate"));
  Background("ReconfigureAll.ReConfigureFromCertificate",
             [name = std::move(name)] { (void)ReconfigureAll::ReConfigureFromCertificate(name); });
  OutTrue(ctx);
}

void ReconfigureFromCertificateID(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // The segment is called "certificate" here too but carries a number, and it is read leniently:
  // "abc" becomes 0.
  const std::int64_t id = futils::StrToInt(futils::UrlDecode(ctx.Param("certificate")));
  Background("ReconfigureAll.ReconfigureFromCertificateID",
             [id] { ReconfigureAll::ReconfigureFromCertificateID(id); });
  OutTrue(ctx);
}

// A handler that takes after_reload has to be wrapped in Reloading to fit the table; the others
// are plain functions of the context. Two paths, hupreconfigure and hupall, lead to the same
// handler.
void RegisterSiteRoutes(Router& router, const AfterReload& after_reload) {
  struct Entry {
    const char* path;
    Handler handler;
    Cost cost;
  };
  // kLong: the handler itself builds, reloads or waits on the staging tree.
  const Entry entries[] = {
      {"/reload", &restReload, Cost::kLong},
      {"/reconfigure/restart", &ReconfigureAndRestart, Cost::kQuick},
      {"/site/{serviceid}", &CachedSite, Cost::kQuick},
      {"/flush/{serviceid}", &FlushCachedSite, Cost::kQuick},
      {"/sites/list", &ListAllSites, Cost::kQuick},
      {"/sites/ids", &ListIDToHosts, Cost::kQuick},
      {"/reverse-proxy/hupreconfigure", &reverseProxyGeneralReconfigureHup, Cost::kLong},
      {"/reverse-proxy/hupall", &reverseProxyGeneralReconfigureHup, Cost::kLong},
      {"/reverse-proxy/restarthup", &reverseProxyRestartHup, Cost::kLong},
      {"/reverse-proxy/reconfigure", Reloading(&reverseProxyGeneralReconfigure, after_reload),
       Cost::kLong},
      {"/reverse-proxy/singlehup/{siteid}",
       Reloading(&reverseProxyReconfigureSingleHup, after_reload), Cost::kQuick},
      {"/reverse-proxy/single/{siteid}", Reloading(&reverseProxyReconfigureSingle, after_reload),
       Cost::kLong},
      {"/reverse-proxy/all", Reloading(&reverseProxyReconfigureAll, after_reload), Cost::kLong},
      {"/reverse-proxy/delete/{serviceid}", &reverseProxyDeleteSite, Cost::kQuick},
      {"/reverse-proxy/RemoveDefaults", &reverseProxyRemoveDefaults, Cost::kQuick},
      {"/build/main", &BuildConfig, Cost::kQuick},
      {"/reconfigure/bycertificate/{certificate}", &ReConfigureByCertificate, Cost::kQuick},
      {"/reconfigure/bycertificateid/{certificate}", &ReconfigureFromCertificateID, Cost::kQuick},
  };
  for (const Entry& e : entries) {
    // A route that the router refuses is logged and the loop goes on, so one bad entry does not
    // keep the later ones from being registered.
    if (auto r = router.GET(e.path, e.handler, e.cost); !r) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    }
  }
}

}  // namespace HTTPServ
