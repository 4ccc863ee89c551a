/*
 * Builds the nginx directives that proxy one directory of a site to its own backend pool.
 * NginxDirectoriesProxy reads the directory's rows through DirectoriesBackends and hands them to
 * DirectoryProxyText, which works from its arguments alone and touches no database. That method
 * settles the host header and options, filters the record's proxy intro, then adds the version,
 * header, proxy_pass and redirect lines. A configured value that fails its check is left out with
 * a log warning and a "#" line in the text, so the directory still gets a usable block.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "sites/Locations/Locations.h"
#include "sites/Locations/internal.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/rows.h"

namespace Locations {

namespace {

// A value that must stand as one plain nginx token without "$": the host
// header (also inside proxy_redirect and the single-quoted sub_filter) and
// the HTTP version.
futils::Result<> PlainToken(std::string_view host) {
  // The first check's own error is passed on, so the warning and the "#" line tell which of the
  // two tests failed.
  if (auto ok = futils::CheckNginxValue(host); !ok) return ok;
  if (!futils::IsNginxToken(host)) return futils::Fail("value is not one plain token");
  return {};
}

}  // namespace

// proxy_pass uses this name as its host, so the pool must be declared under exactly the same
// string. Site 3 with directory 41 gives "SubBackends3_41".
std::string SubBackendsName(std::int64_t site, std::int64_t directory) {
  // The separator keeps site 3 / directory 41 apart from site 34 / directory 1.
  return fmt::format("SubBackends{}_{}", site, directory);
}

futils::Result<std::string> constructProxyPath(std::string_view upstream, std::string_view root,
                                               std::int64_t https) {
  std::string path(root);
  if (path.empty()) {
    path = "/";
  } else {
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (path.back() != '/') path.push_back('/');
  }
  // Just the path is checked here. The upstream goes in as given; DirectoryProxyText builds it
  // from two integers.
  if (auto ok = futils::CheckNginxValue(path); !ok) return ok.error();
  return fmt::format(
      "proxy_pass {};",
      futils::NginxQuote(fmt::format("{}://{}{}", https == 1 ? "https" : "http", upstream, path)));
}

// A failed connection or query is logged and gives an empty list, which the caller can't tell from
// a directory without backends.
std::vector<DirectoriesBackendsRecords> DirectoriesBackends(std::int64_t directory) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<DirectoriesBackendsRecords> rows;
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", tag, db.error().text());
    return rows;
  }
  csqlite::ConfigureDBPool(**db);
  auto query_failed = [&](const futils::Error& e) {
    rplog::Error("{} querying directories_backends table {}", tag, e.text());
  };
  // The query sets no order, yet DirectoryProxyText takes the root path from the first row, so
  // rows of one directory with different roots have no defined winner.
  auto st = dbpool::CachedQuery(
      **db, "SELECT ID,port,hostname,root FROM  directories_backends WHERE directory_id=?",
      directory);
  if (!st) {
    query_failed(st.error());
    return rows;
  }
  // A row that cannot be read is skipped.
  (void)dbpool::ForEachRow(*st, query_failed, [&](dbpool::Statement& row) {
    auto id = row.StrictInt64(0);
    auto port = row.StrictInt64(1);
    // When both columns fail, the warning carries the error of the ID.
    if (!id || !port) {
      rplog::Warn("{} Error in row scan {}", tag, (!id ? id : port).error().text());
      return;
    }
    rows.push_back({*id, *port, row.Text(2), row.Text(3)});
  });
  return rows;
}

DirectoryProxy NginxDirectoriesProxy(std::int64_t directory, const NginxSingleMainConf& record) {
  // Id 0 is answered before the query, so no database work is done for it.
  if (directory == 0) {
    return {false, fmt::format("#\t{}: directory_id=0", futils::GetCalleRuntime())};
  }
  return DirectoryProxyText(directory, record, DirectoriesBackends(directory));
}

DirectoryProxy DirectoryProxyText(std::int64_t directory, const NginxSingleMainConf& record,
                                  const std::vector<DirectoriesBackendsRecords>& rows) {
  const std::string tag = futils::GetCalleRuntime();
  if (directory == 0) return {false, fmt::format("#\t{}: directory_id=0", tag)};
  if (rows.empty()) {
    return {false, fmt::format("#\t\t{}: DirectoriesBackends[{}]=return no row", tag, directory)};
  }

  // The host comes from the headers map first; a non-empty HostHeader option of the directory then
  // replaces it.
  std::string host;
  if (record.Directories_backends_headers) {
    if (auto it = record.Directories_backends_headers->find(directory);
        it != record.Directories_backends_headers->end()) {
      host = it->second;
    }
  }
  std::map<std::string, std::string> options;
  if (record.Directories) {
    for (const auto& d : *record.Directories) {
      if (d.ID == directory) {
        options = internal::DirectoryOptions(d.Options);
        break;
      }
    }
  }
  // operator[] adds an empty string for an absent key, so an unknown directory or a missing option
  // reads as "" here. The reference to the version stays valid because std::map doesn't move its
  // entries on insert.
  if (!options["HostHeader"].empty()) host = options["HostHeader"];
  const std::int64_t websockets = futils::StrToInt(options["WebSocketsSupport"]);
  const std::string& version = options["proxy_http_version"];
  std::string clean = futils::ToolCleanUri(host);

  std::vector<std::string> out;
  out.push_back(fmt::format("#\t\t{} HostHeader=[{}]", tag, futils::CommentSafe(host)));
  out.push_back(fmt::format("#\t\t{} ID:{}", tag, directory));

  std::string connection;
  std::string upgrade;
  std::string_view intro = record.Proxy_d_intro;
  // Walks the intro line by line. The last line has no newline, so it is handled before the break;
  // an empty intro still runs once and adds one blank line. Connection and Upgrade lines are held
  // back, the last of each winning, because whether they are used depends on the websocket option.
  while (true) {
    const std::size_t nl = intro.find('\n');
    const std::string_view line = futils::Trim(intro.substr(0, nl));
    if (line.find("proxy_set_header Host") != std::string_view::npos) {
      // the directory sets its own Host below
    } else if (line.find("proxy_set_header Connection") != std::string_view::npos) {
      connection = line;
    } else if (line.find("proxy_set_header Upgrade") != std::string_view::npos) {
      upgrade = line;
    } else if (line.find("proxy_http_version") == std::string_view::npos) {
      out.push_back(fmt::format("\t\t{}", line));
    }
    if (nl == std::string_view::npos) break;
    intro.remove_prefix(nl + 1);
  }

  std::string http_version = "1.0";
  // The Upgrade handshake needs HTTP/1.1, so websockets override the configured version. Otherwise
  // a version shorter than two characters counts as unset and 1.0 stays.
  if (websockets == 1) {
    http_version = "1.1";
  } else if (version.size() >= 2) {
    if (auto ok = PlainToken(version); ok) {
      http_version = version;
    } else {
      rplog::Warn("{} directory {}: proxy_http_version [{}] left out: {}", tag, directory,
                  futils::CommentSafe(version), ok.error().text());
      out.push_back(fmt::format("#\t\t{} proxy_http_version left out: {}", tag, ok.error().text()));
    }
  }
  out.push_back(fmt::format("\t\tproxy_http_version {};", http_version));
  // Either the fixed websocket pair or the lines held back from the intro are written, never both,
  // so the backend doesn't get conflicting values.
  if (websockets == 1) {
    out.emplace_back("\t\tproxy_set_header Upgrade $http_upgrade;");
    out.emplace_back("\t\tproxy_set_header Connection \"upgrade\";");
  } else {
    if (!upgrade.empty()) out.push_back(fmt::format("\t\t{}", upgrade));
    if (!connection.empty()) out.push_back(fmt::format("\t\t{}", connection));
  }
  out.push_back(fmt::format("\t\tproxy_set_header X-ZelmarDir {};", directory));
  if (record.UseSSL == 1) out.emplace_back("\t\tproxy_set_header X-Forwarded-Proto https;");

  // The empty check at the top makes front() valid here.
  const std::string& root = rows.front().Root;
  out.push_back(fmt::format("#\t\tRoot Path: {}", futils::CommentSafe(root)));
  const std::string upstream = SubBackendsName(record.ID, directory);
  auto pass = constructProxyPath(upstream, root, record.UseSSL);
  if (!pass) {
    // The pool itself is still right: forward to its top.
    rplog::Warn("{} directory {}: backend root [{}] left out: {}", tag, directory,
                futils::CommentSafe(root), pass.error().text());
    out.push_back(fmt::format("#\t\t{} backend root left out: {}", tag, pass.error().text()));
    pass = constructProxyPath(upstream, "", record.UseSSL);
  }
  out.push_back(fmt::format("\t\t{}", *pass));

  if (clean.size() > 2) {
    if (auto ok = PlainToken(clean); !ok) {
      rplog::Warn("{} directory {}: host header [{}] left out: {}", tag, directory,
                  futils::CommentSafe(clean), ok.error().text());
      out.push_back(fmt::format("#\t\t{} host header left out: {}", tag, ok.error().text()));
      // Clearing the value sends a refused host into the default branch below, the same as no host
      // at all.
      clean.clear();
    }
  }
  // One or two characters count as no host. A longer value goes into several directives, which is
  // why it was checked as a plain token first.
  if (clean.size() > 2) {
    out.push_back(fmt::format("\t\tproxy_set_header Host {};", clean));
    out.push_back(fmt::format("\t\tproxy_redirect http://{}/ /;", clean));
    out.push_back(fmt::format("\t\tproxy_redirect https://{}/ /;", clean));
    // nginx refuses a configuration with a directive it doesn't know, so sub_filter depends on the
    // module flag.
    if (record.ModuleHTTPSub) out.push_back(fmt::format("\t\tsub_filter '{}'  $host;", clean));
  } else {
    // nginx accepts "proxy_redirect default" only after proxy_pass in the same block, so this must
    // stay below the proxy_pass line.
    out.emplace_back("\t\tproxy_redirect default;");
    out.emplace_back("\t\tproxy_set_header Host $host;");
  }
  out.push_back(fmt::format("#\t\t{} ID:{} END", tag, directory));
  return {true, fmt::format("{}", fmt::join(out, "\n"))};
}

}  // namespace Locations
