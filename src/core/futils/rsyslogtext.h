// Checks for values that reach rsyslog configuration text (RainerScript
// strings, legacy directives, template and queue names). rsyslog has no
// quoting that makes every byte safe in every place, so values are checked
// and a value that fails is left out by the caller with a comment and a
// warning.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Longest value CheckRsyslogString accepts.
inline constexpr std::size_t kRsyslogMaxString = 1000;

// For a value between double quotes of rsyslog text, or the rest of a legacy
// "$Directive value" line: not empty, no control bytes, no blank when
// `allow_blank` is false, none of " \ ' and at most kRsyslogMaxString bytes.
// Errors: "value is empty", "value holds a control byte", "value holds a
// blank", "value holds a quote or a backslash", "value is longer than 1000 bytes".
[[nodiscard]] Result<> CheckRsyslogString(std::string_view value, bool allow_blank = true);

// An absolute path that passes CheckRsyslogString without blanks:
// CheckRsyslogPath("/var/log/a.log") succeeds; "a.log" gives "path is not absolute".
[[nodiscard]] Result<> CheckRsyslogPath(std::string_view value);

// A name of rsyslog's own (template, queue file, program): 1 to 255 bytes of
// [A-Za-z0-9_.-], not "." or "..". IsRsyslogName("RSYSLOG_FileFormat") is true.
bool IsRsyslogName(std::string_view value);

// A DNS host name: labels of [A-Za-z0-9-] (1 to 63 bytes, no hyphen at
// either end) joined by dots, 253 bytes at most, one trailing dot allowed.
// IsHostName("log.example.org") is true, IsHostName("a b") false.
bool IsHostName(std::string_view value);

// An IPv4 or IPv6 address literal (no brackets, no zone): IsAddressLiteral("::1").
bool IsAddressLiteral(std::string_view value);

}  // namespace futils
