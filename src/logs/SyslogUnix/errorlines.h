// The road of an nginx error datagram: routine noise is dropped, start-up
// and debug chatter go to their own files, known connection errors are
// marked skipped, convertible failures become access-style records and
// ModSecurity alerts go to the WAF alert parser; the rest lands in nginx's
// error file marked unscanned. Runs in the syslog workers, many at a time;
// keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace SyslogUnix {

// One error datagram, as received. Every write is a non-blocking offer to
// the log writer.
void parseNginxError(std::string_view text);

// True when the line is a debug line ("[debug] "), after writing it to the
// debug file.
bool ServiceDebugLog(std::string_view line);
// True when the line is an nginx service line; the caller writes it.
bool ServiceLog(std::string_view line);

// Takes off nginx's syslog priorities "<190>" then "<187>":
// trimPref("<190><187>x") == "x", trimPref("<187><190>x") == "<190>x".
std::string trimPref(std::string_view text);

// Fills the WAF alert parser's hooks with the site lookup, the reputation
// buffer and the log writer. The daemon calls it at start-up; the first
// alert calls it when nothing has filled them yet.
void RegisterErrorLineHooks();

}  // namespace SyslogUnix
