/*
 * Reads the enabled rows of ngx_directories for one site into its record, with two more queries
 * per kept row for its items and its filter text. An unreadable row ends the loop, while a failed
 * side query yields an empty value and the loop goes on. The record is returned whether or not the
 * queries succeed, so a caller sees a failure only as missing data.
 */
#include "sites/nginxsites/directories.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/dbpool/rows.h"

namespace nginxsites {

namespace {

futils::Result<NginxStructs::NginxDirectories> ReadDirectory(const dbpool::Statement& st) {
  NginxStructs::NginxDirectories d;
  // ints[i] is filled from column int_columns[i] of the SELECT in GetDirectories: ints[2],
  // Wafwhite, comes from column 4. Columns 1 and 3 are text and are read below. A change to the
  // column order there must be repeated here.
  std::int64_t* ints[] = {&d.ID,        &d.Deny,         &d.Wafwhite,   &d.Cachetime,
                          &d.Cacheargs, &d.Bcacheimages, &d.Bcachehtml, &d.Bcachebinaries};
  const int int_columns[] = {0, 2, 4, 5, 6, 7, 8, 9};
  for (std::size_t i = 0; i < std::size(ints); ++i) {
    // A NULL is an error here, not a 0.
    auto v = st.StrictInt64(int_columns[i]);
    if (!v) return v.error();
    *ints[i] = *v;
  }
  auto directory = dbpool::StrictText(st, 1);
  if (!directory) return directory.error();
  d.Directory = std::move(*directory);
  auto options = dbpool::StrictText(st, 3);
  if (!options) return options.error();
  d.Options = std::move(*options);
  return d;
}

}  // namespace

NginxStructs::NginxSingleMainConf GetDirectories(dbpool::Handle& db,
                                                 NginxStructs::NginxSingleMainConf record) {
  const std::string tag = futils::GetCalleRuntime();
  auto st = dbpool::CachedQuery(
      db,
      "SELECT ID,directory,deny,options,wafwhite,cachetime,cacheargs,bcacheimages,bcachehtml,"
      "bcachebinaries FROM ngx_directories WHERE serviceid=? AND enabled=1 ORDER BY directory",
      record.ID);
  if (!st) {
    rplog::Error("{} {} ", tag, st.error().text());
    return record;
  }
  (void)dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) -> futils::Result<> {
    auto dir = ReadDirectory(row);
    // The error ends the loop; directories appended before it stay in the record.
    if (!dir) return dir.error();
    // "/" is the site's own location; an empty path would open it again.
    if (dir->Directory == "/" || futils::Trim(dir->Directory).empty()) return {};
    // Looked up after the path test, so a skipped row costs no further queries.
    dir->SubItems = getSubDirectories(db, dir->ID);
    dir->Subfilters = getSubfilter(db, dir->ID);
    // Created at the first kept row, so a site without directories keeps the field unset.
    if (!record.Directories) record.Directories.emplace();
    record.Directories->push_back(std::move(*dir));
    return {};
  });
  return record;
}

std::vector<std::string> getSubDirectories(dbpool::Handle& db, std::int64_t directory) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> items;
  (void)db.Exec(
      "CREATE TABLE IF NOT EXISTS ngx_subdir_items (\n\t\tID INTEGER PRIMARY KEY "
      "AUTOINCREMENT,\n\t\tzorder INTEGER,\n\t\tdirectoryid INTEGER,\n\t\tserviceid "
      "INTEGER,\n\t\titem text\n\t)");
  // A missing table was created just above, so it gives no items rather than an error.
  auto st = dbpool::CachedQuery(
      db, "SELECT item FROM ngx_subdir_items WHERE directoryid=? ORDER BY zorder", directory);
  if (!st) {
    rplog::Error("{}:{}... {}", tag, "SELECT item FROM ngx_subdir_items WHERE directoryid",
                 st.error().text());
    return items;
  }
  (void)dbpool::ForEachRow(*st, "NginxGetSubDirectories:", [&](dbpool::Statement& row) {
    const std::string text = row.Text(0);
    // The view points into text, which must outlive it. A NULL or blank item trims to nothing and
    // is dropped.
    const std::string_view item = futils::Trim(text);
    if (!item.empty()) items.emplace_back(item);
  });
  return items;
}

std::string getSubfilter(dbpool::Handle& db, std::int64_t directory) {
  const std::string tag = futils::GetCalleRuntime();
  auto st = db.PrepareCached("SELECT replace FROM ngx_directories WHERE ID=?");
  if (st) {
    // A failed bind replaces the statement with its error, so the one branch below logs both kinds
    // of failure.
    if (auto bound = st->Bind(1, directory); !bound) st = bound.error();
  }
  if (!st) {
    rplog::Error("{} Error {}", tag, st.error().text());
    return {};
  }
  auto step = st->Step();
  if (!step) {
    rplog::Error("{} Error {}", tag, step.error().text());
    return {};
  }
  // No row means that the ID is unknown; this is logged like a failure and gives an empty text.
  if (!*step) {
    rplog::Error("{} Error {}", tag, "sql: no rows in result set");
    return {};
  }
  return st->Text(0);
}

}  // namespace nginxsites
