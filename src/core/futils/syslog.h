// Single lines to the local syslog socket Root("/dev/log"), the way the
// features of the daemon report to the appliance's logs.
#pragma once

#include <string_view>

namespace futils {

enum class SyslogFacility { kKern = 0, kUser = 1, kDaemon = 3, kLocal0 = 16 };
enum class SyslogSeverity { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Sends "<PRI>Mmm dd hh:mm:ss tag[pid]: text" as one datagram without
// waiting; nothing happens when the socket cannot be reached.
void SyslogSend(SyslogFacility facility, SyslogSeverity severity, std::string_view tag,
                std::string_view text);

}  // namespace futils
