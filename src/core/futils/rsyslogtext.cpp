/*
 * Decides whether a value may go into rsyslog text; a value is accepted or refused, never altered.
 * The two Check functions return an Error that names the first fault met, while the Is functions
 * answer yes or no. Letters and digits are compared as ASCII ranges, so the locale has no
 * influence.
 */
#include "core/futils/rsyslogtext.h"

#include <arpa/inet.h>

#include <string>

namespace futils {

Result<> CheckRsyslogString(std::string_view value, bool allow_blank) {
  if (value.empty()) return Fail("value is empty");
  if (value.size() > kRsyslogMaxString) return Fail("value is longer than 1000 bytes");
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would pass for a control byte
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("value holds a control byte");
    if (c == ' ' && !allow_blank) return Fail("value holds a blank");
    if (c == '"' || c == '\\' || c == '\'') return Fail("value holds a quote or a backslash");
  }
  return {};
}

Result<> CheckRsyslogPath(std::string_view value) {
  // This also refuses an empty value, which front() below relies on.
  if (auto r = CheckRsyslogString(value, false); !r) return r;
  if (value.front() != '/') return Fail("path is not absolute");
  return {};
}

bool IsRsyslogName(std::string_view value) {
  if (value.empty() || value.size() > 255 || value == "." || value == "..") return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsHostName(std::string_view value) {
  if (!value.empty() && value.back() == '.') value.remove_suffix(1);
  if (value.empty() || value.size() > 253) return false;
  std::size_t start = 0;
  // The "<=" gives a dot at the end one more round with an empty label. "a.." loses one dot above
  // and becomes "a."; after "a" start is 2, equal to the size, and the empty label is refused.
  while (start <= value.size()) {
    std::size_t end = value.find('.', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view label = value.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsAddressLiteral(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(value);
  // 16 bytes hold an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace futils
