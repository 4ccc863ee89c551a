// The rsyslog rule that feeds ModSecurity's audit index to the daemon: rsyslog
// follows the index log and sends each new line, marked "ModSecAuditSys", to
// the daemon's syslog socket. Runs in a background task of the start-up pass;
// two overlapping runs write the same text.
#pragma once

#include <string>
#include <string_view>

namespace Rsyslogs {

inline constexpr std::string_view kConfPath = "/etc/rsyslog.d/00_ModSecurity.conf";
inline constexpr std::string_view kAuditLog = "/var/log/nginx/modsec_audit.log";

// The text of kConfPath for the current root; empty (with a warning) when a
// path of the root cannot stand in rsyslog text.
std::string ModSecurityRsyslogText();

// Writes kConfPath; when its content changed, records a warning notification
// and asks the appliance to restart rsyslog.
void ModSecurityRsyslog();

}  // namespace Rsyslogs
