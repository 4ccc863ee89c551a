// The window store: the windows of the last hour in LMDB, so that the window
// in progress survives a restart. Database "windows" maps the window's start
// (RFC 3339 UTC) to its counts in CBOR; "written" holds the starts of the
// windows the flusher put into the tables, so that a restart never restores
// (and later writes again) a window that is already there.
#include <lmdb.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

// The names are part of the stored file: under a changed name, earlier windows and marks would no
// longer be found.
constexpr const char* kWindows = "windows";
constexpr const char* kWritten = "written";
// An hour of busy windows is a few tens of MB; the map is sparse on disk.
constexpr std::size_t kMapSize = std::size_t{2} << 30;
// Longer than kRestoreLimit on purpose of the lookup: a window's mark stays at least as long as
// the window can still be restored.
constexpr auto kKeep = std::chrono::hours(1);
// The age counts from the window's start, so this is two full window lengths.
constexpr auto kRestoreLimit = std::chrono::minutes(20);

std::string Text(int rc) { return mdb_strerror(rc); }

// Refers to the caller's bytes without copying them, so they must outlive the LMDB call. The cast
// is needed because MDB_val has no const form; mdb_put only reads the data here.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Puts `key` into `db` and deletes the keys that sort before `cutoff`.
int PutAndPrune(MDB_txn* txn, MDB_dbi db, std::string_view key, std::string_view value,
                const std::string& cutoff) {
  // Relies on keys from UTCKey: fixed-width UTC text sorts by bytes, LMDB's default order, exactly
  // as it sorts by time. A put under an existing key replaces the value.
  MDB_val k = Val(key), v = Val(value);
  if (int rc = mdb_put(txn, db, &k, &v, 0); rc != 0) return rc;
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, db, &cur); rc != 0) return rc;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  while (rc == 0) {
    // The keys ascend, so the first one at or after the cutoff ends the walk. At 13:05 the cutoff
    // reads 12:05: the 12:00 key is deleted and the walk stops at 12:10.
    if (std::string_view(static_cast<const char*>(k.mv_data), k.mv_size) >= cutoff) break;
    if (rc = mdb_cursor_del(cur, 0); rc != 0) break;
    // After a delete the cursor already stands at the following record, and LMDB lets MDB_NEXT
    // return that one instead of skipping it.
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND only means that the walk ran past the last key, which is a normal end.
  return rc == MDB_NOTFOUND || rc == 0 ? 0 : rc;
}

// Runs `fn` in one write transaction on database `name`; the error text on
// failure.
template <typename Fn>
std::optional<std::string> Update(const char* name, Fn fn) {
  Store& s = TheStore();
  // Held until the commit, so CloseStore cannot close the environment under a running transaction.
  // Several threads may get past this lock; LMDB itself lets one write transaction run at a time.
  std::shared_lock lk(s.mu);
  if (s.env == nullptr || s.closed) return "database not open";
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(s.env, nullptr, 0, &txn); rc != 0) return Text(rc);
  MDB_dbi db = 0;
  if (int rc = mdb_dbi_open(txn, name, 0, &db); rc != 0) {
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? fmt::format("bucket {} not found", name) : Text(rc);
  }
  // Any non-zero code from `fn` drops the whole transaction, so a failed prune also undoes the put
  // before it.
  if (int rc = fn(txn, db); rc != 0) {
    mdb_txn_abort(txn);
    return Text(rc);
  }
  // LMDB frees the transaction even when the commit fails, so no abort may follow.
  if (int rc = mdb_txn_commit(txn); rc != 0) return Text(rc);
  return std::nullopt;
}

// CBOR items: a head of major type `major` and argument `n`, a text, an
// integer.
void CborHead(std::string& out, unsigned major, std::uint64_t n) {
  const auto type = static_cast<char>(major << 5);
  // Arguments below 24 fit in the low five bits of the head byte; larger ones follow it in 1, 2, 4
  // or 8 bytes, highest byte first. A text of 500 bytes (major type 3) gives 0x60 | 25 = 0x79,
  // then 0x01 0xf4.
  if (n < 24) {
    out += static_cast<char>(type | static_cast<char>(n));
    return;
  }
  int bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000ULL ? 4 : 8;
  out += static_cast<char>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}
void CborText(std::string& out, std::string_view text) {
  CborHead(out, 3, text.size());
  out += text;
}
void CborInt(std::string& out, std::int64_t v) {
  if (v >= 0) {
    CborHead(out, 0, static_cast<std::uint64_t>(v));
  } else {
    // CBOR stores a negative v as -1 - v, so -500 is written as 499. This form cannot overflow,
    // even for the smallest 64-bit value.
    CborHead(out, 1, static_cast<std::uint64_t>(-1 - v));
  }
}

}  // namespace

