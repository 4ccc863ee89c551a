// The audit road of the listener: rsyslog forwards each line of
// ModSecurity's audit index; the road checks the report path it names,
// counts the WAF event and queues a job that 30 report workers hand to the
// report parser. Start creates the workers before it listens; the
// diagnostics read the queue's figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SyslogUnix {

// The audit road for one datagram text. A line that does not match the
// index pattern, or names a report outside the audit storage, goes to
// modSecError.log and counts nothing.
void parseModSecAudit(std::string_view text);

// Queues one report job without waiting; a full queue drops it and counts
// the drop (dropped_modsec).
void modSecurityReport(std::string path, std::string host, std::string client, std::string target,
                       std::string time);

// Creates the report queue and its workers, once for each road.
void initModSecReportWorkers();

// Adds one client address to the IP-information scanner's set.
void addIPToScan(std::string_view address);

// dateToTimeUS("13/Dec/2026:20:18:22 +0000") returns "2026-12-13 20:18:22",
// in the time's own zone; an unparsable text gives "".
std::string dateToTimeUS(std::string_view text);

// What the diagnostics report of the report queue.
struct ModSecQueueFigures {
  int queue_len = 0;
  std::int64_t processed = 0;  // modsec_processed
  std::int64_t dropped = 0;    // dropped_modsec
};
ModSecQueueFigures ModSecQueueState();

inline constexpr int kModSecQueueCap = 2000;
inline constexpr int kModSecWorkers = 30;

// The report file an index line may name: a relative path is taken inside
// the audit storage directory; the path must hold no "..", resolve (links
// included) inside that directory and end in a regular file, not a link.
// nullopt for any other path. The daemon reads and deletes the report as
// root, so a line that anyone can write must not name any other file.
std::optional<std::string> AuditReportPath(std::string_view path);

// Index lines refused for their report path by the road.
std::int64_t RefusedAuditPaths();

}  // namespace SyslogUnix
