// The web-server firewall: the outbound TCP connections of the web server's
// user (www-data) are confined to an allow set of addresses and ports
// (ipset "nginxfww" and iptables rules), and inbound web traffic from the
// block sets "nginxfwi" and "CyberCrimeIP" can be dropped. The scheduler
// starts Status every 5 minutes; it starts or stops the firewall to match
// the settings. Passes never overlap: one that finds another running skips.
#pragma once

#include <string>
#include <vector>

#include "core/futils/result.h"

namespace NginxFW {

inline constexpr const char* kRestoreScript = "/home/nginx-whitelist-ipset.txt";
inline constexpr const char* kSyslogRule = "/etc/rsyslog.d/fw-nginx.conf";
inline constexpr const char* kSavedRules = "/etc/zelmar-core/iptables-wordpress.conf";
inline constexpr const char* kLegacyInit = "/etc/init.d/nginx-fw";
inline constexpr const char* kFireholProgram = "/usr/share/zelmar-core/exec.firehol.ipsets.php";
inline constexpr const char* kWordpressDB = "/home/zelmar/SQLITE/wordpress.db";
// Settings: the two theme-vendor update hosts (blank-separated) and the
// IP-information service host, both allowed to the web server.
inline constexpr const char* kThemeHostsKey = "NginxFWThemeUpdateHosts";
inline constexpr const char* kIPInfoHostKey = "IPInfoHost";
inline constexpr const char* kWordpressAPIHost = "api.wordpress.org";

void Status();
bool IsActive();
void Start();
void Stop();

[[nodiscard]] futils::Result<> FirewallBuild();
[[nodiscard]] futils::Result<> createIPSet();
[[nodiscard]] futils::Result<> createIPSetBlock();
[[nodiscard]] futils::Result<> firewallDeleteRules();
void ipsetDelete();
void buildSyslog();
bool ifNginxFWWFound();
bool ifNginxFWIFound();
bool ifCyberCrimeIPFound();

// The rule commands of a build, in order (no I/O but the program lookup).
std::vector<std::string> RuleCommands(bool cyber_crime, bool firehol,
                                      const std::vector<std::string>& own_addresses);

// The host names allowed besides the lists: the theme-vendor hosts, the
// WordPress API host, the IP-information host (without its port).
std::vector<std::string> UpdateHosts();

}  // namespace NginxFW
