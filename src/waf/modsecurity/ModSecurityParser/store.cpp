// Storing WAF events: a JSON record resolved to dictionary and site ids and
// handed to one batch writer, which groups rows into transactions of up to
// 50 rows or 5 seconds; the maintenance pass over the JSON directory.
//
// The batch writer is one thread, started by the first InitBatchProcessor
// and stopped by the daemon's orderly stop (StopBatchProcessor); the
// loaders (report workers, passes, command lines) only offer rows to its
// queue, never waiting.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/worker.h"
#include "core/log/log.h"
#include "sites/nginxsites/pieces.h"
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"
#include "waf/modsecurity/modsecurity.h"

namespace ModSecurityParser {
namespace {

using internal::BatchRecord;

constexpr std::size_t kBatchSize = 50;
constexpr auto kBatchPeriod = std::chrono::seconds(5);
// Both limits are in bytes, not characters, and are applied with CutBytes.
constexpr std::size_t kUrlLimit = 512;
constexpr std::size_t kAgentLimit = 254;

// The placeholders take their values from RowValues, so the column order here, there and in
// kAuditColumns must be the same.
const std::string kInsertAudit =
    "INSERT INTO modsecurity_audit\n\t\t(mainurl, created, msgid, ruleid, explainid, serviceid, "
    "severity, ipaddr, reportid)\n\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

// Shared by the loaders, the writer thread and the callers of Drain. The atomics can be read
// without `mu`; `started` is also tested and cleared under it, so that no row enters the queue
// after a stop.
struct Batch {
  // Guards queue, drain_asked and drain_done.
  std::mutex mu;
  // The _any variant is needed because only it can wait on a stop token.
  std::condition_variable_any wake;  // the writer: a row, a drain request, a stop
  std::condition_variable drained;   // Drain: a request served
  std::deque<BatchRecord> queue;
  // Drain requests are numbered: `drain_asked` is the last number given out and `drain_done` the
  // last one served. When they are equal, nobody is waiting for the writer.
  std::uint64_t drain_asked = 0;
  std::uint64_t drain_done = 0;
  std::atomic<bool> started{false};
  std::atomic<std::int64_t> inserted{0};
  std::atomic<std::int64_t> dropped{0};
  std::once_flag once;
  // Declared last and therefore destroyed first, before the mutex and the conditions its thread
  // uses.
  futils::OwnedThread writer;
};

Batch& B() {
  static Batch batch;
  return batch;
}

// Returns false when the writer is not started, has been stopped, or the queue is at its cap. The
// caller then has to store the row itself.
bool queueBatchRecord(BatchRecord record) {
  Batch& b = B();
  {
    std::lock_guard lock(b.mu);
    if (b.started.load() && b.queue.size() < static_cast<std::size_t>(kBatchQueueCap)) {
      b.queue.push_back(std::move(record));
      b.wake.notify_one();
      return true;
    }
  }
  const std::int64_t dropped = b.dropped.fetch_add(1) + 1;
  // Logs the 1st, 101st, 201st refusal and so on, so that a flood of events does not flood the log
  // too.
  if (dropped % 100 == 1) {
    rplog::Warn("{} ModSec batch queue full, dropped {} total", futils::GetCalleRuntime(), dropped);
  }
  return false;
}

// An exception must not leave the writer's thread function, as that would end the process. The
// buffer is cleared even after a failure, so a batch that could not be stored is not offered
// again.
void FlushGuarded(std::vector<BatchRecord>& buffer) {
  if (buffer.empty()) return;
  try {
    internal::flushBatch(buffer);
  } catch (const std::exception& e) {
    rplog::Error("{} flushBatch: {}", futils::GetCalleRuntime(), e.what());
  }
  buffer.clear();
}

// Holds the lock except while flushing, and gathers rows in a buffer of its own. Leaving the loop
// does not flush that buffer, so a stop has to come after a drain, as in StopBatchProcessor.
void batchWorker(std::stop_token stop) {
  Batch& b = B();
  std::vector<BatchRecord> buffer;
  buffer.reserve(kBatchSize);
  auto tick = std::chrono::steady_clock::now() + kBatchPeriod;
  std::unique_lock lock(b.mu);
  while (!stop.stop_requested()) {
    // Wakes for a row, an unserved drain request, a stop, or the end of the period. Rows already
    // in the buffer do not count as a reason, so a part batch waits for `tick`.
    b.wake.wait_until(lock, stop, tick,
                      [&] { return !b.queue.empty() || b.drain_asked != b.drain_done; });
    // Read before the queue is emptied. A request that comes in while the lock is released for a
    // flush gets a higher number and is served in the next round.
    const std::uint64_t asked = b.drain_asked;
    const bool draining = asked != b.drain_done;
    while (!b.queue.empty()) {
      buffer.push_back(std::move(b.queue.front()));
      b.queue.pop_front();
      // With 120 rows waiting, two batches of 50 are stored here and 20 rows stay in the buffer
      // until more rows, a drain or the tick. The lock is released meanwhile so that loaders can
      // go on queueing.
      if (buffer.size() == kBatchSize) {
        lock.unlock();
        FlushGuarded(buffer);
        lock.lock();
        tick = std::chrono::steady_clock::now() + kBatchPeriod;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (draining || now >= tick) {
      lock.unlock();
      FlushGuarded(buffer);
      lock.lock();
      // A drain before the period is over leaves the tick where it was. The new period counts from
      // before the flush, so a slow flush shortens the next wait.
      if (now >= tick) tick = now + kBatchPeriod;
    }
    if (draining) {
      // Takes the number read above, not the current `drain_asked`: with 3 read and 4 asked during
      // the flush, request 4 stays open. Served means the flush was tried, not that it succeeded.
      b.drain_done = asked;
      b.drained.notify_all();
    }
  }
}

std::string LowerTrim(std::string_view s) {
  std::string out(futils::Trim(s));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The two loaders of a JSON file differ only in how they store and what
// they log; `batched` picks the batch queue.
futils::Result<> LoadJson(HandlePtr db, const std::string& jsonPath, bool storeUnknownSites,
                          bool batched) {
  const std::string tag = futils::GetCalleRuntime();
  // A missing file counts as success. An error is returned only when the message or report id
  // lookup fails, and BackgroundToDatabase ends its pass on one; other problems are logged and the
  // pass goes on.
  if (!futils::FileExists(jsonPath)) return {};
  auto bytes = futils::ReadWholeFile(jsonPath);
  if (!bytes) {
    if (batched) {
      rplog::Error("{} Unable to open json file {}: {}", tag, jsonPath, bytes.error().text());
    } else {
      rplog::Error("{} Unable to open json file to {} {}", tag, jsonPath, bytes.error().text());
    }
    return {};
  }
  // Removed before anything is stored, so that a later pass does not load the record a second
  // time. An exit that wants to keep the record must call writeBack.
  futils::DeleteFile(jsonPath);
  if (bytes->empty()) return {};
  // From here on the bytes read are the only copy of the record.
  auto writeBack = [&] {
    if (auto w = internal::WriteProtectedFile(jsonPath, *bytes); !w) {
      rplog::Error("{} {}", tag, w.error().text());
    }
  };

  auto decoded = DecodeTags(*bytes);
  if (!decoded) {
    const std::string err = decoded.error().text();
    rplog::Error("{} Error unmarshalling JSON size={} '{}' {}", tag, bytes->size(), err, jsonPath);
    // A truncated record stays deleted, since it would fail the same way each time; other decoding
    // errors put the file back. The choice hangs on the wording of the error from DecodeTags.
    if (err.find("unexpected end of JSON input") == std::string::npos) writeBack();
    return {};
  }
  MoSecTags r = std::move(*decoded);
  // A timestamp under four characters is taken as missing, and the header is parsed again from the
  // report itself.
  if (r.Timestamp.size() < 4) r = ParseHeaderFromStructReport(std::move(r));

  ModSecSyslogParser::AddBuffer(r.SourceIP, fmt::format("WAF-{}", r.Id), r.UserAgent, 1);

  if (r.WebHost.empty()) r.WebHost = "default";
  // Host "a.example", port 443 and path "/x" give "a.example:443/x". The host goes in as received;
  // the trimmed lower-case form below serves the site lookup.
  std::string mainurl = fmt::format("{}:{}{}", r.WebHost, r.DstPort, r.Path);
  if (r.Timestamp.empty()) {
    rplog::Error("{}: No timestamp in json [{}]", tag, jsonPath);
    writeBack();
    return {};
  }
  const std::string host = LowerTrim(r.WebHost);
  if (r.ReportBase64.size() < 5 || host == "127.0.0.1") return {};

  auto msgid = modsecurity::MessageToMessageID(db, r.Msg);
  if (!msgid) {
    if (batched)
      rplog::Error("{} MessageToMessageID: {}", tag, msgid.error().text());
    else
      rplog::Error("{} {}", tag, msgid.error().text());
    writeBack();
    return msgid.error();
  }
  auto reportid = modsecurity::ReportToID(db, r.ReportBase64, r.Timestamp);
  if (!reportid) {
    const std::string err = reportid.error().text();
    if (batched)
      rplog::Error("{} ReportToID: {}", tag, err);
    else
      rplog::Error("{} {}", tag, err);
    // An empty copy can never be stored: the record goes with its log line.
    if (err.find("O bytes len") == std::string::npos) writeBack();
    return reportid.error();
  }

  std::int64_t site = ModSecSyslogParser::HostToSiteID(host);
  std::size_t entries = 0;
  // Id 0 means that the host is unknown. The lookup is repeated only when the host table came back
  // empty, after asking for the table once more.
  if (site == 0) {
    entries = ModSecSyslogParser::HostTableGetCached();
    if (entries == 0) {
      entries = ModSecSyslogParser::HostTableGetCached();
      site = ModSecSyslogParser::HostToSiteID(host);
    }
  }
  if (!batched) rplog::Debug("{} HostToID.Convert({}) = {}", tag, host, site);
  // Callers that accept unknown sites go on and store the row with site 0; for the others the file
  // is put back and may match on a later pass.
  if (site == 0 && !storeUnknownSites) {
    if (batched) {
      rplog::Error("{} Host:[{}] No Server ID in {} elements, keeping {}", tag, host, entries,
                   jsonPath);
    } else {
      rplog::Error("{} Host:[{}] No Server ID [{}] in an array of {} elements Keep {}", tag, host,
                   0, entries, jsonPath);
    }
    writeBack();
    return {};
  }
  // A zero id without an error would leave the row pointing at no message or report, so the record
  // is put back instead.
  if (*msgid == 0 || *reportid == 0) {
    if (!batched) {
      rplog::Error("{}: Unable to insert '{}' from report {}", tag,
                   *msgid == 0 ? "Message" : "Report", jsonPath);
    }
    writeBack();
    return {};
  }
  // 0 stands for no explanation, and texts of up to three characters are not looked up. When the
  // lookup fails, the batched loader stores the row with 0, while the direct one puts the file
  // back.
  std::int64_t explain = 0;
  if (r.RuleExplain.size() > 3) {
    explain = modsecurity::ExplainToExplainID(db, r.RuleExplain);
    if (explain == 0 && !batched) {
      rplog::Error("{}: Unable to insert 'Explain' ({}) from report {}", tag, r.RuleExplain,
                   jsonPath);
      writeBack();
      return {};
    }
  }
  mainurl = internal::CutBytes(mainurl, kUrlLimit);
  BatchRecord row{mainurl, r.Timestamp, *msgid,     r.Id,      explain,
                  site,    r.Severity,  r.SourceIP, *reportid, r.UserAgent};

  if (batched) {
    // The queue gets a copy, because the row is still needed for the direct insert when it is
    // refused. Once accepted, the row exists in memory only until the writer commits it.
    if (queueBatchRecord(row)) return {};
    if (auto ins = db->Exec(
            "INSERT INTO modsecurity_audit (mainurl,created,msgid,ruleid,explainid,serviceid,"
            "severity,ipaddr,reportid) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9)",
            row.mainurl, row.created, row.msgid, row.ruleid, row.explainid, row.serviceid,
            row.severity, row.ipaddr, row.reportid);
        !ins) {
      rplog::Error("{} Direct insert failed: {}", tag, ins.error().text());
    }
    // Queued rows get their user agent stored by TryFlush; a row inserted here has to do it
    // itself.
    apostgres::InsertUserAgent(db, r.UserAgent);
    return {};
  }

  rplog::Debug("{} URL [{}], Created On {} MessageID:{} ExplainID:{} Serviceid: {} Rule path: {}",
               tag, mainurl, r.Timestamp, *msgid, explain, site, r.RulePath);
  const std::string sql =
      "INSERT INTO modsecurity_audit ( mainurl,created,msgid,ruleid,explainid,serviceid,severity,"
      "ipaddr,reportid) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING id";
  auto ins = db->Query(sql, row.mainurl, row.created, row.msgid, row.ruleid, row.explainid,
                       row.serviceid, row.severity, row.ipaddr, row.reportid);
  if (!ins) {
    rplog::Error("{}: Unable to execute the query {}. {}", tag, sql, ins.error().text());
    writeBack();
    return {};
  }
  if (ins->empty() || ins->Int64(0, 0) <= 0) {
    rplog::Error("{}: Unable to get Main ID for this query {}", tag, jsonPath);
    writeBack();
    return {};
  }
  apostgres::InsertUserAgent(db, r.UserAgent);
  return {};
}

// Runs one statement under a savepoint, so that a refused one costs only
// itself: false (with the refusal) when the server refused it, an error
// only when the connection failed.
futils::Result<bool> UnderSavepoint(pgpool::Conn& conn, const std::string& sql,
                                    const std::vector<pgpool::Value>& params,
                                    std::string* refusal = nullptr) {
  // After a refused statement PostgreSQL rejects everything else in the transaction until a
  // rollback; going back to the savepoint keeps the earlier rows. The name can be reused, as a new
  // savepoint hides the older one and COMMIT ends them.
  if (auto sp = conn.Exec("SAVEPOINT audit_step"); !sp) return sp.error();
  auto ran = conn.QueryValues(sql, params);
  if (ran) return true;
  // A lost connection is told from a refusal by the start of the error text. It is returned as an
  // error because the whole transaction is gone with it.
  if (ran.error().text().starts_with(pgpool::kBadConnection)) return ran.error();
  if (refusal) *refusal = ran.error().text();
  if (auto back = conn.Exec("ROLLBACK TO SAVEPOINT audit_step"); !back) return back.error();
  return false;
}

// "INSERT ... VALUES ($1,$2),($3,$4)" for `rows` rows of `width` values.
std::string MultiRow(std::string_view head, std::size_t width, std::size_t rows,
                     std::string_view tail = {}) {
  // `rows` must be at least 1, since VALUES with nothing after it is not valid SQL. A full batch
  // uses 50 * 9 = 450 placeholders, far below PostgreSQL's limit of 65535.
  std::string sql(head);
  sql += " VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (std::size_t c = 0; c < width; ++c) {
      if (c > 0) sql += ',';
      sql += '$' + std::to_string(r * width + c + 1);
    }
    sql += ')';
  }
  sql += tail;
  return sql;
}

std::vector<pgpool::Value> RowValues(const BatchRecord& r) {
  using pgpool::ToValue;
  // Nine values, the width TryFlush passes to MultiRow. The user agent is left out, as it goes to
  // a table of its own.
  return {ToValue(r.mainurl),  ToValue(r.created),   ToValue(r.msgid),
          ToValue(r.ruleid),   ToValue(r.explainid), ToValue(r.serviceid),
          ToValue(r.severity), ToValue(r.ipaddr),    ToValue(r.reportid)};
}

constexpr std::string_view kAuditColumns =
    "INSERT INTO modsecurity_audit (mainurl, created, msgid, ruleid, explainid, serviceid, "
    "severity, ipaddr, reportid)";
constexpr std::string_view kAgentColumns = "INSERT INTO useragents (useragent, zmd5)";

// One attempt at storing the batch; an error means nothing was committed.
// All rows go in one statement; when the server refuses it, row by row, so
// that only the refused rows are lost.
futils::Result<std::int64_t> TryFlush(const std::vector<BatchRecord>& records) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) return futils::Wrap("flushBatch: DB connect failed: " + db.error().text(), db.error());
  // One connection is held for the whole attempt, since BEGIN, the savepoints and COMMIT belong to
  // a single session.
  auto conn = (*db)->Acquire();
  if (!conn) {
    return futils::Wrap("flushBatch: DB connect failed: " + conn.error().text(), conn.error());
  }
  if (auto begin = conn->Exec("BEGIN"); !begin) {
    return futils::Wrap("flushBatch: Begin transaction failed: " + begin.error().text(),
                        begin.error());
  }
  std::vector<pgpool::Value> all;
  for (const auto& r : records) {
    auto values = RowValues(r);
    all.insert(all.end(), values.begin(), values.end());
  }
  std::vector<const BatchRecord*> stored;
  auto whole = UnderSavepoint(*conn, MultiRow(kAuditColumns, 9, records.size()), all);
  if (!whole) return whole.error();
  // When the whole statement went through, this loop just collects the rows. Otherwise it inserts
  // one by one: with one bad row in 50, 49 are stored and the refusal of the other is logged.
  for (const auto& r : records) {
    if (!*whole) {
      std::string refusal;
      auto one = UnderSavepoint(*conn, kInsertAudit, RowValues(r), &refusal);
      if (!one) return one.error();
      if (!*one) {
        rplog::Error("{} flushBatch: Insert failed: {}", tag, refusal);
        continue;
      }
    }
    // Points into `records`, which stays unchanged until the function returns.
    stored.push_back(&r);
  }
  // Each user agent once; the rows stay whatever becomes of them.
  std::set<std::string> agents;
  for (const BatchRecord* r : stored) {
    // Cut before going into the set, so that two agents with the same first 254 bytes become one
    // entry. Empty and one-character agents are skipped.
    if (r->useragent.size() > 1) agents.insert(internal::CutBytes(r->useragent, kAgentLimit));
  }
  if (!agents.empty()) {
    std::vector<pgpool::Value> values;
    for (const auto& agent : agents) {
      values.emplace_back(agent);
      values.emplace_back(futils::Md5String(agent));
    }
    auto many = UnderSavepoint(
        *conn, MultiRow(kAgentColumns, 2, agents.size(), " ON CONFLICT DO NOTHING"), values);
    if (!many) return many.error();
    // Runs only when the joint insert was refused. An agent refused on its own is passed over, and
    // the audit rows are committed all the same.
    for (auto it = agents.begin(); !*many && it != agents.end(); ++it) {
      auto one = UnderSavepoint(*conn, MultiRow(kAgentColumns, 2, 1, " ON CONFLICT DO NOTHING"),
                                {*it, futils::Md5String(*it)});
      if (!one) return one.error();
    }
  }
  if (auto commit = conn->Exec("COMMIT"); !commit) {
    (void)conn->Exec("ROLLBACK");
    return futils::Wrap("flushBatch: Commit failed: " + commit.error().text(), commit.error());
  }
  return static_cast<std::int64_t>(stored.size());
}

}  // namespace

