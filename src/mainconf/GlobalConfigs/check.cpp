// The main configuration check: a complete live nginx.conf and at least one
// site, so that nginx always answers on its ports.
#include <fmt/core.h>
#include <sqlite3.h>

#include <mutex>
#include <string>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/httpclient/rest.h"

namespace GlobalConfigs {
namespace {

// Guards the default-site lookup and insert: two checks at once insert one
// site.
std::mutex default_site_mu;

}  // namespace

// Reads the live nginx.conf once, line by line, and looks for two marks that MainConfText writes:
// the events block and the syslog access log. When either is missing, a file cut short for
// example, it starts a live build and leaves the site question to a later call.
void Check() {
  const std::string text = futils::FileGetContents(futils::Root("/etc/nginx/nginx.conf"));
  bool events = false;
  bool access_log = false;
  std::size_t start = 0;
  // With <= an empty text still gets one pass: end is 0, start becomes 1 and the loop ends with
  // both flags false, which leads to a build.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = futils::Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    // A directive that is commented out does not count as present.
    if (line.starts_with("#")) continue;
    if (line.find("events {") != std::string_view::npos) {
      events = true;
    } else if (line.find("access_log syslog") != std::string_view::npos) {
      access_log = true;
    }
  }
  if (!events || !access_log) {
    rplog::Warn("{} Reconfigure main configuration eventsSection={} AccessLog={}",
                futils::GetCalleRuntime(), events, access_log);
    (void)Build(false);
    return;
  }
  if (!IsThereaSite()) CreateDefaultSite();
}

// Judges by name alone: a bare ".conf" has exactly five characters and counts, "0-12.conf.bak"
// does not.
bool IsThereaSite() {
  for (const auto& name : futils::DirectoryScan(futils::Root("/etc/nginx/reverse.d"))) {
    if (name.size() >= 5 && name.ends_with(".conf")) return true;
  }
  return false;
}

// Looks for the default row and inserts it under one lock, then asks the daemon to build that
// site. The block ends before the request, so neither the lock nor the connection is held while
// the daemon works.
void CreateDefaultSite() {
  std::int64_t id = 0;
  {
    std::lock_guard lock(default_site_mu);
    auto db = SqliteConns::NginxConnectRW();
    if (!db) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
      return;
    }
    auto conn = (*db)->Acquire();
    if (!conn) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(), conn.error().text());
      return;
    }
    std::int64_t existing = 0;
    {
      // The inner block ends the statement before the insert runs on the same connection.
      auto st = conn->Prepare("SELECT ID FROM nginx_services WHERE type=14");
      if (!st) {
        rplog::Error("{} Error {}", futils::GetCalleRuntime(), st.error().text());
      } else if (auto row = st->Step(); !row) {
        rplog::Error("{} Error {}", futils::GetCalleRuntime(), row.error().text());
      } else if (!*row) {
        rplog::Error("{} Error {}", futils::GetCalleRuntime(), "sql: no rows in result set");
      } else {
        existing = st->Int64(0);
      }
    }
    // The row counts whatever its enabled column says, so a default site that was switched off is
    // not added a second time.
    if (existing > 0) return;

    auto r = conn->Exec(
        "INSERT INTO nginx_services (`type`,`servicename`,`enabled`,`rebooted`,isDefault) "
        "VALUES (14,'Default website',1,0,1)");
    if (!r) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(), r.error().text());
      return;
    }
    // The same connection ran the insert, so its last row id is ours.
    id = sqlite3_last_insert_rowid(conn->raw());
  }
  if (id <= 0) return;
  // A failed request is only logged, the new row stays in the table.
  if (auto r = httpclient::NginxAPIUnix(fmt::format("/reverse-proxy/singlehup/{}", id)); !r) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), r.error().text());
  }
}

}  // namespace GlobalConfigs
