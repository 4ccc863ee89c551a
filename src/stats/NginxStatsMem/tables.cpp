/*
 * Writes the collected hits into the realtime tables, derives the day's counts from them and folds
 * past days into hourly rows. The slot writers turn each slot into one batch and drop it from the
 * caller's map once it is stored, so that a failed slot can be tried again. The folding goes
 * through FoldTable, which reads, inserts and deletes on one connection in one transaction.
 * UserAgentCompressDays is the entry to the folding and calls the address and WAF folding in turn.
 */
#include "stats/NginxStatsMem/tables.h"

#include <date/tz.h>

#include <boost/algorithm/string/trim.hpp>
#include <exception>
#include <optional>
#include <set>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/apostgres/apostgres.h"
#include "storage/apostgres/pgtext.h"
#include "storage/ipclass/addresses.h"

namespace NginxStatsMem {
namespace {

// Counted in bytes, as it is compared with the size of the string, not with its number of
// characters.
constexpr std::size_t kUserAgentMax = 512;

// Today as the folding compares it: "YYYY-MM-DD" of the appliance's clock.
std::string Today() { return futils::TimeStampToDateStr(futils::TimeStamp()).substr(0, 10); }

// One COPY in one transaction on a connection of its own.
futils::Result<> CopyInTransaction(const pgpool::HandlePtr& db, const std::string& table,
                                   const pgpool::Conn::CopyRow& columns,
                                   const std::vector<pgpool::Conn::CopyRow>& rows) {
  // BEGIN, COPY and COMMIT must run on the same connection, since a transaction belongs to its
  // session; hence the connection is held here for the whole sequence.
  auto conn = db->Acquire();
  if (!conn) return conn.error();
  if (auto r = conn->Exec("BEGIN"); !r) return r.error();
  if (auto r = conn->CopyRows(table, columns, rows); !r) {
    (void)conn->Exec("ROLLBACK");
    return r.error();
  }
  // A failed COMMIT is followed by a rollback as well, so that no open transaction stays behind on
  // the connection.
  if (auto r = conn->Exec("COMMIT"); !r) {
    (void)conn->Exec("ROLLBACK");
    return r.error();
  }
  return {};
}

// The first column of every row; nullopt (logged) when the pool or the
// query fails, so that an empty table still counts as 0.
std::optional<std::vector<std::string>> DistinctTexts(const std::string& query) {
  const std::string tag = futils::GetCalleRuntime();
  auto ro = apostgres::SQLConnectRO();
  if (!ro) {
    rplog::Error("{} {}", tag, ro.error().text());
    return std::nullopt;
  }
  auto rows = (*ro)->Query(query);
  if (!rows) {
    rplog::Error("{} {}", tag, rows.error().text());
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(rows->Text(i, 0));
  return out;
}

// The grouped query of the folding: per hour of every day but today, the
// key columns and the sum of hits, with the day.
std::string FoldingQuery(const std::string& table, const std::string& keys) {
  const std::string key_list = keys.empty() ? "" : keys + ",";
  // The column positions matter to the fold functions. Without keys they are hour, hits, day (0 to
  // 2); with two keys they are hour, key, key, hits, day (0 to 4). A row of 13:45 counts for
  // 13:00:00 of its day. $1 is today's date, bound by FoldTable.
  return "SELECT TO_CHAR(zdate, 'YYYY-MM-DD HH24') || ':00:00' AS zhour," + key_list +
         "SUM(hits) AS thits,TO_CHAR(zdate, 'YYYY-MM-DD') AS tday FROM " + table +
         " WHERE TO_CHAR(zdate, 'YYYY-MM-DD')<>$1 GROUP BY zhour," + key_list + "tday";
}

// The folding of one table in one transaction whose snapshot also bounds
// the deletes: rows written meanwhile are neither folded nor deleted.
// `fold` turns the grouped rows into the rows of the day table and the days
// to delete; it answers false to end the folding without writing.
struct Folded {
  // `days` is a set because one day comes back once per hour and key, yet needs a single DELETE.
  std::vector<pgpool::Conn::CopyRow> rows;
  std::set<std::string> days;
};

// kDone also covers a table with nothing to fold, kStop means that `fold` refused, and kFailed
// means that the pool or the database reported an error.
enum class FoldResult { kDone, kStop, kFailed };

template <typename Fold, typename Write>
FoldResult FoldTable(const pgpool::HandlePtr& db, const std::string& table, const std::string& keys,
                     Fold fold, Write write, const std::string& write_error) {
  const std::string tag = futils::GetCalleRuntime();
  auto conn = db->Acquire();
  if (!conn) {
    rplog::Error("{} {}", tag, conn.error().text());
    return FoldResult::kFailed;
  }
  // The common way out after BEGIN: logs the error, undoes the transaction and names the result.
  // `prefix` goes in front of the error text.
  const auto fail = [&](const futils::Error& e, const std::string& prefix) {
    rplog::Error("{} {}{}", tag, prefix, e.text());
    (void)conn->Exec("ROLLBACK");
    return FoldResult::kFailed;
  };
  // At PostgreSQL's default level each statement would see a newer state, and the DELETE could
  // remove rows committed after the SELECT had summed them.
  if (auto r = conn->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ"); !r) return fail(r.error(), "");
  auto rows = conn->Query(FoldingQuery(table, keys), Today());
  if (!rows) return fail(rows.error(), "");
  Folded folded;
  if (!fold(*rows, folded)) {
    (void)conn->Exec("ROLLBACK");
    return FoldResult::kStop;
  }
  // With no rows to insert the deletes are skipped too, and the rollback merely ends the
  // transaction.
  if (folded.rows.empty()) {
    (void)conn->Exec("ROLLBACK");
    return FoldResult::kDone;
  }
  if (auto r = write(*conn, folded.rows); !r) return fail(r.error(), write_error);
  // The deletes follow the insert within the same transaction, so the source rows go only if their
  // hourly sums are committed with them.
  for (const std::string& day : folded.days) {
    if (auto r = conn->Exec("DELETE FROM " + table + " WHERE TO_CHAR(zdate, 'YYYY-MM-DD')=$1", day);
        !r) {
      return fail(r.error(), "");
    }
  }
  if (auto r = conn->Exec("COMMIT"); !r) return fail(r.error(), "");
  return FoldResult::kDone;
}

}  // namespace

futils::Result<> bulkInsert(const std::vector<UserAgentRow>& rows) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) return futils::Fail(fmt::format("{} {}", tag, db.error().text()));
  std::vector<pgpool::Conn::CopyRow> lines;
  lines.reserve(rows.size());
  for (const UserAgentRow& r : rows) {
    // An agent that is too long is skipped rather than made an error: an error would keep the
    // whole slot, and the same agent would block it again at the next dump.
    if (r.UserAgent.size() > kUserAgentMax) {
      rplog::Error("{} UserAgent String [{}] exceed 512", tag, r.UserAgent);
      continue;
    }
    // The values stand in the order of the column list given to the COPY below.
    lines.push_back({futils::TimeStampToDateStr(r.ZDate), apostgres::PgText(r.UserAgent),
                     std::to_string(r.ServiceID), std::to_string(r.Hits)});
  }
  if (auto r = CopyInTransaction(*db, "useragents_realtime",
                                 {"zdate", "useragent", "serviceid", "hits"}, lines);
      !r) {
    return futils::Fail(fmt::format("{} {}", tag, r.error().text()));
  }
  return {};
}

futils::Result<> bulkInsertHtons(const std::vector<IPHtonRow>& rows) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) return futils::Fail(fmt::format("{} {}", tag, db.error().text()));
  std::vector<pgpool::Conn::CopyRow> lines;
  lines.reserve(rows.size());
  for (const IPHtonRow& r : rows) {
    lines.push_back({futils::TimeStampToDateStr(r.ZDate), std::to_string(r.Hton),
                     std::to_string(r.ServiceID), std::to_string(r.Hits)});
  }
  if (auto r = CopyInTransaction(*db, "hotstinfos_realtime", {"zdate", "hton", "serviceid", "hits"},
                                 lines);
      !r) {
    return futils::Fail(fmt::format("{} {}", tag, r.error().text()));
  }
  return {};
}

