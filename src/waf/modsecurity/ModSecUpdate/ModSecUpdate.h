// The core rule set's update from the maker's server: a small index names
// the archive's release and MD5; a newer (or damaged) rule set is replaced
// by the verified archive, tested in the staging tree, then loaded by a
// reload. Without an update server the installed package (Debian's
// modsecurity-crs) is the source, placed as a downloaded set when the CRS
// directory lacks rule files or holds another release than the package.
// Runs from the daily job (non-interactive), from the REST route
// (interactive) and at the daemon's start (PlaceInstalled), each in a task
// of its own; one run at a time, a second one logs and returns. Progress goes to
// "modsecurity-download.progress", events to the syslog under "modsecurity-update".
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace ModSecUpdate {

inline constexpr std::string_view kCrsDir = "/etc/nginx/owasp-modsecurity-crs";
inline constexpr std::string_view kProgressFile = "modsecurity-download.progress";
inline constexpr std::string_view kSyslogTag = "modsecurity-update";
inline constexpr std::string_view kSyslogConf = "/etc/rsyslog.d/modsecurity-update.conf";
inline constexpr std::string_view kSyslogFile = "/var/log/modsecurity-update.log";
inline constexpr std::string_view kIndexPath = "/rorov4/modsecurity.txt";
inline constexpr std::string_view kArchivePath = "/rorov4/modsecurity.tar.gz";
// The installed package's rule files, and its exclusion files.
inline constexpr std::string_view kInstalledRules = "/usr/share/modsecurity-crs/rules";
inline constexpr std::string_view kInstalledExclusions = "/etc/modsecurity/crs";

// The rule files every installed rule set holds directly in kCrsDir.
extern const std::array<std::string_view, 22> kExpectedRuleFiles;

// The whole run. Interactive runs also report refusals and "No new update".
void Update(bool interactive);

// The start-up step: without an update server, places the installed
// package when the CRS directory lacks rule files or holds another release,
// whatever the WAF switch, so that a WAF switched on later finds its rules.
// With the WAF off nothing loads them: the placed set is checked, counted
// and indexed, and the next main configuration build includes it. nginx is
// reloaded only when it runs.
void PlaceInstalled();

// True when all 22 expected rule files exist; each missing one is logged.
bool checkTargets();

// Counts the rule lines under the live tree into ModSecurityPatternCount,
// then reads the version (PatternVersion).
void patterCount();

// The rule set's signature from REQUEST-901-INITIALIZATION.conf, stored as
// ModSecurityPatternVersion; empty when not found.
std::string PatternVersion();

// Rewrites kSyslogConf; restarts rsyslog in the background when it changed.
void buildSyslog();

// --- pieces, exposed for tests ------------------------------------------------

// The four lines of kSyslogConf, each ended by a line feed.
std::string SyslogRuleText();

// The map of an index body: base64 of a PHP-serialized map; empty when the
// text does not decode.
std::map<std::string, std::string> DecodeIndex(std::string_view body);

// True when neither ModSecurityUpdateBaseURL nor ModSecurityUpdateBaseURLSSL
// is set: the installed package is then the source.
bool NoUpdateServer();

// The server's base address from ZelmarRepoSSL and the two base-address
// settings, without a trailing "/"; empty with `why` set when there is none
// to use. `secure` tells whether it is the HTTPS one.
std::string BaseURL(bool* secure, std::string* why);

}  // namespace ModSecUpdate