namespace internal {

// Steps back while the first byte to be cut off is a UTF-8 continuation byte, so no character is
// split. With limit 4, "abcé" has 5 bytes and the fifth continues the é, so "abc" is returned.
std::string CutBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Returns the number of rows stored, which can be lower than the batch when single rows were
// refused, and 0 when both attempts failed.
std::int64_t flushBatch(const std::vector<BatchRecord>& records) {
  if (records.empty()) return 0;
  const std::string tag = futils::GetCalleRuntime();
  const auto start = std::chrono::steady_clock::now();
  auto stored = TryFlush(records);
  if (!stored) {
    // A pooled connection may have died with a server restart; the pool
    // hands out a fresh one the second time.
    rplog::Warn("{} {}, retrying once", tag, stored.error().text());
    stored = TryFlush(records);
  }
  if (!stored) {
    rplog::Error("{} {}", tag, stored.error().text());
    return 0;
  }
  // Counts rows that went through the batch; rows a loader inserted directly are not in it.
  B().inserted.fetch_add(*stored);
  rplog::Debug("{} Batch inserted {}/{} records in {}ms", tag, *stored, records.size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count());
  return *stored;
}

void maintenance(bool wafOn) {
  // With the WAF off, only the rsyslog rule is removed; JSON files are left as they are and the
  // writer is not started from here.
  if (!wafOn) {
    const std::string rule = futils::Root("/etc/rsyslog.d/00_ModSecurity.conf");
    if (futils::FileExists(rule)) futils::DeleteFile(rule);
    return;
  }
  nginxsites::ModSecurityCreateCurDir();
  BackgroundToDatabase();
}

}  // namespace internal

