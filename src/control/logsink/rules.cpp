// The table of remote targets and the forwarding text built from it.
#include <fmt/core.h>

#include <set>
#include <string>
#include <vector>

#include "control/logsink/logsink.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/rows.h"

namespace logsink {

namespace {

// On a database that already has the table this statement does nothing, so an older table keeps
// its old columns and relies on kUpgrades for the rest.
constexpr std::string_view kCreateRules =
    "CREATE TABLE IF NOT EXISTS rules (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
    "server TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 514, "
    "proto TEXT NOT NULL DEFAULT 'udp', logtype TEXT NOT NULL DEFAULT 'proxy', "
    "myhostname TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, "
    "queue_size INTEGER NOT NULL DEFAULT 0, queue_size_mb INTEGER NOT NULL DEFAULT 0, "
    "ssl INTEGER NOT NULL DEFAULT 0)";

// The column order is tied to the row callback in BuildRemoteSyslogs, which reads by index: ID is
// 0, ssl is 1 and queue_size_mb is 7. A new column goes at the end, or the indexes move with it.
constexpr std::string_view kSelectRules =
    "SELECT ID,ssl,server,proto,port,myhostname,queue_size,queue_size_mb FROM rules "
    "WHERE enabled=1 AND logtype=?";

struct Upgrade {
  std::string_view column;
  std::string_view sql;
};
// SQLite accepts a NOT NULL column on an existing table only with a non-null default. The defaults
// match those in kCreateRules, so upgraded and new tables read alike.
constexpr Upgrade kUpgrades[] = {
    {"myhostname", "ALTER TABLE rules ADD myhostname TEXT NOT NULL DEFAULT ''"},
    {"queue_size", "ALTER TABLE rules ADD queue_size INTEGER NOT NULL DEFAULT 0"},
    {"queue_size_mb", "ALTER TABLE rules ADD queue_size_mb INTEGER NOT NULL DEFAULT 0"},
};

// A port as the console stores it, or -1 when the text is not a plain
// decimal number (SQLite keeps any text in an INTEGER column).
std::int64_t PortOf(std::string_view text) {
  // Five digits cover 65535 and keep the sum far from overflow. The range itself is not tested
  // here: "99999" comes back as 99999.
  if (text.empty() || text.size() > 5) return -1;
  std::int64_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // "514" grows as 5, 51, 514.
    port = port * 10 + (c - '0');
  }
  return port;
}

using futils::Join;

// The comment that stands for a target that must not reach rsyslog text;
// the values themselves go only to the log.
std::string LeftOut(const RemoteSyslogConf& target, std::string_view label,
                    const futils::Error& why) {
  // The {:?} form quotes and escapes each value, so control characters in a stored field cannot
  // split the log line.
  rplog::Warn("{} {} left out: {} (server {:?}, proto {:?}, myhostname {:?})",
              futils::GetCalleRuntime(), label, why.text(), futils::CommentSafe(target.server),
              futils::CommentSafe(target.proto), futils::CommentSafe(target.myhostname));
  return fmt::format("#\t{} left out: {}", label, futils::CommentSafe(why.text()));
}

// An error from buildRemote becomes a comment line, so one failing target costs its own entry and
// the rest of the text is still built.
std::string ActionOrComment(const RemoteSyslogConf& target, std::string_view label) {
  auto text = buildRemote(target);
  return text ? *text : LeftOut(target, label, text.error());
}

RemoteSyslogConf LogSinkClientTarget() {
  RemoteSyslogConf t;
  t.server = sockets::GET_INFO_STR("LogSinClientServer");
  // Exactly 1 selects tcp; any other value means udp.
  t.proto = sockets::GET_INFO_INT("LogSinkClientTCP") == 1 ? "tcp" : "udp";
  t.port = PortOf(sockets::GET_INFO_STR("LogSinkClientPort"));
  t.queueSize = sockets::GET_INFO_INT("LogSinkClientQueue");
  t.queueSizeMb = sockets::GET_INFO_INT("LogSinkClientQueueSize");
  return t;
}

}  // namespace

// The text is gathered in parts, the settings target first and the table rows after it. A database
// failure returns the parts collected so far, so the settings target survives it.
std::string BuildRemoteSyslogs(std::string_view log_type_in, std::string_view /*second*/) {
  const std::string log_type = log_type_in.empty() ? "squid" : std::string(log_type_in);
  std::vector<std::string> parts;
  // For "all" the query further down still runs, and then matches rows whose logtype is literally
  // "all".
  if (log_type == "all" && sockets::GET_INFO_INT("LogSinkClient") == 1) {
    parts.push_back("#\tLogSinkClient ACTIVE " + futils::CommentSafe(futils::GetCalleRuntime()));
    parts.push_back(ActionOrComment(LogSinkClientTarget(), "LogSinkClient"));
  }

  // SQLite can create a missing database file but not its directory, so this comes before the
  // open.
  futils::CreateDir(futils::Root(SqliteConns::kDatabaseDir));
  auto db = SqliteConns::SyslogRulesRW();
  if (!db) {
    rplog::Error("BuildRemoteSyslogs() {}", db.error().text());
    return Join(parts);
  }
  dbpool::Handle& h = **db;
  csqlite::ConfigureDBPool(h);
  (void)h.Exec(kCreateRules);
  for (const Upgrade& u : kUpgrades) {
    auto exists = csqlite::FieldExists(h, "rules", u.column);
    // A failed lookup skips the upgrade; the column is added after a definite "no", since adding
    // an existing one is an error.
    if (exists && !*exists) (void)h.Exec(u.sql);
  }

  // This has to follow the upgrades, because the statement names columns that an older table
  // lacks.
  auto st = dbpool::Query(h, kSelectRules, log_type);
  if (!st) {
    rplog::Error("BuildRemoteSyslogs:{} {}", kSelectRules, st.error().text());
    return Join(parts);
  }

  std::set<std::string> seen;
  const std::string tag = futils::GetCalleRuntime();
  auto step_failed = [&](const futils::Error& e) { rplog::Error("{} {} ", tag, e.text()); };
  (void)dbpool::ForEachRow(*st, step_failed, [&](dbpool::Statement& row) {
    RemoteSyslogConf t;
    t.ID = row.Int64(0);
    t.ssl = row.Int64(1);
    t.server = row.Text(2);
    t.proto = row.Text(3);
    t.port = PortOf(row.Text(4));
    t.myhostname = row.Text(5);
    t.queueSize = row.Int64(6);
    t.queueSizeMb = row.Int64(7);
    t.logtype = log_type;
    // A row without a server is dropped silently, with neither a comment nor a log entry.
    if (t.server.empty()) return;
    const std::string label = fmt::format("rule-{}", t.ID);
    // Checked before the duplicate test, so that a bad row never hides a
    // good one with the same key.
    if (auto ok = CheckRemote(t); !ok) {
      parts.push_back(LeftOut(t, label, ok.error()));
      return;
    }
    const std::string key = zmd5(fmt::format("{}{}{}{}", t.server, t.proto, t.port, t.logtype));
    if (!seen.insert(key).second) return;
    parts.push_back(ActionOrComment(t, label));
  });
  return Join(parts);
}

}  // namespace logsink
