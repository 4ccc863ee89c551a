#include "core/futils/gentext.h"

#include <fmt/format.h>

namespace futils {

namespace {

bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::size_t NginxQuotedSize(std::string_view value) {
  if (IsNginxToken(value)) return value.size();
  std::size_t n = value.size() + 2;
  for (const char c : value) {
    if (c == '"' || c == '\\') ++n;
  }
  return n;
}

Error TooLong() { return Fail(fmt::format("value is longer than {} bytes", kNginxMaxToken)); }

}  // namespace

std::string ShellQuote(std::string_view value) {
  if (value.empty()) return "''";
  bool plain = true;
  for (const char c : value) plain = plain && IsShellSafe(c);
  if (plain) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  out.push_back('\'');
  for (const char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<> CheckShellValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return Fail("value holds a NUL byte");
  return {};
}

bool IsNginxToken(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    if (std::string_view(";{}\"'\\#").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string NginxQuote(std::string_view value) {
  if (IsNginxToken(value)) return std::string(value);
  std::string out;
  out.reserve(NginxQuotedSize(value));
  out.push_back('"');
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<> CheckNginxValue(std::string_view value, bool allow_variables) {
  if (value.find('\0') != std::string_view::npos) return Fail("value holds a NUL byte");
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return Fail("value holds a line break");
  if (!allow_variables && value.find('$') != std::string_view::npos) {
    return Fail("value holds \"$\"");
  }
  if (NginxQuotedSize(value) > kNginxMaxToken) return TooLong();
  return {};
}

std::string LuaQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Three digits always, so that a following digit cannot join the escape.
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\{:03d}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<> CheckLuaValue(std::string_view value) {
  if (LuaQuote(value).size() > kNginxMaxToken) return TooLong();
  return {};
}

std::string CommentSafe(std::string_view value) {
  bool cut = false;
  if (value.size() > kCommentMaxText) {
    std::size_t end = kCommentMaxText;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    value = value.substr(0, end);
    cut = true;
  }
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  if (cut) out.append("...");
  return out;
}

}  // namespace futils
