#include "core/futils/gentext.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/futils/bytepattern.h"

namespace futils {

namespace {

bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// The longer of the two quoted forms.
std::size_t NginxQuotedSize(std::string_view value) {
  if (IsNginxToken(value)) return value.size();
  std::size_t backslashes = 0, doubles = 0, singles = 0;
  for (const char c : value) {
    backslashes += c == '\\';
    doubles += c == '"';
    singles += c == '\'';
  }
  return value.size() + 2 + backslashes + std::max(doubles, singles);
}

// RE2 lets an anchor or a word boundary take a quantifier ("^+", "$?",
// "\\b*"); PCRE, which nginx compiles server names with, refuses it.
bool QuantifiedAssertion(std::string_view expr) {
  auto quantifier = [&](std::size_t i) {
    return i < expr.size() && std::string_view("*+?{").find(expr[i]) != std::string_view::npos;
  };
  bool in_class = false;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    if (c == '\\') {
      if (!in_class && i + 1 < expr.size() &&
          std::string_view("bBAzZG").find(expr[i + 1]) != std::string_view::npos &&
          quantifier(i + 2)) {
        return true;
      }
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < expr.size() && expr[i + 1] == '^') ++i;
      if (i + 1 < expr.size() && expr[i + 1] == ']') ++i;
    } else if ((c == '^' || c == '$') && quantifier(i + 1)) {
      return true;
    }
  }
  return false;
}

// The value between two `quote`s, the quote and the backslash escaped.
std::string InQuotes(std::string_view value, char quote) {
  std::string out;
  out.reserve(NginxQuotedSize(value) + 2);
  out.push_back(quote);
  for (const char c : value) {
    if (c == quote || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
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
  return InQuotes(value, '"');
}

std::string NginxSingleQuote(std::string_view value) { return InQuotes(value, '\''); }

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

Result<> CheckServerName(std::string_view name) {
  const bool regex = !name.empty() && name.front() == '~';
  // "$" is the anchor of a regular expression; a plain name such as
  // "$hostname" would be read as a variable.
  if (auto ok = CheckNginxValue(name, regex); !ok) return ok;
  if (regex) {
    const std::string_view expr = name.substr(1);
    if (expr.empty()) return Fail("server name holds an empty regular expression");
    // nginx makes a variable of every named group, and refuses names it
    // already has ("host", ...).
    if (expr.find("(?P<") != std::string_view::npos || expr.find("(?<") != std::string_view::npos ||
        expr.find("(?'") != std::string_view::npos) {
      return Fail("server name regular expression names a group");
    }
    // RE2 refuses what PCRE refuses but quantified assertions, and more
    // (back references, look-around).
    if (!re2::RE2(expr, BytePatternOptions()).ok() || QuantifiedAssertion(expr)) {
      return Fail("server name is not a valid regular expression");
    }
    return {};
  }
  if (name == ".") return Fail("server name is not a valid name");
  if (name.find("..") != std::string_view::npos) return Fail("server name holds \"..\"");
  const auto stars = std::count(name.begin(), name.end(), '*');
  if (stars == 0) return {};
  const bool wildcard =
      stars == 1 && name.size() >= 3 && (name.starts_with("*.") || name.ends_with(".*"));
  if (!wildcard) return Fail("server name holds \"*\" outside a leading \"*.\" or trailing \".*\"");
  return {};
}

Result<std::string> NginxRegexWord(std::string_view expr) {
  if (expr.empty()) return Fail("value is empty");
  for (const char c : expr) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Fail("value holds white space or a control character");
  }
  if (expr.find('"') != std::string_view::npos) return Fail("value holds \"");
  const std::size_t last = expr.find_last_not_of('\\');
  const std::size_t trailing = expr.size() - (last == std::string_view::npos ? 0 : last + 1);
  if (trailing % 2 == 1) return Fail("value ends in a lone backslash");
  const bool plain = expr.find_first_of("{};") == std::string_view::npos && expr.front() != '\'' &&
                     expr.front() != '#';
  std::string word = plain ? std::string(expr) : fmt::format("\"{}\"", expr);
  if (word.size() > kNginxMaxToken) return TooLong();
  return word;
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

namespace {
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
}  // namespace

Result<std::string> ModSecOperand(std::string_view value) {
  if (value.empty()) return Fail("operand is empty");
  // ModSecurity reads an operand that opens with \" as quoted and refuses it.
  if (value.front() == '"') return Fail("operand begins with a double quote");
  std::string out;
  out.reserve(value.size() + 4);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (IsControl(c)) return Fail("operand holds a control character");
    if (c == '%') return Fail("operand holds \"%\"");
    if (c == '\\' && (i + 1 == value.size() || value[i + 1] == '"')) {
      return Fail("operand holds a backslash that would end it");
    }
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  if (out.size() > kNginxMaxToken) return TooLong();
  return out;
}

Result<> CheckModSecActionValue(std::string_view value) {
  if (value.empty()) return Fail("action value is empty");
  for (const char c : value) {
    if (IsControl(c)) return Fail("action value holds a control character");
    if (std::string_view(",'\"\\%").find(c) != std::string_view::npos) {
      return Fail(fmt::format("action value holds \"{}\"", c));
    }
  }
  if (value.size() > kNginxMaxToken) return TooLong();
  return {};
}

Result<> CheckModSecActionList(std::string_view list) {
  if (list.empty() || list.front() == ',' || list.back() == ',' ||
      list.find(",,") != std::string_view::npos) {
    return Fail("action list holds an empty action");
  }
  for (const char c : list) {
    if (IsControl(c)) return Fail("action list holds a control character");
    if (c == '"' || c == '\\' || c == '%') {
      return Fail(fmt::format("action list holds \"{}\"", c));
    }
  }
  if (list.size() > kNginxMaxToken) return TooLong();
  return {};
}

std::string ModSecMsg(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (const char c : text) {
    if (IsControl(c) || c == '"' || c == '\\' || c == '%') continue;
    if (c == '\'') {
      // ModSecurity refuses a message that opens with \'.
      if (out.empty()) continue;
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace futils
