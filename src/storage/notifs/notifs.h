// What the daemon tells the administrator: notification rows for the web
// console (sent on by the appliance's REST service, or left as queue files
// when the database fails), single syslog and journal lines, and the
// progress and log files the console polls. Callers are in every subsystem
// above storage; every function may run from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "storage/dbpool/handle.h"

namespace notifs {

// Notification severities.
inline constexpr int kFailure = 0;
inline constexpr int kWarning = 1;
inline constexpr int kInformation = 2;

inline constexpr std::string_view kDatabasePath = "/home/zelmar/SQLITE/system_events.db";
inline constexpr std::string_view kQueueDir = "/var/log/zelmar-core/squid_admin_mysql";
inline constexpr std::string_view kProgressDir = "/usr/share/zelmar-core/ressources/logs/web";

// --- administrator notifications ---------------------------------------------

// Stores one notification row (subject prefixed "Zelmar Reverse-Proxy: ",
// content with the server-status footer). Failures are downgraded to
// information during the first 3 minutes after boot and outside production
// time; stored failures and warnings make the appliance send pending
// notifications. A database that cannot be used leaves a queue file. An
// empty `function` stores the name of the function that called this one.
// True when the row was stored.
bool SquidAdminMysql(int severity, std::string_view subject, std::string_view content,
                     std::string_view function, std::int64_t line,
                     futils::SourceLocation caller = futils::SourceLocation::current());

// Writes the notification as a queue file in kQueueDir (which must exist),
// named after the MD5 of its serialized text. True when the file was written.
bool squidAdminMysqlQueue(int severity, std::string_view subject, std::string_view content,
                          std::string_view function, std::int64_t line);

// Between the settings ProductionTimeStart and ProductionTimeEnd ("06:00"
// and "22:00" by default), local time; always when both read "00:00" or
// either cannot be read as H:MM or HH:MM.
bool IsProductionTime();

// The qualified name of the function at `caller`: the one that calls
// GetFunctionName by default; a function passes its own caller's location to
// name the function one call up. "unknown" when the name is not known.
// A call inside "bool nginxctl::Reload(int)" returns "nginxctl::Reload".
std::string GetFunctionName(futils::SourceLocation caller = futils::SourceLocation::current());

// Md5("") == "d41d8cd98f00b204e9800998ecf8427e".
std::string Md5(std::string_view text);

// --- shared with the service notifications of zelmarunix --------------------

// A handle of its own on kDatabasePath (not pooled), with a connection
// already open; the caller drops it when done.
[[nodiscard]] futils::Result<std::shared_ptr<dbpool::Handle>> OpenNotificationDatabase();

// One row of squid_admin_mysql, written with the current time.
struct Row {
  int severity = kInformation;
  std::string subject;
  std::string content;  // footer included
  std::string function;
  std::int64_t line = 0;
};
// Inserts the row (INSERT OR IGNORE); removeafter lies ZelmarNotifsMaxTime
// days ahead (7 when it reads 0).
[[nodiscard]] futils::Result<> InsertRow(dbpool::Handle& db, const Row& row);

// "2024-02-27 10:00:00" plus 3 days gives "2024-03-01 10:00:00"; a text
// that is not a date-time comes back unchanged.
std::string AddDaysToDateTime(std::string_view date_time, std::int64_t days);

// Seconds since boot from "/proc/uptime"; nothing when it cannot be read.
std::optional<double> UptimeSeconds();
// Whole minutes since boot, 0 when unknown.
std::int64_t MinutesSinceBoot();
// "2 days, 3 hours, 4 minutes", "3 hours, 0 minutes", "4 minutes"; empty
// when the uptime is unknown.
std::string UptimeReadable();
// Logical CPUs this process may run on.
int UsableCpus();
// Reads the uptime from `path` instead of "/proc/uptime" (empty: back to
// it). Tests only: the boot-time rules cannot be reached otherwise.
void SetUptimeFileForTest(std::string path);

// --- syslog and journal ------------------------------------------------------

// One line to the local syslog under `tag` (facility kern, severity
// notice). Tag "network" also sends the text to the journal; tag
// "hacluster-client" prefixes the address of the cluster interface:
// "(10.0.0.2) text". False when the syslog cannot be reached.
bool TosyslogGen(std::string_view text, std::string_view tag);

// "'<application>' <message>: <name>" under the tag "monit", severity info.
void MonitSyslog(std::string_view message, std::string_view application, std::string_view name);

// "[<tag>] <text>" to the systemd journal with SYSLOG_IDENTIFIER set to
// `identifier`, priority info; a debug log line when there is no journal.
// An empty (or blank) text sends nothing.
void Journal(std::string_view text, std::string_view tag, std::string_view identifier);

// --- progress files of the web console -------------------------------------

// Writes a:2:{s:5:"POURC";s:3:"100";s:4:"TEXT";s:20:"{starting} {success}";}
// for BuildProgress(100, "{starting} {success}", "nginx.restart.progress")
// into kProgressDir; `names` may list several files separated by ",". A
// name that is empty, "." or "..", or holds "/" is refused (logged). Mode
// 0644, owner www-data. Always true.
bool BuildProgress(int percent, std::string_view message, std::string_view names);

// Writes `text` as it is into kProgressDir/name, mode 0644, owner www-data.
// Always true.
bool BuildLog(std::string_view text, std::string_view name);

}  // namespace notifs
