/*
 * Turns the enabled client bans of one site into an nginx map file that sets the site's
 * deny_client_cert variable to 1 when the subject of the client certificate matches a banned name.
 * BanCertificates reads the names from the database, BanLine makes each a pattern line or drops
 * it, and WriteBanMap replaces the file in the staging or the live tree. A database that can't be
 * opened yields a map with only the default, while a failed query leaves the existing file as it
 * is.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"

namespace nginxtools {

namespace {

// Goes on behind the inserted text, so a replacement that contains the searched text is not
// replaced again: "." becomes "\." once instead of looping forever.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A name that would end the quoted pattern early or break its line: a
// double quote, a control byte, or a final backslash escaping the closing
// quote.
bool BreaksQuotedPattern(std::string_view name) {
  for (unsigned char c : name) {
    if (c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return !name.empty() && name.back() == '\\';
}

// The map line of one banned client name; empty when the name is skipped.
std::string BanLine(std::string_view raw) {
  const std::string name(futils::Trim(raw));
  if (name.size() < 2) return {};
  if (BreaksQuotedPattern(name)) {
    rplog::Warn(
        "{} BanCertificates: skipping client name [{}]: it cannot stand in a quoted pattern",
        futils::GetCalleRuntime(), futils::CommentSafe(name));
    return {};
  }
  // One of these characters marks the name as a pattern already, so it is used unescaped:
  // "a[0-9]+\.corp" stays as it is.
  if (name.find_first_of("{}[]?\\") != std::string::npos) {
    return fmt::format("\"~CN={}\" 1;", name);
  }
  std::string pattern = name;
  // Dots are escaped before the star is expanded, otherwise the dot in ".*?" would be escaped too.
  // "*.example" becomes "*\.example" and then ".*?\.example".
  ReplaceAll(pattern, ".", "\\.");
  ReplaceAll(pattern, "*", ".*?");
  ReplaceAll(pattern, " ", "\\s+");
  return fmt::format("\t\"~CN={}\" 1;", pattern);
}

void WriteBanMap(const std::string& base, std::int64_t id, const std::vector<std::string>& lines) {
  std::string text = fmt::format("map $ssl_client_s_dn $deny_client_cert{} {{\n", id);
  for (const std::string& line : lines) text += line + "\n";
  text += "\tdefault 0;\n}\n";
  const std::string dir = base + "/maps.d";
  if (!futils::IsDirDirectory(dir)) futils::CreateDir(dir);
  const std::string path = fmt::format("{}/0{}_BanClientCerts.map", dir, id);
  if (auto put = futils::ReplaceFile(path, text); !put) {
    rplog::Error("{} BanCertificates Error {}", futils::GetCalleRuntime(), put.error().text());
  }
}

}  // namespace

void BanCertificates(std::int64_t id, bool staging) {
  const std::string base = futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} BanCertificates Error {}", futils::GetCalleRuntime(), db.error().text());
    WriteBanMap(base, id, {});
    return;
  }
  const std::string tag = futils::GetCalleRuntime();
  auto query_failed = [&](const futils::Error& e) {
    rplog::Error("{} BanCertificates:Quey Error {}", tag, e.text());
  };
  auto st = dbpool::Query(
      **db, "SELECT ClientName FROM nginx_clients_bans WHERE serviceid=? AND enabled=1", id);
  if (!st) return query_failed(st.error());
  std::vector<std::string> lines;
  // ForEachRow's result is dropped, so this flag carries an error out of the callback and keeps a
  // partial list from replacing the file.
  bool failed = false;
  (void)dbpool::ForEachRow(
      *st, "BanCertificatesAll:",
      [&](dbpool::Statement& row) {
        std::string line = BanLine(row.Text(0));
        if (!line.empty()) lines.push_back(std::move(line));
      },
      dbpool::QueryErrors::kFirstStep,
      [&](const futils::Error& e) {
        query_failed(e);
        failed = true;
      });
  if (failed) return;
  WriteBanMap(base, id, lines);
}

}  // namespace nginxtools