std::string EncodeWindow(const WindowMap& data) {
  // Written by hand: a tree of JSON values for 100,000 entries costs the
  // flusher, and Stop, most of a second. Decoded by nlohmann's reader.
  std::unordered_map<std::string_view, std::vector<std::pair<std::int64_t, const ipMetrics*>>>
      by_ip;
  by_ip.reserve(data.size());
  // A CBOR map states its size before its members, so the sites are first gathered per address.
  // One address on sites 3 and 7 is two window entries but one outer member holding a map of 2.
  // The views and pointers refer into `data`, which must stay unchanged until the end.
  for (const auto& [key, m] : data) by_ip[key.IP].emplace_back(key.ServiceID, &m);
  std::string out;
  out.reserve(data.size() * 64);
  CborHead(out, 5, by_ip.size());
  for (const auto& [ip, sites] : by_ip) {
    CborText(out, ip);
    CborHead(out, 5, sites.size());
    for (const auto& [site, m] : sites) {
      // Site ids and statuses are written as texts because the JSON objects of the decoder have
      // text keys.
      CborText(out, std::to_string(site));
      // The 2 is the number of members written below, Total and StatusMap; adding a member means
      // raising it, or the bytes no longer parse.
      CborHead(out, 5, 2);
      CborText(out, "Total");
      CborInt(out, m->Total);
      CborText(out, "StatusMap");
      CborHead(out, 5, m->StatusMap.size());
      for (const auto& [status, n] : m->StatusMap) {
        CborText(out, std::to_string(status));
        CborInt(out, n);
      }
    }
  }
  return out;
}

bool DecodeWindow(std::string_view bytes, WindowMap& out) {
  // The last two arguments demand that all bytes be used and turn a parse error into a discarded
  // value, which fails the object check. Later steps can still throw, on a missing member, a wrong
  // type or a non-numeric key, so the caller must catch.
  const auto root = nlohmann::json::from_cbor(bytes.begin(), bytes.end(), true, false);
  if (!root.is_object()) return false;
  WindowMap data;
  for (const auto& [ip, sites] : root.items()) {
    if (!sites.is_object()) return false;
    for (const auto& [site, rec] : sites.items()) {
      std::size_t used = 0;
      const std::int64_t id = std::stoll(site, &used);
      // stoll stops at the first character that is not a digit; comparing the length refuses a key
      // such as "12x".
      if (used != site.size() || !rec.is_object()) return false;
      ipMetrics m;
      m.Total = rec.at("Total").get<std::int64_t>();
      for (const auto& [status, n] : rec.at("StatusMap").items()) {
        m.StatusMap[std::stoll(status)] = n.get<std::int64_t>();
      }
      data[metricKey{ip, id}] = std::move(m);
    }
  }
  // The result is handed over only when complete; on false or an exception `out` keeps its former
  // content.
  out = std::move(data);
  return true;
}

void openBoltDB() {
  const std::string path = futils::Root(kStorePath);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir)) {
    std::filesystem::create_directories(dir, ec);
    // Sets the mode explicitly because the umask may have narrowed it at creation. A directory
    // that already exists keeps its mode.
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  if (ec) {
    rplog::Error("{}: cannot create BoltDB dir {}: {}", futils::GetCalleRuntime(), dir,
                 ec.message());
    return;
  }
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  // Named databases need this limit, and LMDB accepts it only before the environment is opened.
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 4);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  // No thread-local readers: the flusher and Stop write from different threads.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    // An environment that was created must be closed even when opening it failed.
    if (env != nullptr) mdb_env_close(env);
    rplog::Error("{}: BoltDB open failed: {}", futils::GetCalleRuntime(), Text(rc));
    return;
  }
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_dbi db = 0;
  if (rc == 0) rc = mdb_dbi_open(txn, kWindows, MDB_CREATE, &db);
  // The handle is overwritten since only the creation matters here; each later transaction opens
  // its database by name.
  if (rc == 0) rc = mdb_dbi_open(txn, kWritten, MDB_CREATE, &db);
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
  } else if (txn != nullptr) {
    mdb_txn_abort(txn);
  }
  if (rc != 0)
    rplog::Error("{}: BoltDB bucket creation failed: {}", futils::GetCalleRuntime(), Text(rc));
  {
    // Published once its buckets exist: writers never see a half-open store.
    Store& s = TheStore();
    std::unique_lock lk(s.mu);
    s.env = env;
    s.closed = false;
  }
  rplog::Info("{}: BoltDB opened at {}", futils::GetCalleRuntime(), path);
}

