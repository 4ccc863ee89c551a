/*
 * Turns event texts into row ids of three database tables and prunes old data. Each of the three
 * lookups first makes sure of a working connection, then asks the process-wide id cache, then the
 * table by the key of the text, and inserts the text only when both miss; a found or new id goes
 * into the cache. Reports may also come as files, which are deleted once an id is known for them.
 * The cache is shared by all threads and grows until CleanupCacheIfNeeded empties it.
 * CleanDatabase deletes expired rows first and expired report files after them.
 */
#include "waf/modsecurity/modsecurity.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/pgpool/handle.h"

namespace modsecurity {
namespace {

// Counted in cache entries, over all three dictionaries together.
constexpr std::size_t kCacheLimit = 50000;
// Counted in characters, not bytes; CutMessage does the counting.
constexpr std::size_t kMessageLimit = 512;
constexpr const char* kCopyDir = "/home/zelmar/modsecurity-ReportsBase64";
// Wider than the copy directory on purpose of the test in ReportToID: anything beginning like this
// is taken as a path, so a path elsewhere under the prefix is refused there instead of being
// stored as a report text.
constexpr const char* kAuditPrefix = "/home/zelmar/modsecurity";

// One map for the three dictionaries; each keeps its keys under a prefix of
// its own so that a message and an explanation with one text stay apart.
constexpr std::string_view kMessageSpace = "msg:";
constexpr std::string_view kExplainSpace = "exp:";
constexpr std::string_view kReportSpace = "rep:";

// The memory cache of report texts and its clean-up lock. Never destroyed:
// parser jobs may still use it while the process exits.
struct ReportTextCache {
  // Lookups hold `mu` shared, inserting and clearing hold it exclusively.
  std::shared_mutex mu;
  // Maps a prefixed key to the row id written as decimal text; the texts themselves are not kept
  // here.
  std::unordered_map<std::string, std::string> cache;
  // Entries added since the last clearing. Being atomic, it lets the frequent limit check run
  // without taking `mu`.
  std::atomic<std::size_t> added{0};
  std::mutex cleanup_mu;
};
ReportTextCache& ReportTexts() {
  static auto* s = new ReportTextCache();
  return *s;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Key(std::string_view space, std::string_view key) {
  std::string out(space);
  out += key;
  return out;
}

// The id of the row of `key`: inserted when new, else the existing one (a
// concurrent insert of the same text finds the winner's row).
futils::Result<std::int64_t> InsertOrSelect(const HandlePtr& db, const std::string& insert,
                                            const std::string& select, const std::string& key,
                                            const std::string& text) {
  // ON CONFLICT DO NOTHING returns no row when another worker inserted the key first, so an empty
  // result is no error but the signal to select that worker's row.
  auto ins = db->Query(insert, key, text);
  if (!ins) return ins.error();
  if (!ins->empty() && ins->Int64(0, 0) > 0) return ins->Int64(0, 0);
  auto sel = db->Query(select, key);
  if (!sel) return sel.error();
  if (sel->empty() || sel->Int64(0, 0) <= 0) return futils::Fail("no row for " + key);
  return sel->Int64(0, 0);
}

// The copy's text, trimmed; "" when missing, unreadable or not a regular
// file (a link is never followed).
std::string ReadCopy(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::string(futils::Trim(out));
}

// The name of a report copy when `path` is a plain name directly inside the
// copy directory; "" otherwise.
std::string CopyName(std::string_view path) {
  const std::string dir = futils::Root(kCopyDir) + "/";
  if (!path.starts_with(dir)) return {};
  std::string_view name = path.substr(dir.size());
  // A slash anywhere in the rest would lead out of the directory or into a subdirectory. The file
  // "ab12" directly inside gives "ab12", while "sub/ab12" gives "".
  if (name.empty() || name == "." || name == ".." || Contains(name, "/")) return {};
  return std::string(name);
}

// Removes the report copies older than `days` that no record consumed
// (a dry run's, or a record's that was dropped). Links and directories
// stay: the daemon runs as root here.
void PruneCopies(std::int64_t days) {
  const std::string dir = futils::Root(kCopyDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
  // For 7 days this is 604800 seconds before now. A file dated exactly at the cutoff stays.
  const std::int64_t cutoff = now - days * 86400;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Also skips "." and "..", which are directories.
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (removed > 0) {
    rplog::Info("{} removed {} unused report copies older than {} days", futils::GetCalleRuntime(),
                removed, days);
  }
}

}  // namespace

namespace internal {

// Tests the handle with a ping on each call. Only errors that mean a lost connection lead to a new
// one; any other ping error goes back to the caller. The handle comes by value, so a replacement
// serves the current call and the caller's own variable is unchanged.
futils::Result<HandlePtr> ensureDBConnection(HandlePtr db) {
  if (!db) return apostgres::SQLConnect();
  auto ping = db->Ping();
  if (ping) return db;
  const std::string err = ping.error().text();
  if (Contains(err, "database is closed") || Contains(err, "bad connection") || db->closed()) {
    rplog::Warn("{} DB connection lost, reconnecting: {}", futils::GetCalleRuntime(), err);
    return apostgres::SQLConnect();
  }
  return ping.error();
}

// Answers 0 for an unknown key. Row ids are above 0, so callers test for `id > 0`.
std::int64_t GetModSecurityReportMemMessageMap(std::string_view key) {
  std::shared_lock lock(ReportTexts().mu);
  auto it = ReportTexts().cache.find(std::string(key));
  if (it == ReportTexts().cache.end()) return 0;
  return futils::StrToInt(it->second);
}

void storeInCache(std::string_view key, std::int64_t id) {
  std::unique_lock lock(ReportTexts().mu);
  // emplace() leaves an existing entry alone, so the first id of a key stays and a repeated store
  // is not counted.
  if (ReportTexts().cache.emplace(std::string(key), std::to_string(id)).second) {
    ReportTexts().added.fetch_add(1, std::memory_order_relaxed);
  }
}

void cleanupCacheIfNeeded(std::size_t limit) {
  // Cheap check without a lock for the usual case of a cache below its limit.
  if (ReportTexts().added.load() < limit) return;
  std::lock_guard cleanup(ReportTexts().cleanup_mu);
  // Read again under the lock: another thread may have cleared the cache while this one waited,
  // and a second clearing would throw away fresh entries.
  const std::size_t count = ReportTexts().added.load();
  if (count < limit) return;
  rplog::Info("{} ModSecurity cache cleanup: {} entries exceed limit {}, clearing",
              futils::GetCalleRuntime(), count, limit);
  {
    // The map and its counter are reset under the lock that storeInCache holds while changing
    // both, so they cannot drift apart.
    std::unique_lock lock(ReportTexts().mu);
    ReportTexts().cache.clear();
    ReportTexts().added.store(0);
  }
  rplog::Info("{} ModSecurity cache cleared", futils::GetCalleRuntime());
}

std::size_t CacheAdded() { return ReportTexts().added.load(); }

// For "aéb" and a limit of 2, `a` moves `i` to 1 and the two bytes of `é` move it to 3; the next
// pass finds 2 characters and returns the first 3 bytes, "aé". A text of exactly `limit`
// characters ends the loop first and comes back whole.
std::string CutMessage(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == limit) return std::string(text.substr(0, i));
    // Step over the continuation bytes of one character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text);
}

}  // namespace internal

// The connection is checked before the cache, so even a known text fails while the database is
// unreachable.
futils::Result<std::int64_t> MessageToMessageID(HandlePtr db, std::string_view text) {
  auto conn = internal::ensureDBConnection(std::move(db));
  if (!conn)
    return futils::Wrap("MessageToMessageID: DB reconnect failed: " + conn.error().text(),
                        conn.error());
  const std::string key = futils::Md5String(text);
  const std::string cache_key = Key(kMessageSpace, key);
  if (const auto id = internal::GetModSecurityReportMemMessageMap(cache_key); id > 0) return id;

  const std::string select = "SELECT id FROM modsecurity_messages WHERE zmd5=$1";
  auto found = (*conn)->Query(select, key);
  if (!found) {
    const std::string err = found.error().text();
    rplog::Error("{}: db.QueryRow Error {} {}", futils::GetCalleRuntime(), select, err);
    // A missing table makes this call run the schema setup, but the call itself still fails; the
    // next one can find the table.
    if (Contains(err, "relation ") && Contains(err, "does not exist")) PrepareDatabase::Run();
    return found.error();
  }
  if (!found->empty() && found->Int64(0, 0) > 0) {
    internal::storeInCache(cache_key, found->Int64(0, 0));
    return found->Int64(0, 0);
  }
  // The key covers the whole text, so two long messages with the same first 512 characters still
  // get separate rows.
  auto id = InsertOrSelect(*conn,
                           "INSERT INTO modsecurity_messages (zmd5, explain) VALUES ($1, $2) "
                           "ON CONFLICT (zmd5) DO NOTHING RETURNING id",
                           select, key, internal::CutMessage(text, kMessageLimit));
  if (!id) {
    rplog::Error("{}: Unable to execute the query. {}", futils::GetCalleRuntime(),
                 id.error().text());
    return id.error();
  }
  internal::storeInCache(cache_key, *id);
  return *id;
}

// Works like MessageToMessageID, except that the text is stored uncut, a missing table does not
// start the schema setup, and errors are logged and answered with 0.
std::int64_t ExplainToExplainID(HandlePtr db, std::string_view text) {
  auto conn = internal::ensureDBConnection(std::move(db));
  if (!conn) {
    rplog::Error("{} ExplainToExplainID: DB reconnect failed: {}", futils::GetCalleRuntime(),
                 conn.error().text());
    return 0;
  }
  const std::string key = futils::Md5String(text);
  const std::string cache_key = Key(kExplainSpace, key);
  if (const auto id = internal::GetModSecurityReportMemMessageMap(cache_key); id > 0) return id;

  const std::string select = "SELECT id FROM modsecurity_explains WHERE zmd5=$1";
  auto found = (*conn)->Query(select, key);
  if (!found) {
    rplog::Error("{}: db.QueryRow Error {} {}", futils::GetCalleRuntime(), select,
                 found.error().text());
    return 0;
  }
  if (!found->empty() && found->Int64(0, 0) > 0) {
    internal::storeInCache(cache_key, found->Int64(0, 0));
    return found->Int64(0, 0);
  }
  auto id = InsertOrSelect(*conn,
                           "INSERT INTO modsecurity_explains (zmd5, report) VALUES ($1, $2) "
                           "ON CONFLICT (zmd5) DO NOTHING RETURNING id",
                           select, key, std::string(text));
  if (!id) {
    rplog::Error("{}: Unable to execute the query. {}", futils::GetCalleRuntime(),
                 id.error().text());
    return 0;
  }
  internal::storeInCache(cache_key, *id);
  return *id;
}

futils::Result<std::int64_t> ReportToID(HandlePtr db, std::string_view report,
                                        std::string_view created) {
  const std::string caller = futils::GetCalleRuntime();
  auto conn = internal::ensureDBConnection(std::move(db));
  if (!conn)
    return futils::Wrap("ReportToID: DB reconnect failed: " + conn.error().text(), conn.error());
  // Decides from its beginning whether `report` is a path or the text itself.
  const bool is_copy = report.starts_with(futils::Root(kAuditPrefix));
  std::string key;
  if (is_copy) {
    key = CopyName(report);
    if (key.empty()) {
      // Never read, so never storable: the caller drops it like an empty copy.
      rplog::Warn("{} refusing report copy [{}]: not a file of {}", caller, report,
                  futils::Root(kCopyDir));
      return futils::Fail("O bytes len");
    }
  } else {
    key = futils::Md5String(report);
  }
  // unlink() and open() need a terminated string, which a string_view does not promise.
  const std::string path(report);
  // The copy goes only once its report row exists, so a failed insert loses
  // nothing.
  auto consumed = [&](std::int64_t id) {
    if (is_copy) ::unlink(path.c_str());
    return id;
  };
  const std::string cache_key = Key(kReportSpace, key);
  rplog::Debug("{} ModSecurityReportMemMessage[{}]", caller, key);
  // Looked up by the copy's name before the file is touched. A second event naming the same copy
  // therefore gets its id although the first one already deleted the file.
  if (const auto id = internal::GetModSecurityReportMemMessageMap(cache_key); id > 0) {
    return consumed(id);
  }

  rplog::Debug("{} Query SQL", caller);
  const std::string select = "SELECT id FROM modsecurity_reports WHERE zmd5=$1";
  auto found = (*conn)->Query(select, key);
  if (!found) {
    rplog::Error("{} db.QueryRow Error {} {} ", caller, select, found.error().text());
    // A failed lookup is answered with id 0, not with an error. The copy is not consumed, so it
    // stays on disk.
    return std::int64_t{0};
  }
  if (!found->empty() && found->Int64(0, 0) > 0) {
    internal::storeInCache(cache_key, found->Int64(0, 0));
    return consumed(found->Int64(0, 0));
  }
  // The file is read only now, when neither the cache nor the table knows its name.
  const std::string text = is_copy ? ReadCopy(path) : std::string(report);
  if (text.empty()) {
    rplog::Warn("{} 0 bytes len for [{}]", caller, report);
    return futils::Fail("O bytes len");
  }
  const std::string when = created.empty() ? futils::CurrentTimeStr() : std::string(created);
  auto ins = (*conn)->Query(
      "INSERT INTO modsecurity_reports (zmd5, created,report) VALUES ($1, $2, $3) "
      "ON CONFLICT (zmd5) DO NOTHING RETURNING id",
      key, when, text);
  std::int64_t id = 0;
  if (ins && !ins->empty()) id = ins->Int64(0, 0);
  // The insert worked but returned no row, so another worker stored this key first and its id is
  // fetched. If that query fails, its error replaces the result of the insert and is the one
  // logged and returned.
  if (ins && id <= 0) {
    auto again = (*conn)->Query(select, key);
    if (!again)
      ins = again.error();
    else if (!again->empty())
      id = again->Int64(0, 0);
  }
  if (!ins || id <= 0) {
    const std::string err = ins ? std::string("no row") : ins.error().text();
    rplog::Error("{}: Unable to execute the query for md5=[{}]  len({}bytes) {}", caller, key,
                 text.size(), err);
    return ins ? futils::Fail(err) : ins.error();
  }
  internal::storeInCache(cache_key, id);
  rplog::Debug("{} ModSecurityReportMemMessage[{}]={} [FINISH]", caller, key, id);
  // The row exists at this point; each failure above returns without calling `consumed`, which
  // keeps the copy.
  return consumed(id);
}

void CleanupCacheIfNeeded() { internal::cleanupCacheIfNeeded(kCacheLimit); }

// Stops at the first failing statement, and the files are then not pruned either. Rows are judged
// by their `created` time, files by their modification time.
futils::Result<> CleanDatabase() {
  auto db = apostgres::SQLConnect();
  if (!db) return db.error();
  std::int64_t days = sockets::GET_INFO_INT("ModSecurityRetentionDays");
  // Below 1 would delete every event and report.
  if (days < 1) days = 7;
  // Bound as a parameter and cast to an interval by the statement, for example "7 days".
  const std::string interval = fmt::format("{} days", days);
  for (const char* sql : {"DELETE FROM modsecurity_audit WHERE created < NOW() - $1::interval",
                          "DELETE FROM modsecurity_reports WHERE created < NOW() - $1::interval"}) {
    if (auto r = (*db)->Exec(sql, interval); !r) return r.error();
  }
  PruneCopies(days);
  return {};
}

}  // namespace modsecurity