// Success does not mean stored: the row may still be queued, or the file may have been put back.
futils::Result<> ParseModSecurityJsonFileBatched(HandlePtr db, const std::string& jsonPath,
                                                 bool storeUnknownSites) {
  return LoadJson(std::move(db), jsonPath, storeUnknownSites, true);
}

// Inserts the row before returning, and puts the file back when the insert fails.
futils::Result<> ParseModSecurityJsonFile(HandlePtr db, const std::string& jsonPath,
                                          bool storeUnknownSites) {
  return LoadJson(std::move(db), jsonPath, storeUnknownSites, false);
}

void InitBatchProcessor() {
  Batch& b = B();
  // Runs once in the life of the process. After StopBatchProcessor a further call does not start
  // the writer again, and loaders then insert their rows directly.
  std::call_once(b.once, [&] {
    // Set before the thread starts; rows queued in between are found, because the writer tests the
    // queue before it sleeps.
    b.started.store(true);
    b.writer.Start(batchWorker);
    rplog::Info("{} ModSecurity batch processor started (batch={}, timeout={}s, queue={})",
                futils::GetCalleRuntime(), kBatchSize, kBatchPeriod.count(), kBatchQueueCap);
  });
}

std::int64_t BatchInserted() { return B().inserted.load(); }
std::int64_t BatchDropped() { return B().dropped.load(); }
// Rows the writer has already moved to its buffer are not counted.
int BatchQueueLen() {
  Batch& b = B();
  std::lock_guard lock(b.mu);
  return static_cast<int>(b.queue.size());
}

