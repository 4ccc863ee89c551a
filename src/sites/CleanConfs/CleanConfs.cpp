/*
 * Deletes generated nginx files whose site is not enabled. Run empties the staging directories
 * first, then reads the enabled ids from nginx.db, and only after a complete read sweeps the live
 * directories, taking the site number out of each file name. SweepOnce scopes form a chain per
 * thread: while one is open, Run only marks the outermost, whose destructor calls Run again to do
 * the sweep. Removed stream files lead to a reload if nginx is running.
 */
#include "sites/CleanConfs/CleanConfs.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/staging.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace CleanConfs {

namespace {

constexpr const char* kStagingDirs[] = {
    "/etc/nginx-temp/builder/reverse.d",       "/etc/nginx-temp/builder/backends.d",
    "/etc/nginx-temp/builder/root-directives", "/etc/nginx-temp/builder/pagespeed",
    "/etc/nginx-temp/builder/stream.d",        "/etc/nginx-temp/builder/upstream.d",
};

using Enabled = std::set<std::int64_t>;

// Innermost open scope of this thread, null when there is none. Being thread-local, a scope never
// holds back the sweep of a Run on another thread.
thread_local SweepOnce* t_sweep = nullptr;

void cleanTempFolders() {
  // Builders of the staging tree hold this lock while they write and test.
  std::lock_guard staging(nginxtools::StagingLock());
  const std::string tag = futils::GetCalleRuntime();
  for (const char* dir : kStagingDirs) {
    const std::string path = futils::Root(dir);
    if (futils::IsDirDirectory(path)) {
      // Files only: the sub-directories stay for the builders.
      auto files = futils::ScanDir(path);
      // A directory that cannot be listed is skipped, and the remaining ones are still emptied.
      if (!files) continue;
      for (const auto& file : *files) {
        rplog::Debug("{}: Removing {}", tag, file);
        futils::DeleteFile(file);
      }
      continue;
    }
    // A missing directory is created and handed to the nginx user, so all six exist after a run
    // that meets no errors.
    rplog::Debug("{} Creating Directory [{}]", tag, path);
    futils::CreateDir(path);
    futils::ChownFolder(path, "nginx", "nginx");
  }
}

// The site number `re` captures in `name`; 0 when it does not match.
std::int64_t SiteNumber(const re2::RE2& re, std::string_view name) {
  std::string digits;
  // The match may start anywhere in the name, so a pattern has to carry its own anchors. With the
  // server pattern, "0-12.conf" gives 12.
  if (!re2::RE2::PartialMatch(name, re, &digits)) return 0;
  return futils::StrToInt(digits);
}

// Removes the files of `dir` whose site number (by `re`) is not enabled;
// answers how many went.
int Sweep(const std::string& tag, std::string_view dir, const re2::RE2& re, const Enabled& sites) {
  rplog::Info("{} scanning {} directory", tag, dir);
  const std::string base = futils::Root(dir);
  int removed = 0;
  for (const auto& name : futils::DirectoryScan(base)) {
    const std::int64_t id = SiteNumber(re, name);
    // Names without a site number, such as "securitycenter.conf", and names with number 0, such as
    // "0-0.conf", are left alone.
    if (id <= 0 || sites.contains(id)) continue;
    const std::string path = base + "/" + name;
    rplog::Warn("{} Removing [{}]", tag, path);
    futils::DeleteFile(path);
    ++removed;
  }
  return removed;
}

void SweepMaps(const std::string& tag, const Enabled& sites) {
  // The first 0 is a literal prefix and not part of the number: "012_BanClientCerts.map" gives 12.
  static const re2::RE2 ban("0([0-9]+)_BanClientCerts");
  // Takes the number just before the extension: "Countries.12.map" gives 12.
  static const re2::RE2 map("\\.([0-9]+)\\.map$");
  rplog::Info("{} scanning /etc/nginx/maps.d directory", tag);
  const std::string base = futils::Root("/etc/nginx/maps.d");
  for (const auto& name : futils::DirectoryScan(base)) {
    // Has to come before the patterns, since "00_Countries.12.map" would otherwise count as a file
    // of site 12.
    if (name.size() >= 3 && name.starts_with("00_")) continue;  // the global maps
    const std::string path = base + "/" + name;
    if (const std::int64_t id = SiteNumber(ban, name); id > 0) {
      if (sites.contains(id)) continue;
      rplog::Warn("{} Removing [{}]", tag, path);
      futils::DeleteFile(path);
    }
    if (const std::int64_t id = SiteNumber(map, name); id > 0 && !sites.contains(id)) {
      rplog::Warn("{} Removing [{}]", tag, path);
      futils::DeleteFile(path);
    }
  }
}

}  // namespace

std::set<std::int64_t> Run() {
  const std::string tag = futils::GetCalleRuntime();
  // Done before the database is opened, so the staging tree is emptied even when the read below
  // fails.
  cleanTempFolders();

  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return {};
  }
  static constexpr const char* kQuery = "SELECT ID FROM nginx_services WHERE enabled=1";
  Enabled sites;
  {
    auto st = (*db)->Prepare(kQuery);
    if (!st) {
      rplog::Error("{}:{}... {}", tag, kQuery, st.error().text());
      return {};
    }
    auto read = dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) -> futils::Result<> {
      auto id = dbpool::NotNullInt64(row, 0);
      // One bad row ends the read and Run returns before the sweep. A partial set would make
      // enabled sites look disabled and cost them their files.
      if (!id) return id.error();
      sites.insert(*id);
      return {};
    });
    if (!read) return {};
  }

  if (t_sweep != nullptr) {
    // The mark goes to the outermost scope. With an inner scope open inside an outer one, the end
    // of the inner one sweeps nothing.
    SweepOnce* outermost = t_sweep;
    while (outermost->outer_ != nullptr) outermost = outermost->outer_;
    outermost->owed_ = true;
    return sites;
  }
  SweepMaps(tag, sites);
  // The second number is the site: "0-12.conf" belongs to 12.
  static const re2::RE2 server("[0-9]+-([0-9]+)\\.conf$");
  // Needs both numbers: "error_page.404.12.html" belongs to site 12, while "error_page.404.html"
  // does not match and stays.
  static const re2::RE2 page("error_page\\.[0-9]+\\.([0-9]+)\\.html$");
  static const re2::RE2 format("^([0-9]+)\\.conf$");
  Sweep(tag, "/etc/nginx/reverse.d", server, sites);
  Sweep(tag, "/etc/nginx/templates", page, sites);

  // A stream server keeps forwarding until nginx forgets it: its file and
  // the log format it names go together, then a running nginx reloads.
  int stream = Sweep(tag, "/etc/nginx/stream.d", server, sites);
  stream += Sweep(tag, "/etc/nginx/logformat", format, sites);
  if (stream > 0 && NginxService::GetPID() > 0) (void)NginxService::RunReload();
  return sites;
}

// outer_ takes the previous scope before t_sweep moves to this one, which links the chain.
SweepOnce::SweepOnce() : outer_(t_sweep) { t_sweep = this; }

SweepOnce::~SweepOnce() {
  // The scope has to be unlinked before Run is called. Otherwise Run would find it still open,
  // mark it again and skip the sweep.
  if (t_sweep == this) t_sweep = outer_;
  if (owed_) (void)Run();
}

}  // namespace CleanConfs
