/*
 * Rebuilds the SQLite index of the core rule set. ParseRules lists the directory, deletes the old
 * database, creates the tables and passes the chosen files to parseLines, which stores a row for a
 * rule that has a nonzero id and a message. Files are read in name order and an insert with a
 * known id is ignored, so the first file holding an id wins. The lock is taken in ParseRules
 * alone; the two helpers rely on their caller for it.
 */
#include "waf/modsecurity/ModSecParseRules/ModSecParseRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/notifs/notifs.h"

namespace ModSecParseRules {
namespace {

constexpr const char* kCrsDir = "/etc/nginx/owasp-modsecurity-crs";
constexpr const char* kDatabase = "/home/zelmar/SQLITE/modsecurity_rules.db";
constexpr const char* kTag = "modsecurity-update";

const RE2& ConfName() {
  static const RE2 re("\\.conf$");
  return re;
}
// The whitespace after SecRule is required, so directives that merely begin with that word, such
// as SecRuleEngine, do not match. A commented line fails at "^".
const RE2& RuleLine() {
  static const RE2 re("^SecRule\\s+(.+)");
  return re;
}
const RE2& RuleId() {
  static const RE2 re("id:([0-9]+)");
  return re;
}
const RE2& RuleMsg() {
  static const RE2 re("msg:'(.+?)'");
  return re;
}

// Overlapping runs would delete and refill one file.
std::mutex g_run_mu;

// Characters, not bytes: a one-letter message in another script is still
// too short to name a rule.
std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: C3 A9 gives 1, since C3
  // masks to C0 and A9 to 80.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Joins the lines continued with a backslash at their end.
std::string JoinContinued(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both bytes are dropped and nothing is put in their place; the next line's indentation is
    // kept and separates the parts.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> directoryScan(const std::string& path) {
  std::vector<std::string> names;
  struct stat st {};
  // stat follows links, so the path itself may be a link to a directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    rplog::Error("{} Error while scanning the directory {} {}", futils::GetCalleRuntime(), path,
                 std::strerror(errno));
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    // Links are not followed here, so a link to a directory is listed like a file. An entry whose
    // status cannot be read is listed too.
    if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(est.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, and ParseRules needs a fixed one to decide which file wins a
  // duplicate id.
  std::sort(names.begin(), names.end());
  return names;
}

int parseLines(const dbpool::HandlePtr& db, const std::string& path) {
  const std::string text = JoinContinued(futils::FileGetContents(path));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  const std::string base = path.substr(path.rfind('/') + 1);
  int count = 0;
  std::size_t start = 0;
  // The last line is read even without a line feed: end falls back to the text size, and start
  // then moves one past it and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line(futils::Trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (line.size() <= 2) continue;
    std::string rest;
    if (!RE2::PartialMatch(line, RuleLine(), &rest)) continue;
    std::string digits;
    if (!RE2::PartialMatch(rest, RuleId(), &digits)) continue;
    const std::int64_t id = futils::StrToInt(digits);
    if (id == 0) continue;
    std::string msg;
    if (!RE2::PartialMatch(rest, RuleMsg(), &msg)) continue;
    // Such a rule is kept and counted, with an empty rulename.
    if (Utf8Length(msg) < 2) msg.clear();
    rplog::Debug("Matched: {}/{}", id, msg);
    if (auto r = db->Exec(
            "INSERT INTO rules (ID,rulename,content,filename) VALUES (?,?,?,?) ON CONFLICT DO "
            "NOTHING",
            id, msg, line, base);
        !r) {
      rplog::Error("{} Error {}", futils::GetCalleRuntime(), r.error().text());
    }
    // Reached after an ignored duplicate or a failed insert as well, so the sum can exceed the
    // number of rows.
    ++count;
  }
  return count;
}

void ParseRules() {
  std::lock_guard run(g_run_mu);
  const std::string caller = futils::GetCalleRuntime();
  const std::string crs = futils::Root(kCrsDir);
  struct stat st {};
  // Checked before anything is deleted, so a missing rule set leaves the previous index in place.
  if (::stat(crs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    rplog::Warn("{} {} is not a directory", caller, crs);
    return;
  }
  const std::vector<std::string> names = directoryScan(crs);
  const std::string database = futils::Root(kDatabase);
  // The pool may still hold a handle on the old file; the new index must go
  // to a new file.
  (void)dbpool::ClosePath(database);
  // SQLite's -wal and -shm files belong to the old database and must go with it, or they would lie
  // beside a new file they do not describe. A file that is absent just makes unlink fail, which is
  // ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((database + suffix).c_str());

  auto db = SqliteConns::ModsecurityRulesRW();
  if (!db) {
    rplog::Error("{} {}", caller, db.error().text());
    notifs::TosyslogGen(fmt::format("[ERROR]: {} {}", caller, db.error().text()), kTag);
    return;
  }
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS dummytable (ID INTEGER PRIMARY KEY AUTOINCREMENT,CommonName "
        "TEXT UNIQUE)",
        "CREATE TABLE IF NOT EXISTS rules ( ID INTEGER PRIMARY KEY, rulename TEXT, content "
        "TEXT,filename TEXT)"}) {
    // A failed statement is reported but does not end the run; the summary is still sent.
    if (auto r = (*db)->Exec(sql); !r) {
      rplog::Error("{} {}", caller, r.error().text());
      notifs::TosyslogGen(fmt::format("[ERROR]: {} {}", caller, r.error().text()), kTag);
    }
  }
  futils::ChownFile(database, "www-data", "www-data");

  int rules = 0;
  int files = 0;
  for (const std::string& name : names) {
    // A skipped name is not counted in the file total either.
    if (!RE2::PartialMatch(name, ConfName()) || name == "ZELMAR-RULES.conf") continue;
    const std::string path = crs + "/" + name;
    rplog::Debug("{} Scanning {}", caller, path);
    ++files;
    rules += parseLines(*db, path);
  }
  notifs::TosyslogGen(
      fmt::format("[INFO]: {} Found {} rules in {} pattern files", caller, rules, files), kTag);
}

}  // namespace ModSecParseRules
