/*
 * Produces the nginx text of a site's WebDAV share and of the blocked paths. WebDavLocation drives
 * the share: it refuses an unusable user name, writes the password file, then builds the location
 * block, taking the address rules from WebDavAccess. The path from WebDavPasswordFile serves both
 * the write and the directive that names the file, so the two agree. A database error is logged
 * and gives no address rules, which leaves the password as the condition. securityOfPaths needs no
 * site and works from a fixed table.
 */
#include "mainconf/nginxsites/staticdav.h"

#include <fmt/format.h>

#include <array>

#include "control/nginxtools/nginxtools.h"
#include "core/apr1/apr1.h"
#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "mainconf/nginxsites/writer.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/handle.h"
#include "storage/dbpool/rows.h"

namespace nginxsites {

namespace {

constexpr std::string_view kAccessQuery =
    "SELECT item,allow FROM webdav_access WHERE serviceid=? ORDER BY zorder";

// The patterns are unanchored, case-sensitive regular expressions: Msd1244/index matches
// /tools/Msd1244/index.html but not /tools/msd1244/index.html.
constexpr std::array<std::string_view, 20> kBlockedPaths = {
    "Administrator/index", "Joomla/administrator",
    "Cms/administrator",   "joomla/administrator",
    "Msd/index",           "MySqlDumper/index",
    "Msd124stable/index",  "Msd1244/index",
    "Mysqldumper/index",   "MySQLDumper/index",
    "Mysql/index",         "mysql/index",
    "Sql/index",           "sql/index",
    "Cgi-bin/php",         "Cgi-bin/php5",
    "Phpmyadmin/index",    "PhpMyAdmin/index",
    "Myadmin/index",       "cgi-bin/.*?\\.cgi"};

// A user name the password file can hold: one field of a "user:hash" line.
bool PasswordFileUser(std::string_view user) {
  // Through unsigned char, bytes from 0x80 up stay above 0x20, so UTF-8 names pass; an empty name
  // passes as well.
  for (const unsigned char c : user) {
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string WebDavPasswordFile(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("{}/root-directives/{}.auth.allow", site.BasePath, site.ID);
}

std::string WebDavAccess(const NginxStructs::NginxSingleMainConf& site) {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("nginxsites.WebDavAccess() Error {}", db.error().text());
    return {};
  }
  auto query_failed = [&](const futils::Error& e) {
    rplog::Error("nginxsites.WebDavAccess:{}... {}", kAccessQuery, e.text());
  };
  auto st = dbpool::Query(**db, kAccessQuery, site.ID);
  if (!st) {
    query_failed(st.error());
    return {};
  }
  std::vector<std::string> lines;
  auto read = dbpool::ForEachRow(
      *st, "nginxsites.WebDavAccess:",
      [&](dbpool::Statement& row) -> futils::Result<> {
        auto allow = row.StrictInt64(1);
        if (!allow) return allow.error();
        auto item = dbpool::StrictText(row, 0);
        if (!item) return item.error();
        if (*item == "*") *item = "all";
        if (!futils::IsNginxToken(*item)) {
          rplog::Warn("nginxsites.WebDavAccess: site {} item refused: {}", site.ID,
                      futils::CommentSafe(*item));
          lines.push_back(
              fmt::format("#\t\tWebDAV access item refused: {}", futils::CommentSafe(*item)));
          // A refused item does not stop the read; the rows after it are still used.
          return {};
        }
        // An allow value other than 1 becomes a deny.
        lines.push_back(fmt::format("\t\t{} {};", *allow == 1 ? "allow" : "deny", *item));
        return {};
      },
      dbpool::QueryErrors::kEveryStep, query_failed);
  // A failed read throws away the lines already gathered, so a list cut off before its final deny
  // never reaches the file.
  if (!read) return {};
  return JoinEntries(lines);
}

std::string securityOfPaths() {
  std::vector<std::string> lines;
  lines.reserve(kBlockedPaths.size());
  for (const auto pattern : kBlockedPaths) {
    lines.push_back(fmt::format("\t\tif ($uri ~ {}){{ return 444;}}", pattern));
  }
  return JoinEntries(lines);
}

std::vector<std::string> WebDavLocation(const NginxStructs::NginxSingleMainConf& site,
                                        std::string_view web_directory) {
  const std::string tag = futils::GetCalleRuntime();
  if (!PasswordFileUser(site.WebDavUser)) {
    rplog::Warn("{} site {}: WebDAV user name refused (\":\" or a control byte)", tag, site.ID);
    return {fmt::format("#\t{} WebDAV user name refused", tag)};
  }
  const std::string file = WebDavPasswordFile(site);
  futils::CreateDir(file.substr(0, file.rfind('/')));
  // Created with its final mode: the hash never sits in a world-readable file.
  if (auto r = futils::ReplaceFile(
          file, site.WebDavUser + ":" + apr1::GenApr1Password(site.WebDavPassword), 0640);
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
  futils::ChownFile(file, "root", "www-data");

  std::vector<std::string> e;
  // The ^~ modifier stops nginx from trying regular-expression locations for these addresses, so a
  // .php file in the share is handled here and not by a PHP location.
  e.push_back(fmt::format("\tlocation ^~ /webdav{} {{", site.ID));
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity))
    e.emplace_back("\t\tmodsecurity off;");
  const std::string access = WebDavAccess(site);
  // An empty list gets no satisfy line, and the password is then required. With rules present, an
  // allowed address or the password is enough.
  if (access.size() > 2) e.push_back("\t\tsatisfy any;\n" + access);
  e.emplace_back("\t\tauth_basic          \"realm_name\";");
  e.push_back(fmt::format("\t\tauth_basic_user_file {};", futils::NginxQuote(file)));
  // alias swaps the prefix: /webdav21/dir/up.txt becomes dir/up.txt under the web directory.
  e.push_back(fmt::format("\t\talias {};", futils::NginxQuote(web_directory)));
  e.emplace_back("\t\tautoindex on;");
  e.emplace_back("\t\tautoindex_exact_size on;");
  e.emplace_back("\t\tautoindex_localtime on;");
  // With this index name, a directory holding the site's index.html is still listed instead of
  // answered with that page.
  e.emplace_back("\t\tindex file.html;");
  e.emplace_back("\t\tdav_methods PUT DELETE MKCOL COPY MOVE;");
  const auto modules = nginxtools::ConfigureArguments();
  // nginx rejects a configuration with a directive it does not know, so the line depends on the
  // module being built in.
  if (modules.contains("ngx_dav_ext_module"))
    e.emplace_back("\t\tdav_ext_methods PROPFIND OPTIONS;");
  e.emplace_back("\t\tdav_access user:rw;");
  e.emplace_back("\t\tclient_max_body_size 0;");
  e.emplace_back("\t\tcreate_full_put_path on;");
  if (modules.contains("ngx_fancyindex_module")) {
    e.emplace_back("\t\tfancyindex    on;");
    e.emplace_back("\t\tfancyindex_exact_size off;");
  }
  e.emplace_back("\t}");
  return e;
}

}  // namespace nginxsites