namespace {

// One batch per slot but `current`; written or empty slots go.
template <typename Slots, typename Row, typename Writer>
bool WriteSlots(Slots& slots, std::int64_t current, Writer write, const std::string& tag) {
  bool changed = false;
  for (auto it = slots.begin(); it != slots.end();) {
    if (it->first == current) {
      ++it;
      continue;
    }
    std::vector<Row> batch;
    for (const auto& [site, counts] : it->second) {
      // Filled by position, which works because both row types begin with the date, its text, the
      // key, the site and the hits. Reordering those fields would break this line.
      for (const auto& [key, hits] : counts) batch.push_back({it->first, "", key, site, hits});
    }
    if (!batch.empty()) {
      // A failed batch leaves its slot in place and the loop goes on with the next. Trying it
      // again later doubles nothing, because the writer stores a batch whole or not at all.
      if (auto r = write(batch); !r) {
        rplog::Error("{} {}", tag, r.error().text());
        ++it;
        continue;
      }
    }
    it = slots.erase(it);
    changed = true;
  }
  return changed;
}

}  // namespace

bool WriteUserAgentSlots(UserAgentMap& slots, std::int64_t current) {
  return WriteSlots<UserAgentMap, UserAgentRow>(slots, current, &bulkInsert,
                                                futils::GetCalleRuntime());
}

