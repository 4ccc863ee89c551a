// The SLA watchdog: whether every published site answers on its own
// addresses and whether its backends answer. This header holds what the
// checks share: the three tables of "proxydb" it owns (nginx_sla,
// nginx_latency, botnets), the stamp writers and readers, the rsyslog rule
// of its own log, the cycle behind its stamp-file gate, the nginx process
// check and the listen-address check. None returns an error: failures are
// logged, the database ones only under the syslog tag "nginx-sla".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxWatchdog {

using Site = NginxStructs::NginxSingleMainConf;

// The program tag of every syslog line of the watchdog.
inline constexpr std::string_view kSyslogTag = "nginx-sla";
// Only its modification time counts; its text is the Unix time it was written.
inline constexpr std::string_view kLockFile = "/etc/zelmar-core/NginxSLALock";
inline constexpr std::string_view kRsyslogFile = "/etc/rsyslog.d/00_nginxsla.conf";
inline constexpr std::string_view kLogFile = "/var/log/nginx/sla.log";

// Test types of nginx_sla.
inline constexpr std::int64_t kTestFrontend = 1;
inline constexpr std::int64_t kTestBackend = 2;
inline constexpr std::int64_t kTestResolution = 4;
inline constexpr std::int64_t kTestLatency = 5;
// Results of nginx_sla.
inline constexpr std::int64_t kResultFailure = 1;
inline constexpr std::int64_t kResultSuccess = 2;

// --- tables and stamps -----------------------------------------------------------

// Creates the three tables, their indexes and botnets.hostname when missing.
// Does nothing when DisablePostGres is 1.
void PatchTables();

// One row of nginx_sla stamped with the current minute.
void StampDB(std::int64_t testype, std::int64_t serviceid, std::string_view content,
             std::int64_t result);
// Every stamp of a site.
void StampRemove(std::int64_t serviceid);
// The stamps of one test type of a site.
void StampRemoveType(std::int64_t testype, std::int64_t serviceid);
// One row of nginx_latency for the site's ID, stamped with the current minute.
void StampLatency(std::int64_t latency_ms, const Site& site);
// The site with LatencyScore set to its average latency of the last 24
// hours; unchanged when there is no sample or the query fails. Not saved.
Site GetLatencyScore(Site site);

// One line under kSyslogTag (also to the daemon log at debug level).
void SlaSyslog(std::string_view text);

// --- the cycle -----------------------------------------------------------------------

// One SLA cycle: runs only while nginx runs and when the stamp allows it;
// then the rsyslog rule, the tables and the four passes in their order.
void CheckSLAs();

// Writes the rsyslog rule of kLogFile; restarts syslog in the background
// when the file changed.
void BuildSyslog();

// The nginx process check: starts nginx when it is down, restarts a master
// started the old way (without the daemon's syslog socket).
void Status();

// The passes of the cycle live in the frontend and backend parts of this
// package; the cycle reaches them through these hooks, which the daemon
// fills at start-up (tests fill them with recorders).
inline futils::Hook<void()> CheckFrontendsBADPass{"nginxWatchdog.CheckFrontendsBAD", [] {}};
inline futils::Hook<void()> CheckBackendsBADPass{"nginxWatchdog.CheckBackendsBAD", [] {}};
inline futils::Hook<void()> CheckFrontendsOKPass{"nginxWatchdog.CheckFrontendsOK", [] {}};
inline futils::Hook<void()> CheckBackendsOKPass{"nginxWatchdog.CheckBackendsOK", [] {}};

// --- the listen-address check ------------------------------------------------------

// Compares the listen directives of the files in /etc/nginx/reverse.d with
// nginx -T; on a mismatch notifies and runs the whole rebuild twice, unless
// another run is rebuilding or the same mismatch is in its back-off.
void CheckOpenInterfaces();

// The listen values of a text, in order: what follows "listen" and its
// blanks on every trimmed line that starts with the word ("443 ssl http2;").
std::vector<std::string> ListenValues(std::string_view text);
// The listen values of every file directly in /etc/nginx/reverse.d.
std::vector<std::string> ConfiguredListens();
// The configured values (those naming 127.0.0.1 left out) that no live value
// equals, sorted and each once: the cause of a mismatch.
std::vector<std::string> MissingListens(const std::vector<std::string>& configured,
                                        const std::vector<std::string>& live);

// The whole rebuild (Run of ReconfigureAll), which lives above this area.
inline futils::Hook<void()> RebuildAll{"ReconfigureAll.Run", [] {}};

// The waits after two failed repairs of the same mismatch: 10, 20, 40 and
// then 60 minutes for every later step.
std::chrono::minutes RepairBackoff(int step);
// Forgets the back-off of the listen check (tests).
void ResetListenCheckForTest();

}  // namespace nginxWatchdog
