// Closed windows as rows per site in PostgreSQL, their hourly and daily
// roll-ups and the retention of the three tables. Runs in the flusher only.
#include <date/date.h>

#include <unordered_map>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/apostgres/apostgres.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

// Turns a closed window into one row per site, folds those rows into hourly rows and the hourly
// rows into daily ones, and deletes what has aged out. FigureColumns feeds the create, insert and
// roll-up statements, so a figure added there must also join the values writePgDB pushes, at the
// same place. The ready flags in MonitorTables() have no lock and rely on a single calling thread.
// A roll-up's reach must not exceed its source's retention age, or it would fold periods already
// partly deleted.
const std::int64_t kCountedStatuses[22] = {200, 201, 202, 204, 301, 302, 304, 307, 308, 400, 401,
                                           403, 404, 405, 429, 444, 499, 408, 500, 502, 503, 504};

namespace {

constexpr const char* kRaw = "rvproxy_monitor";
constexpr const char* kHourly = "rvproxy_monitor_hourly";
constexpr const char* kDaily = "rvproxy_monitor_daily";

// The 30 figures from total_requests to clients_server_err_only.
std::vector<std::string> FigureColumns() {
  std::vector<std::string> cols = {"total_requests", "unique_clients", "count_legit",
                                   "count_illegit", "count_server_err"};
  // The order follows kCountedStatuses, as do the slots of Counts in computeServiceAggregates, so
  // reordering the array moves columns and values together.
  for (std::int64_t s : kCountedStatuses) cols.push_back("count_" + std::to_string(s));
  for (const char* c : {"clients_legit", "clients_illegit_only", "clients_server_err_only"}) {
    cols.emplace_back(c);
  }
  return cols;
}

// The column list of a table; `rollup` gives the hourly and daily form.
std::string CreateStatement(const char* table, bool rollup) {
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (id serial PRIMARY KEY, ", table);
  sql += rollup ? "zdate timestamp NOT NULL, " : "zdate timestamp DEFAULT CURRENT_TIMESTAMP, ";
  sql += "service_id int NOT NULL DEFAULT 0, ";
  for (const std::string& c : FigureColumns()) {
    const bool narrow = c == "unique_clients" || c.rfind("clients_", 0) == 0;
    sql += c + (narrow && !rollup ? " integer" : " bigint") + " NOT NULL DEFAULT 0, ";
  }
  // ON CONFLICT (zdate, service_id) in RollupStatement needs this unique constraint; without it
  // PostgreSQL rejects the statement.
  if (rollup) sql += "window_count integer NOT NULL DEFAULT 0, UNIQUE (zdate, service_id), ";
  sql.resize(sql.size() - 2);
  return sql + ")";
}

// Finds or creates the table and its two indexes, once per process.
bool EnsureTable(const apostgres::HandlePtr& db, const char* table, bool& ready, bool rollup,
                 const char* index_prefix, const char* failure) {
  if (ready) return true;
  // A table already listed is taken as it stands: neither its columns nor its indexes are looked
  // at. After a failed create the flag stays false, so the next call tries again.
  if (!apostgres::ListTablesMem(db).contains(table)) {
    if (auto r = apostgres::SQLExecSingle(db, CreateStatement(table, rollup)); !r) {
      rplog::Error("{}: {}: {}", futils::GetCalleRuntime(), failure, r.error().text());
      return false;
    }
    apostgres::CreateIndex(db, table, fmt::format("{}zdate", index_prefix), {"zdate"});
    apostgres::CreateIndex(db, table, fmt::format("{}svc_zdate", index_prefix),
                           {"service_id", "zdate"});
  }
  ready = true;
  return true;
}

// "2025-03-01 12:10:00.123456", the UTC wall-clock form of zdate.
std::string UTCTimestamp(TimePoint t) {
  return date::format("%F %T", date::floor<std::chrono::microseconds>(t));
}

// The roll-up of `source` into `target` by `period` ('hour' or 'day') for
// the periods that start within `keep` of now and before the current one:
// their source rows are all still there.
std::string RollupStatement(const char* source, const char* target, const char* period,
                            const char* keep, bool sum_windows) {
  const std::vector<std::string> cols = FigureColumns();
  std::string names, sums, updates;
  for (const std::string& c : cols) {
    names += ", " + c;
    // Client counts are added up too, so a client seen in two windows of an hour counts twice in
    // that hour's unique_clients.
    sums += ", SUM(" + c + ")";
    // A repeated run replaces the stored figures instead of adding to them, so folding the same
    // period again does not double it.
    updates += c + " = EXCLUDED." + c + ", ";
  }
  // At 12:20 UTC with 'hour' and '3 hours' the lower bound is 09:20, so the hours starting 10:00
  // and 11:00 are folded. 09:00 is left out because its rows before 09:20 may be gone already, and
  // 12:00 because it is still filling.
  return fmt::format(
      "WITH n AS (SELECT now() AT TIME ZONE 'UTC' AS t) "
      "INSERT INTO {target} (zdate, service_id{names}, window_count) "
      "SELECT date_trunc('{period}', zdate), service_id{sums}, {count} FROM {source}, n "
      "WHERE date_trunc('{period}', zdate) >= n.t - interval '{keep}' "
      "AND date_trunc('{period}', zdate) < date_trunc('{period}', n.t) "
      "GROUP BY 1, 2 "
      "ON CONFLICT (zdate, service_id) DO UPDATE SET {updates}window_count = "
      "EXCLUDED.window_count",
      fmt::arg("target", target), fmt::arg("names", names), fmt::arg("period", period),
      fmt::arg("sums", sums), fmt::arg("count", sum_windows ? "SUM(window_count)" : "COUNT(*)"),
      fmt::arg("source", source), fmt::arg("keep", keep), fmt::arg("updates", updates));
}

void Rollup(const char* target, bool& ready, const char* prefix, const std::string& sql,
            const char* create_failure, const char* failure, const char* done) {
  auto db = apostgres::SQLConnect();
  if (!db) return;
  if (!EnsureTable(*db, target, ready, true, prefix, create_failure)) return;
  // Nothing is retried here; a later run covers a missed period as long as it still starts within
  // the statement's reach.
  if (auto r = (*db)->Exec(sql); !r) {
    rplog::Error("{}: {}: {}", futils::GetCalleRuntime(), failure, r.error().text());
    return;
  }
  rplog::Debug("{}: {}", futils::GetCalleRuntime(), done);
}

}  // namespace

std::vector<serviceAggregate> computeServiceAggregates(TimePoint, TimePoint,
                                                       const WindowMap& data) {
  std::unordered_map<std::int64_t, serviceAggregate> sites;
  for (const auto& [key, m] : data) {
    serviceAggregate& a = sites[key.ServiceID];
    a.ServiceID = key.ServiceID;
    // Includes statuses that ClassOf leaves unclassed, such as 206, so the total can exceed the
    // three class counts together.
    a.TotalRequests += m.Total;
    ++a.UniqueClients;  // each address and site pair occurs once in a window
    bool legit = false, illegit = false, server_err = false;
    for (const auto& [status, n] : m.StatusMap) {
      const StatusClass c = ClassOf(status);
      if (c == StatusClass::kNone) continue;
      // The index in the array is the index in Counts. ClassOf knows the same 22 codes, so a
      // status that gets this far finds exactly one slot.
      for (std::size_t i = 0; i < 22; ++i) {
        if (kCountedStatuses[i] == status) a.Counts[i] += n;
      }
      if (c == StatusClass::kLegit) {
        a.CountLegit += n;
        legit = true;
      } else if (c == StatusClass::kIllegit) {
        a.CountIllegit += n;
        illegit = true;
      } else {
        a.CountServerErr += n;
        server_err = true;
      }
    }
    if (legit) ++a.ClientsLegit;
    // A client with any legit status counts as legit whatever else it got. One with both 403 and
    // 500 but no legit status falls in none of the three groups, so they can add up to less than
    // UniqueClients.
    if (illegit && !legit && !server_err) ++a.ClientsIllegitOnly;
    if (server_err && !legit && !illegit) ++a.ClientsSrvErrOnly;
  }
  std::vector<serviceAggregate> out;
  out.reserve(sites.size());
  for (auto& [id, a] : sites) out.push_back(a);
  return out;
}

bool writePgDB(TimePoint start, TimePoint end, const WindowMap& data) {
  // A false result makes flusherLoop skip MarkWritten for this window.
  if (data.empty()) return false;
  auto db = apostgres::SQLConnect();
  if (!db) {
    rplog::Error("ConnecsMonitor: PG connect failed: {}", db.error().text());
    return false;
  }
  if (!EnsureTable(*db, kRaw, MonitorTables().raw, false, "idx_", "PG create table failed"))
    return false;
  // Built once. $1 and $2 are the date and the site; the 30 figures take $3 to $32, since n is
  // raised before it is printed.
  static const std::string insert = [] {
    std::string cols = "zdate, service_id", params = "$1, $2";
    int n = 2;
    for (const std::string& c : FigureColumns()) {
      cols += ", " + c;
      params += fmt::format(", ${}", ++n);
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", kRaw, cols, params);
  }();
  // Rows carry the moment the window closed: one begun at 12:10 and closed at 12:20:00.5 is dated
  // 12:20:00.5.
  const std::string zdate = UTCTimestamp(end);
  const auto aggregates = computeServiceAggregates(start, end, data);
  for (const serviceAggregate& a : aggregates) {
    // The order must follow the insert's columns: date, site, five totals, the status counts,
    // three client groups.
    std::vector<pgpool::Value> values = {zdate,
                                         std::to_string(a.ServiceID),
                                         std::to_string(a.TotalRequests),
                                         std::to_string(a.UniqueClients),
                                         std::to_string(a.CountLegit),
                                         std::to_string(a.CountIllegit),
                                         std::to_string(a.CountServerErr)};
    for (std::int64_t n : a.Counts) values.push_back(std::to_string(n));
    for (std::int64_t n : {a.ClientsLegit, a.ClientsIllegitOnly, a.ClientsSrvErrOnly}) {
      values.push_back(std::to_string(n));
    }
    if (auto r = (*db)->QueryValues(insert, values); !r) {
      rplog::Error("{}: PG insert failed service={}: {}", futils::GetCalleRuntime(), a.ServiceID,
                   r.error().text());
    }
  }
  rplog::Debug("{}: PG flushed {} service rows for window ending {}", futils::GetCalleRuntime(),
               aggregates.size(), date::format("%FT%TZ", date::floor<std::chrono::seconds>(end)));
  return true;
}

void runPgRetention() {
  auto db = apostgres::SQLConnect();
  if (!db) return;
  const auto del = [&](const char* table, const char* age) {
    return (*db)->Exec(fmt::format(
        "DELETE FROM {} WHERE zdate < (now() AT TIME ZONE 'UTC') - interval '{}'", table, age));
  };
  // Three hours here and seven days below are also the reach of the hourly and daily roll-ups. A
  // shorter age would let them replace full totals with partial ones.
  if (auto r = del(kRaw, "3 hours"); !r) {
    rplog::Error("ConnecsMonitor: PG retention cleanup failed: {}", r.error().text());
  }
  if (auto r = del(kHourly, "7 days"); !r) {
    rplog::Error("{}: PG hourly retention cleanup failed: {}", futils::GetCalleRuntime(),
                 r.error().text());
  }
  if (auto r = del(kDaily, "365 days"); !r) {
    rplog::Error("{}: PG daily retention cleanup failed: {}", futils::GetCalleRuntime(),
                 r.error().text());
  }
}

void runPgHourlyAggregate() {
  // The text can be reused because the server evaluates now() on each run. A raw row is one window
  // of a site, hence COUNT(*) for window_count.
  static const std::string sql = RollupStatement(kRaw, kHourly, "hour", "3 hours", false);
  Rollup(kHourly, MonitorTables().hourly, "idx_hourly_", sql, "PG create hourly table failed",
         "PG hourly aggregate failed", "PG hourly aggregation completed");
}

void runPgDailyAggregate() {
  // The source rows are hours here, so their window counts are summed; counting rows would give
  // hours instead of windows.
  static const std::string sql = RollupStatement(kHourly, kDaily, "day", "7 days", true);
  Rollup(kDaily, MonitorTables().daily, "idx_daily_", sql, "PG create daily table failed",
         "PG daily aggregate failed", "PG daily aggregation completed");
}

void ResetTableFlags() {
  // Only the flags are cleared, not the tables; the next EnsureTable consults the table list
  // again.
  MonitorTables().raw = MonitorTables().hourly = MonitorTables().daily = false;
}

}  // namespace ConnecsMonitor