namespace {

// Has the writer store what waits, waiting at most `bound`.
void WaitDrained(Batch& b, std::chrono::milliseconds bound) {
  std::unique_lock lock(b.mu);
  const std::uint64_t ticket = ++b.drain_asked;
  b.wake.notify_one();
  // Tests for "at least", as one round can serve several requests: tickets 4 and 5 are both done
  // when `drain_done` becomes 5. A request that timed out here stays open, and the writer still
  // serves it.
  if (!b.drained.wait_for(lock, bound, [&] { return b.drain_done >= ticket; })) {
    rplog::Warn("{} ModSecurity batch not drained within {}ms ({} rows queued)",
                futils::GetCalleRuntime(), bound.count(), b.queue.size());
  }
}

}  // namespace

void Drain(std::chrono::milliseconds bound) {
  Batch& b = B();
  // Without a running writer nobody would answer the request, and the caller would wait for the
  // whole bound.
  if (b.started.load()) WaitDrained(b, bound);
}

bool StopBatchProcessor(std::chrono::milliseconds bound) {
  Batch& b = B();
  // One deadline covers both the drain and the join: of a bound of 5 seconds, a drain of 3 leaves
  // 2 for the thread to end.
  const auto until = std::chrono::steady_clock::now() + bound;
  {
    // From here the queue refuses rows: their loaders store each itself.
    std::lock_guard lock(b.mu);
    // The exchange lets one caller do the stopping; a second one, or a stop without a start,
    // returns true at once.
    if (!b.started.exchange(false)) return true;
  }
  WaitDrained(b, bound);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // A drain that used up the bound leaves a negative rest, which is raised to zero.
  return b.writer.Stop(std::max(left, std::chrono::milliseconds(0)));
}

