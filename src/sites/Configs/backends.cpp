/*
 * Loads one site's enabled backends from the database into its record and writes the list to a
 * snapshot file. getBackends connects by itself when handed no database, decides for each row
 * whether it counts as SSL, and keeps the list, the host:port texts and the two counts in step.
 * WriteBackendsSnapshot serialises that list, so it belongs after getBackends. CallSite shortens a
 * source location for the log lines.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "sites/Configs/Configs.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/rows.h"

namespace Configs {

namespace {

const re2::RE2& HttpsPattern() {
  static const re2::RE2 re("^https.*?:");
  return re;
}
// Matches https texts too, since ".*?" takes in the "s"; getBackends therefore tests HttpsPattern
// first and leaves only the rest to this one.
const re2::RE2& HttpPattern() {
  static const re2::RE2 re("^http.*?:");
  return re;
}

// The host of a backend written as a URL, without port and brackets; empty
// when the text names no host.
std::string UrlHost(std::string_view text) {
  std::string host = futils::ExtractURLComponents(text).host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

NginxStructs::NullString ReadNullable(const dbpool::Statement& st, int column) {
  if (st.IsNull(column)) return {};
  return {st.Text(column), true};
}

}  // namespace

std::string CallSite(const futils::SourceLocation& loc) {
  std::string_view file = loc.file_name();
  std::string_view function = loc.function_name();
  if (file.empty() && function.empty()) return {};
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // "NginxStructs::NginxSingleMainConf Configs::Single(...)" -> "Configs.Single"
  if (auto paren = function.find('('); paren != std::string_view::npos) {
    // Cut the parameter list first: it may hold spaces, and the search for the last space below
    // would then land inside it instead of before the function name.
    function = function.substr(0, paren);
  }
  if (auto space = function.rfind(' '); space != std::string_view::npos) {
    function.remove_prefix(space + 1);
  }
  std::string name;
  name.reserve(function.size());
  for (size_t i = 0; i < function.size(); ++i) {
    if (function.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += function[i];
    }
  }
  return fmt::format("{}/func={}/L.{}", file, name, loc.line());
}

std::string BackendsSnapshotPath(std::int64_t site) {
  return fmt::format("{}/backends.{}.json", kSnapshotDir, site);
}

NginxStructs::NginxSingleMainConf getBackends(NginxStructs::DbHandle db,
                                              NginxStructs::NginxSingleMainConf record,
                                              futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string from = CallSite(caller);
  if (record.ID == 0) {
    rplog::Error("{} ID==0 REFUSED!! From {}", tag, from);
    return record;
  }
  if (!db) {
    auto opened = SqliteConns::NginxConnectRO();
    if (!opened) {
      rplog::Error("{} getBackends: NginxConnectRO Error {} (called from {})", tag,
                   opened.error().text(), from);
      return record;
    }
    db = *opened;
  }
  // Reset before the query, so a failed one leaves zero counts instead of those of an earlier
  // load. BackendsLoaded is true from here on, even when the query or the read then fails.
  record.BackendsCountOfSSL = 0;
  record.BackendsCountOfHTP = 0;
  record.BackendsMustSplitted = false;
  record.BackendsLoaded = true;

  auto st = dbpool::CachedQuery(
      *db,
      "SELECT ID,hostname,port,weight,backup,down,fail_timeout,max_fails,ssl,proxyproto FROM "
      "backends WHERE serviceid=? AND enabled=1",
      record.ID);
  if (!st) {
    rplog::Error("{}: {}", tag, st.error().text());
    return record;
  }
  // Fresh lists drop what the record carried; a site with no enabled backend ends with empty
  // lists, not absent ones.
  record.Backends.emplace();
  record.BackendsOf.emplace();
  auto read = dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) -> futils::Result<> {
    if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2) || row.IsNull(8) || row.IsNull(9)) {
      return futils::Fail("sql: Scan error: converting NULL is unsupported");
    }
    NginxStructs::NginxBackends b;
    b.ID = row.Int64(0);
    b.Hostname = row.Text(1);
    b.Port = row.Text(2);
    b.Weight = ReadNullable(row, 3);
    b.Backup = ReadNullable(row, 4);
    b.Down = ReadNullable(row, 5);
    b.FailTimeout = ReadNullable(row, 6);
    b.MaxFails = ReadNullable(row, 7);
    b.SSL = row.Int64(8);
    b.Proxyproto = row.Int64(9);

    std::int64_t port = futils::StrToInt(b.Port);
    // Ports 80 and 443 override the stored ssl flag: a row with ssl=1 and port 80 becomes 0. Other
    // ports keep the column's value.
    if (port == 80) b.SSL = 0;
    if (port == 443) b.SSL = 1;
    b.Function = tag;
    bool https = re2::RE2::PartialMatch(b.Hostname, HttpsPattern());
    if (https || re2::RE2::PartialMatch(b.Hostname, HttpPattern())) {
      // A host written as a URL: its scheme wins over the port rule. A text
      // that names no host would make a server line without an address.
      std::string host = UrlHost(b.Hostname);
      if (host.empty()) {
        rplog::Error("{} url.parse {} {}", tag, b.Hostname, "invalid URL: no host");
        // Reports success on purpose: this row is left out before it is counted or listed, without
        // failing the whole read.
        return {};
      }
      b.Hostname = std::move(host);
      b.SSL = https ? 1 : 0;
    }
    if (b.SSL == 1) {
      ++record.BackendsCountOfSSL;
    } else {
      ++record.BackendsCountOfHTP;
    }
    b.Enabled = 1;
    // Built once the hostname is reduced to its host, and before b is moved away. Both lists grow
    // together, so one index means the same backend in each.
    record.BackendsOf->push_back(b.Hostname + ":" + b.Port);
    record.Backends->push_back(std::move(b));
    return {};
  });
  // After a failed read the rows taken so far and their counts stay in the record, while
  // BackendsMustSplitted stays false.
  if (!read) return record;
  record.BackendsMustSplitted = record.BackendsCountOfSSL > 0 && record.BackendsCountOfHTP > 0;
  return record;
}

void WriteBackendsSnapshot(const NginxStructs::NginxSingleMainConf& record) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(BackendsSnapshotPath(record.ID));
  std::string text = NginxStructs::MarshalBackends(record.Backends);
  rplog::Info("{} Dump-to-file : {}", tag, path);
  futils::CreateDir(futils::Root(kSnapshotDir));
  // A reader (backend list, snapshot reader) sees the old or the new list.
  (void)futils::ReplaceFileIfChanged(path, text, 0644);
}

}  // namespace Configs
