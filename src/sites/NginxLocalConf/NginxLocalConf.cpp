/*
 * Answers requests for site records from per-site JSON files and builds those files from nginx.db
 * when needed. GetConfig reads a file, and when there is none it loads the site, stores it and
 * reads it back. WriteConfigs and WriteSiteConfig share WriteConfig, which lays fresh database
 * values over the stored record so that verdicts saved through SetConfig survive. FlushConf
 * instead deletes the file and starts over from the database. The list functions scan the
 * directory and pick records by one error flag.
 */
#include "sites/NginxLocalConf/NginxLocalConf.h"

#include <fmt/core.h>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/CacheConf/CacheConf.h"
#include "sites/Configs/Configs.h"
#include "sites/HeadSites/HeadSites.h"
#include "sites/Params/Params.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/handle.h"

namespace NginxLocalConf {

namespace {

std::string Dir() { return futils::Root(kConfigDir); }

std::string SlaUrisPath(std::int64_t id) {
  return fmt::format("{}/{}", futils::Root(kSlaUrisDir), id);
}

// futils::ReplaceFile writes "<name>.XXXXXX" beside the target: such a
// file belongs to a write in progress, not to a stray program.
bool IsReplaceTemp(std::string_view name) {
  // The length 12 is ".json." plus six random characters: in "12.json.Ab12Cd" the match is at 2
  // and the name has 14 characters, so 14 - 2 = 12.
  const auto at = name.rfind(".json.");
  return at != std::string_view::npos && name.size() - at == 12;
}

NginxSingleMainConf loadConfig(const std::string& path) {
  const std::string tag = futils::GetCalleRuntime();
  NginxSingleMainConf record;
  if (!futils::FileExists(path)) {
    rplog::Error("{} Error {} {}", tag, path, "no such file or directory");
    return record;
  }
  const std::string text = futils::FileGetContents(path);
  if (auto r = NginxStructs::Unmarshal(text, record); !r) {
    rplog::ErrorWith(r.error(), "{} Error unmarshalling {}", tag, path);
    // With the broken file gone, the next GetConfig finds none and rebuilds it from nginx.db.
    futils::DeleteFile(path);
    return record;
  }
  // The SLA file is found by the ID inside the record, not by the file name, and its content
  // replaces whatever SlaUris the JSON held.
  const std::string sla = SlaUrisPath(record.ID);
  if (futils::FileExists(sla)) record.SlaUris = futils::FileGetContents(sla);
  return record;
}

// Failures are reported inside the record through ConfOK and ConfError. Callers compare the
// returned ID with the one they asked for before they write a file.
NginxSingleMainConf loadSiteConfig(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  auto head = HeadSites::Get(id);
  if (!head) {
    NginxSingleMainConf r;
    r.ConfOK = false;
    r.ConfError = fmt::format("{} Error {}", tag, head.error().text());
    rplog::Error("{}", r.ConfError);
    return r;
  }
  if (head->ID != id) {
    // No such site: nothing to load, and no site 0 to build.
    NginxSingleMainConf r;
    r.ConfOK = false;
    r.ConfError = fmt::format("{} no site {} in nginx.db", tag, id);
    rplog::Warn("{}", r.ConfError);
    return r;
  }
  NginxSingleMainConf record = std::move(*head);
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    record.ConfOK = false;
    record.ConfError = fmt::format("{} Error {}", tag, db.error().text());
    rplog::Error("{}", record.ConfError);
    return record;
  }
  // Configs::Single is given nothing but the record, so the database handle has to be in it before
  // the call.
  record.Db = *db;
  rplog::Debug("{} Building  Configuration for {}", tag, record.Servicename);
  record = Configs::Single(std::move(record));
  rplog::Info("{} [SUCCESS]", tag);
  return record;
}

// A failed write is only logged. In GetConfig the read that follows then finds no file and returns
// an empty record.
void WriteCompact(std::int64_t id, const std::string& path, const NginxSingleMainConf& record) {
  if (auto w = futils::ReplaceFileIfChanged(path, NginxStructs::Marshal(record), 0644); !w) {
    rplog::Error("{} ServiceID:{} {} {}", futils::GetCalleRuntime(), id, path, w.error().text());
  }
}

// Keeps the records of the site files whose flag matches.
std::vector<NginxSingleMainConf> Filter(const std::vector<std::string>& paths,
                                        std::int64_t NginxSingleMainConf::*flag,
                                        std::int64_t value) {
  std::vector<NginxSingleMainConf> out;
  for (const auto& path : paths) {
    // loadConfig deletes a file it can't decode, and the empty record it returns is still tested.
    // Its error flags are 0, so a list asking for 0 can hold an entry with ID 0.
    NginxSingleMainConf r = loadConfig(path);
    if (r.*flag == value) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string ConfigPath(std::int64_t id) { return fmt::format("{}/{}.json", Dir(), id); }

bool IsSiteFile(std::string_view name) {
  // The number is taken up to the first dot, not the last. "backends.12.json" therefore yields
  // "backends", which converts to 0 and is refused, while "12.json" yields 12.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || !name.ends_with(".json")) return false;
  return futils::StrToInt(name.substr(0, dot)) != 0;
}

NginxSingleMainConf GetConfig(std::int64_t id, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string from = Configs::CallSite(caller);
  if (id == 0) {
    rplog::Error("{} ServiceID == 0 REFUSED from {}", tag, from);
    return NginxSingleMainConf();
  }
  const std::string path = ConfigPath(id);
  if (!futils::FileExists(path)) {
    rplog::Warn("{} ServiceID:{}  [{}] no such file ({}) -> loadSiteConfig()", tag, id, path, from);
    NginxSingleMainConf loaded = loadSiteConfig(id);
    // An ID that doesn't match means the site is unknown or its head record couldn't be read.
    // Returning here keeps an empty record from being stored under this id.
    if (loaded.ID != id) return loaded;
    futils::CreateDir(Dir());
    WriteCompact(id, path, loaded);
  }
  // A freshly built record is also read back from disk, so the first call and later ones give the
  // same view: fields that aren't serialized are absent and the SLA file is applied.
  return loadConfig(path);
}

futils::Result<> SetConfig(const NginxSingleMainConf& record) {
  const std::string tag = futils::GetCalleRuntime();
  futils::CreateDir(Dir());
  const std::string path = ConfigPath(record.ID);
  // The stored file is indented here but compact when WriteCompact makes it; loadConfig reads
  // both.
  futils::JsonWriter w(2);
  NginxStructs::WriteJson(w, record);
  if (auto r = futils::ReplaceFileIfChanged(path, w.str(), 0644); !r) {
    rplog::Error("{} Error writing config {} {}", tag, path, r.error().text());
    return futils::Wrap("failed to write to file: " + r.error().text(), r.error());
  }
  // Replacing a file puts a new one in its place that belongs to the writing process, so the owner
  // is set after the write.
  futils::ChownFile(path, "www-data", "www-data");
  futils::CreateDir(futils::Root(kSlaUrisDir));
  // A short or empty SlaUris doesn't remove an existing SLA file. The old list stays in force,
  // since loadConfig prefers that file to the JSON.
  if (record.SlaUris.size() > 3) {
    const std::string sla = SlaUrisPath(record.ID);
    // The main record is already stored at this point, so a failure here is logged and the call
    // still succeeds.
    if (auto r = futils::ReplaceFileIfChanged(sla, record.SlaUris, 0644); !r) {
      rplog::Error("{} Error writing config {} {}", tag, sla, r.error().text());
    }
  }
  return {};
}

void FlushConf(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = ConfigPath(id);
  rplog::Warn("{} Flush config file {}", tag, path);
  // The order matters: the file and the cached parameters go first and the read-only connection is
  // renewed, and only then is the site loaded. Loading earlier could bring old values back into
  // the new file.
  futils::DeleteFile(path);
  futils::CreateDir(Dir());
  Params::CleanInfos(id);
  SqliteConns::RefreshNginxRO();
  (void)Params::DumpInfos();
  NginxSingleMainConf loaded = loadSiteConfig(id);
  if (auto db = SqliteConns::NginxConnectRO()) CacheConf::SetBackendlist(*db);
  // An unknown id ends up with no file, because the old one was deleted above and nothing is
  // written for it.
  if (loaded.ID == id) WriteCompact(id, path, loaded);
}

namespace {

// Brings the file of one site of the host-to-site list up to date; false
// when the site has no file to have (id 0, disabled), which goes.
bool WriteConfig(const NginxSingleMainConf& site, const NginxStructs::DbHandle& db,
                 const std::string& tag) {
  const std::string path = ConfigPath(site.ID);
  if (site.ID == 0 || site.Enabled == 0) {
    futils::DeleteFile(path);
    return false;
  }
  const std::int64_t dynamics =
      futils::StrToInt(Params::GETinfo("ForwardServersDynamics", site.ID));
  const std::string remote = Configs::parseRemotePath(Params::GETinfo("RemotePath", site.ID));
  const std::string host_header = Params::GETinfo("HostHeader", site.ID);
  NginxSingleMainConf record;
  // A file that can't be decoded comes back as a record with ID 0, which the comparison below
  // treats like a file of another site.
  if (futils::FileExists(path)) record = GetConfig(site.ID);
  // A file of another id (or none that decodes) is made again from nginx.db.
  const bool kept = record.ID == site.ID;
  if (!kept) {
    record = NginxSingleMainConf();
    record.ID = site.ID;
  }
  // Just these fields are taken from the site list and the parameters. The rest of a kept record,
  // such as BackendErr and FrontendErr, goes through to the loaders with its stored values.
  record.Servicename = site.Servicename;
  record.Db = db;
  record.Enabled = site.Enabled;
  record.Type = site.Type;
  record.Hosts = site.Hosts;
  record.MaintenanceSite = site.MaintenanceSite;
  record.ForwardServersDynamics = dynamics;
  record.RemotePath = remote;
  record.HostHeader = host_header;
  if (kept) {
    record = Backends::GetBackends(db, std::move(record));
    record = Configs::Single(std::move(record));
  } else {
    record = Configs::Single(std::move(record));
    record = Backends::GetBackends(db, std::move(record));
    rplog::Info("{} Create local configuration [{}] for ID {}", tag, path, site.ID);
  }
  if (auto r = SetConfig(record); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
  // True means that the site is meant to have a file; a failed SetConfig is logged but still
  // counted by WriteConfigs.
  return true;
}

// Without a reader of nginx.db the loaders would fill nothing: the files
// stay as they are rather than be rewritten emptied.
futils::Result<NginxStructs::DbHandle> Reader(const std::string& tag) {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return db.error();
  }
  // Both callers write site files next, so the directory is made here once.
  futils::CreateDir(Dir());
  return *db;
}

}  // namespace

void WriteConfigs() {
  const std::string tag = futils::GetCalleRuntime();
  auto db = Reader(tag);
  if (!db) return;
  int count = 0;
  // Sites missing from this list are not visited, so their files stay as they are. Removal happens
  // for listed entries that are disabled or have ID 0.
  for (const auto& site : sitehooks::WriteConfigsLoad()) {
    if (WriteConfig(site, *db, tag)) ++count;
  }
  if (count != 0) rplog::Info("{} Updated {} configuration(s) in local disk", tag, count);
}

void WriteSiteConfig(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = Reader(tag);
  if (!db) return;
  if (WriteConfig(site, *db, tag)) rplog::Info("{} Updated 1 configuration(s) in local disk", tag);
}

std::vector<std::string> ListConfigs() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string dir = Dir();
  std::vector<std::string> out;
  for (const auto& name : futils::DirectoryScan(dir)) {
    const std::string path = dir + "/" + name;
    if (name == "0.json") {
      futils::DeleteFile(path);
      continue;
    }
    // A name without a dot, such as "README", is never deleted. Other JSON files, such as
    // "backends.7.json", stay on disk too but aren't listed as sites.
    if (name.find('.') != std::string::npos && !name.ends_with(".json")) {
      // Deleting a temporary file would make the final rename of a running SetConfig fail.
      if (IsReplaceTemp(name)) continue;
      rplog::Warn("{} {} is not json file", tag, name);
      futils::DeleteFile(path);
      continue;
    }
    if (IsSiteFile(name)) out.push_back(path);
  }
  return out;
}

std::vector<NginxSingleMainConf> GetBackendsOK() {
  return Filter(ListConfigs(), &NginxSingleMainConf::BackendErr, 0);
}

// A flag value other than 0 and 1 puts a site in neither the OK nor the BAD list.
std::vector<NginxSingleMainConf> GetBackendsBAD() {
  return Filter(ListConfigs(), &NginxSingleMainConf::BackendErr, 1);
}

std::vector<NginxSingleMainConf> GetFrontendErrBAD() {
  return Filter(ListConfigs(), &NginxSingleMainConf::FrontendErr, 1);
}

std::vector<NginxSingleMainConf> GetFrontendErrOk() {
  // Scans by itself instead of calling ListConfigs, so this query doesn't remove stray files.
  // loadConfig can still delete an undecodable site file.
  const std::string dir = Dir();
  std::vector<std::string> paths;
  for (const auto& name : futils::DirectoryScan(dir)) {
    if (IsSiteFile(name)) paths.push_back(dir + "/" + name);
  }
  return Filter(paths, &NginxSingleMainConf::FrontendErr, 0);
}

}  // namespace NginxLocalConf