void BackgroundToDatabase() {
  const std::string tag = futils::GetCalleRuntime();
  InitBatchProcessor();
  if (auto dir = internal::EnsureProtectedDir(CopyDir()); !dir) {
    rplog::Error("{} {}", tag, dir.error().text());
  }
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} Connection to PostgreSQL failed: {}", tag, db.error().text());
    return;
  }
  // Tested before the first file is touched, because loading a file deletes it.
  if (auto ping = (*db)->Ping(); !ping) {
    rplog::Error("{} {}", tag, ping.error().text());
    return;
  }
  if (!futils::IsDirDirectory(JsonDir())) return;
  auto files = futils::ScanDir(JsonDir());
  if (!files) {
    rplog::Error("{}: Unable to Scan Directory: {}", tag, files.error().text());
    return;
  }
  // LoadJson would read and delete these as well, so they are taken out of the list first.
  std::erase_if(*files, [](const std::string& f) { return internal::IsTemporaryName(f); });
  if (files->empty()) return;
  const auto start = std::chrono::steady_clock::now();
  ModSecSyslogParser::HostTableGetCached();
  for (const auto& file : *files) {
    // Unknown hosts are accepted and stored with site 0, so their files do not pile up in this
    // directory.
    if (auto loaded = ParseModSecurityJsonFileBatched(*db, file, true); !loaded) {
      rplog::Error("{} {} aborting...", tag, loaded.error().text());
      // An id lookup failed, and the next file would likely meet the same trouble; the files not
      // reached stay for the next pass.
      break;
    }
  }
  // The inserted and dropped numbers are totals since the process started, not of this pass, and
  // rows still waiting in the queue are not in them yet.
  rplog::Info("{} Processed {} files in {}ms (batch inserted: {}, dropped: {})", tag, files->size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              BatchInserted(), BatchDropped());
}

void Maintenance() { internal::maintenance(NginxSettings::WafSwitch() != 0); }

}  // namespace ModSecurityParser