bool WriteAddressSlots(AddressMap& slots, std::int64_t current) {
  return WriteSlots<AddressMap, IPHtonRow>(slots, current, &bulkInsertHtons,
                                           futils::GetCalleRuntime());
}

// Each INSERT stands on its own, and its slot is erased straight after it, so a later failure
// cannot cause an earlier slot to be written twice. `stored` may be empty, as DumpModSec passes
// nullptr.
void WriteModSecSlots(ModSecMap& slots, std::int64_t current, const std::function<void()>& stored) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  for (auto it = slots.begin(); it != slots.end();) {
    if (it->first == current) {
      ++it;
      continue;
    }
    if (auto r = (*db)->Exec("INSERT INTO modsec_counters (zdate,hits) VALUES($1,$2)",
                             futils::TimeStampToDateStr(it->first), it->second);
        !r) {
      rplog::Error("{} {}", tag, r.error().text());
      ++it;
      continue;
    }
    it = slots.erase(it);
    if (stored) stored();
  }
}

std::vector<std::string> countOfUsersAgentsToday() {
  auto out = DistinctTexts("SELECT useragent FROM useragents_realtime GROUP BY useragent");
  // On a failed query both settings keep their previous values; an empty table, in contrast, sets
  // the count to 0.
  if (!out) return {};
  sockets::SET_INFO_INT("NginxUserAgentsToday", static_cast<std::int64_t>(out->size()));
  auto ro = apostgres::SQLConnectRO();
  sockets::SET_INFO_INT("NginxUserAgentsTotal", ro ? apostgres::CountOfRows(*ro, "useragents") : 0);
  return std::move(*out);
}

std::vector<std::string> countOfHtonsToday() {
  if (auto ro = apostgres::SQLConnectRO()) {
    // The lambda keeps its own copy of the handle, as it runs after this function has moved on.
    // When called from the background job of the dump, the task waits until that job is finished,
    // because both share one thread.
    RunInBackground("countofModSecToday", [db = *ro] { countofModSecToday(db); });
  }
  auto out = DistinctTexts("SELECT hton FROM hotstinfos_realtime GROUP BY hton");
  if (!out) return {};
  sockets::SET_INFO_INT("NginxHtonsToday", static_cast<std::int64_t>(out->size()));
  auto ro = apostgres::SQLConnectRO();
  sockets::SET_INFO_INT("NginxHtonsTotal", ro ? apostgres::CountOfRows(*ro, "hotstinfos") : 0);
  return std::move(*out);
}

void countofModSecToday(const pgpool::HandlePtr& ro) {
  // A SUM without GROUP BY gives one row even for an empty table.
  auto rows = ro->Query("SELECT SUM(hits) as thits FROM modsec_counters");
  if (!rows) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), rows.error().text());
    return;
  }
  sockets::SET_INFO_INT("NginxModSecToday",
                        rows->empty() ? 0 : futils::StrToInt64(rows->Text(0, 0)));
}

void UseAgentsToday() {
  // The counts come first, so the settings are renewed even when the connection for writing cannot
  // be had.
  const std::vector<std::string> agents = countOfUsersAgentsToday();
  const std::vector<std::string> htons = countOfHtonsToday();
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), db.error().text());
    return;
  }
  for (const std::string& h : htons) {
    // Leaves out empty texts and single digits.
    if (h.size() < 2) continue;
    std::uint32_t n = 0;
    try {
      const unsigned long long v = std::stoull(h);
      // A value beyond 32 bits becomes 0 instead of being cut: 4294967297 would otherwise turn
      // into 1 and stand for another address. Text that is not a number ends up as 0 too.
      n = v > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
      n = 0;
    }
    AddToScanSet(ipclass::Long2IP(n));
  }
  for (const std::string& ua : agents) {
    // Only the entry in the dictionary matters here; the returned ID is needed by the daily
    // folding alone.
    if (ua.size() >= 2) (void)apostgres::InsertUserAgent(*db, ua);
  }
}