void writeBoltDB(TimePoint start, TimePoint /*end*/, const WindowMap& data) {
  {
    Store& s = TheStore();
    std::shared_lock lk(s.mu);
    // A store that was never opened is skipped silently. One already closed goes on to Update,
    // whose "database not open" is logged, so a write that comes too late leaves a trace. The lock
    // ends with this block because Update takes it again, and one thread must not hold it twice.
    if ((s.env == nullptr && !s.closed) || data.empty()) return;  // never opened
  }
  std::string value;
  try {
    value = EncodeWindow(data);
  } catch (const std::exception& e) {
    rplog::Error("{}: BoltDB gob encode failed: {}", futils::GetCalleRuntime(), e.what());
    return;
  }
  const std::string key = UTCKey(start);
  const std::string cutoff = UTCKey(futils::Now() - kKeep);
  // Writing the same start again replaces the earlier record, so a window in progress can be saved
  // repeatedly.
  if (auto err = Update(kWindows, [&](MDB_txn* txn, MDB_dbi db) {
        return PutAndPrune(txn, db, key, value, cutoff);
      })) {
    rplog::Error("{}: BoltDB write failed: {}", futils::GetCalleRuntime(), *err);
  }
}

void MarkWritten(TimePoint start) {
  {
    Store& s = TheStore();
    std::shared_lock lk(s.mu);
    if (s.env == nullptr && !s.closed) return;
  }
  // The same key form as in writeBoltDB, since the restore looks the mark up by the window's exact
  // key.
  const std::string key = UTCKey(start);
  const std::string cutoff = UTCKey(futils::Now() - kKeep);
  if (auto err = Update(kWritten, [&](MDB_txn* txn, MDB_dbi db) {
        return PutAndPrune(txn, db, key, "", cutoff);
      })) {
    rplog::Error("{}: BoltDB write failed: {}", futils::GetCalleRuntime(), *err);
  }
}

void restoreFromBolt() {
  Store& s = TheStore();
  std::string key, value;
  bool written = false;
  {
    std::shared_lock lk(s.mu);
    if (s.env == nullptr || s.closed) return;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn) != 0) return;
    MDB_dbi db = 0, marks = 0;
    MDB_cursor* cur = nullptr;
    MDB_val k{}, v{};
    if (mdb_dbi_open(txn, kWindows, 0, &db) == 0 && mdb_cursor_open(txn, db, &cur) == 0) {
      // Keys sort by time, so the last one is the newest window; older ones are not tried.
      if (mdb_cursor_get(cur, &k, &v, MDB_LAST) == 0) {
        key.assign(static_cast<const char*>(k.mv_data), k.mv_size);
        // Copied because LMDB's pointers are valid only while the transaction lasts, and the
        // decoding happens after it has ended.
        value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
      }
      mdb_cursor_close(cur);
    }
    if (!key.empty() && mdb_dbi_open(txn, kWritten, 0, &marks) == 0) {
      MDB_val mk = Val(key), mv{};
      // Only the presence of the key counts; the value is not read.
      written = mdb_get(txn, marks, &mk, &mv) == 0;
    }
    mdb_txn_abort(txn);
  }
  if (key.empty()) return;
  const std::string tag = futils::GetCalleRuntime();
  const TimePoint start{std::chrono::seconds(futils::timestrZToInt(key))};
  // Formatting the parsed time back must give the same key, which catches a malformed key whatever
  // number the parser returned for it.
  if (UTCKey(start) != key) {
    rplog::Error("{}: BoltDB restore: bad key {}: parsing time \"{}\" failed", tag, key, key);
    return;
  }
  // Read at 12:25, a window started at 12:10 is 15 minutes old and goes on to the next check; at
  // 12:31 it is 21 minutes old and is dropped.
  if (futils::Now() - start > kRestoreLimit) {
    rplog::Info("{}: BoltDB window too old ({}), skipping restore", tag, key);
    return;
  }
  if (written) {
    rplog::Info("{}: BoltDB window {} already written to the tables, skipping restore", tag, key);
    return;
  }
  WindowMap data;
  try {
    // Decoding into a local map before taking the live lock keeps a bad record from leaving the
    // live window half filled.
    if (!DecodeWindow(value, data)) throw std::runtime_error("unexpected layout");
  } catch (const std::exception& e) {
    rplog::Error("{}: BoltDB restore decode failed: {}", tag, e.what());
    return;
  }
  std::size_t entries = 0;
  {
    LiveWindow& live = Live();
    std::unique_lock lk(live.mu);
    // The window keeps its original start, so the elapsed time and the rates in the replies span
    // the restart.
    live.start = start;
    // A restored record replaces a live one with the same key instead of adding to it, so this
    // must run before updates are counted.
    for (auto& [k, m] : data) live.data[k] = std::move(m);
    entries = live.data.size();
  }
  rplog::Info("{}: restored {} entries from BoltDB (window {})", tag, entries, key);
}

void CloseStore() {
  Store& s = TheStore();
  // The exclusive side waits for running transactions to finish, as mdb_env_close requires. A
  // second call finds the store closed and returns.
  std::unique_lock lk(s.mu);
  if (s.env == nullptr || s.closed) return;
  // LMDB's close has no failure to report.
  mdb_env_close(s.env);
  s.env = nullptr;
  // Tells a closed store from one never opened, as env is null in both cases; writeBoltDB and
  // MarkWritten depend on the difference.
  s.closed = true;
}

}  // namespace ConnecsMonitor
