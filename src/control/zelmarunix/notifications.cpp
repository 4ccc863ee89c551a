/*
 * Writes notifications of the service status code as rows in the notification database and falls
 * back to a queue file when the database can't be opened or the insert fails. squidAdminMysql is
 * the main path: an optional syslog line, then the row with its footer, then the insert. The
 * remaining functions mostly pass on to notifs.
 */
#include "control/zelmarunix/notifications.h"

#include <fmt/format.h>

#include "core/futils/host.h"
#include "core/futils/syslog.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/zelmarsys/zelmarsys.h"
#include "storage/notifs/notifs.h"

namespace zelmarunix {

namespace {

// The status builder's syslog line: the tag as given, kern.notice, with no
// cluster address in front (unlike notifs::TosyslogGen).
void ClusterErrorLine(std::string_view subject) {
  const std::string text = fmt::format("[ERROR]: {}", subject);
  rplog::Debug("{}", text);
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kNotice,
                     "hacluster-client", text);
}

std::string WithFooter(std::string_view content, std::string_view function) {
  return fmt::format(
      "{}\n-------------------------------------\n\nfunction:{}\nUptime:{}\nTime: {}\nServer: {} "
      "{} cpus {}MB of ram on Kernel:{}\n{}",
      content, function, getUptimeReadable(), futils::CurrentTimeStr(), futils::CurrentHostname(),
      notifs::UsableCpus(), zelmarsys::TotalMemorymb(), zelmarsys::KernelVersion(),
      zelmarsys::InterfacesReport());
}

}  // namespace

futils::Result<std::shared_ptr<dbpool::Handle>> SQLiteConnectNotifs() {
  return notifs::OpenNotificationDatabase();
}

std::string getUptimeReadable() { return notifs::UptimeReadable(); }

std::string getFunctionName(futils::SourceLocation caller) {
  return notifs::GetFunctionName(caller);
}

int squidAdminMysqlQueue(int severity, std::string_view subject, std::string_view content,
                         std::string_view function, std::int64_t line) {
  return notifs::squidAdminMysqlQueue(severity, subject, content, function, line) ? 1 : 0;
}

int squidAdminMysql(int severity, std::string_view subject, std::string_view content,
                    std::string_view function, std::int64_t line, futils::SourceLocation caller) {
  // Sent before the database is touched, so the line goes out even if storing fails.
  if (severity == 0 && sockets::GET_INFO_INT("HaClusterClient") == 1) ClusterErrorLine(subject);

  auto db = SQLiteConnectNotifs();
  if (!db) {
    // Nothing has been prepared yet, so the queue gets the content without footer and the function
    // as passed, even if empty.
    squidAdminMysqlQueue(severity, subject, content, function, line);
    return 0;
  }
  notifs::Row row;
  row.severity = severity;
  row.subject = std::string(subject);
  // `caller` is passed on explicitly, since the default argument would name this function. The
  // name must be set before the content, because the footer prints it.
  row.function = function.empty() ? getFunctionName(caller) : std::string(function);
  row.content = WithFooter(content, row.function);
  row.line = line;
  const auto inserted = notifs::InsertRow(**db, row);
  (void)(*db)->Close();  // the row is written or queued either way
  if (inserted) return 1;
  // Here the queue gets the finished row, footer and resolved name included.
  squidAdminMysqlQueue(row.severity, row.subject, row.content, row.function, row.line);
  return 0;
}

}  // namespace zelmarunix