void modSecCompressDays(const pgpool::HandlePtr& db) {
  (void)FoldTable(
      db, "modsec_counters", "",
      [](const pgpool::Rows& rows, Folded& f) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // The query has no key columns here, so the hits are column 1 and the day is column 2.
          f.rows.push_back({rows.Text(i, 0), rows.Text(i, 1)});
          f.days.insert(rows.Text(i, 2));
        }
        return true;
      },
      [](pgpool::Conn& conn, const std::vector<pgpool::Conn::CopyRow>& rows) -> futils::Result<> {
        // The rows go in one by one on the folding's own connection; the first error is passed up,
        // and FoldTable then rolls back those already inserted.
        for (const auto& r : rows) {
          if (auto e = conn.Exec("INSERT INTO modsec_counters_days ( zdate,hits ) VALUES ($1,$2)",
                                 r[0], r[1]);
              !e) {
            return e.error();
          }
        }
        return {};
      },
      "");
}

// The WAF events are folded first, in a transaction of their own. Their result is ignored, so a
// failure there does not hold up the addresses.
void htonCompressDays(const pgpool::HandlePtr& db) {
  modSecCompressDays(db);
  (void)FoldTable(
      db, "hotstinfos_realtime", "hton,serviceid",
      [](const pgpool::Rows& rows, Folded& f) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const std::string hton = rows.Text(i, 1);
          // A skipped row does not put its day on the list of days to delete.
          if (hton.size() < 2) continue;
          std::uint32_t n = 0;
          try {
            // The same reading as in UseAgentsToday: too large or unreadable numbers are folded
            // under 0 rather than under a wrong address.
            const unsigned long long v = std::stoull(hton);
            n = v > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(v);
          } catch (const std::exception&) {
            n = 0;
          }
          f.rows.push_back({rows.Text(i, 0), std::to_string(n), rows.Text(i, 2), rows.Text(i, 3)});
          // With two key columns in the query, the day is column 4.
          f.days.insert(rows.Text(i, 4));
        }
        return true;
      },
      [](pgpool::Conn& conn, const std::vector<pgpool::Conn::CopyRow>& rows) {
        return conn.CopyRows("hotstinfos_days", {"zdate", "hton", "serviceid", "hits"}, rows);
      },
      "unable Bulk IP addresses days ");
}

void UserAgentCompressDays() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("DisablePostGres") == 1) {
    CacheMem::DeleteKey("NginxMapUserAgents");
    CacheMem::DeleteKey("NginxMapHtons");
    return;
  }
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return;
  }
  // Agents are trimmed before the lookup, and the day table gets the dictionary ID in place of the
  // text.
  const FoldResult agents = FoldTable(
      *db, "useragents_realtime", "useragent,serviceid",
      [&](const pgpool::Rows& rows, Folded& f) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const std::string ua = boost::algorithm::trim_copy(rows.Text(i, 1));
          if (ua.size() < 2) continue;
          // This goes through the pool handle and not the folding's connection, so dictionary
          // entries added here remain even if the folding is rolled back.
          const std::int64_t id = apostgres::InsertUserAgent(*db, ua);
          if (id == 0) {
            rplog::Error("{} unable to Get UserAgent ID for [{}]", tag, ua);
            // Ends the folding before anything is written or deleted, so the realtime rows stay
            // for the next run.
            return false;
          }
          f.rows.push_back({rows.Text(i, 0), std::to_string(id), rows.Text(i, 2), rows.Text(i, 3)});
          f.days.insert(rows.Text(i, 4));
        }
        return true;
      },
      [](pgpool::Conn& conn, const std::vector<pgpool::Conn::CopyRow>& rows) {
        return conn.CopyRows("useragents_days", {"zdate", "useragent", "serviceid", "hits"}, rows);
      },
      "unable Bulk UserAgent days ");
  // Only a missing agent ID ends the run here; after a database error in the agent folding, the
  // addresses and WAF events are still tried.
  if (agents == FoldResult::kStop) return;
  htonCompressDays(*db);
}

}  // namespace NginxStatsMem
