// Quoting and validation for generated text: every console value (site rows,
// parameters, settings) that reaches nginx, Lua, ModSecurity, rsyslog or
// shell text goes through here. Ordinary values come out byte-identical to
// the plain value wherever the format allows; a value that fails its check
// is left out by the caller with a comment and a warning, never pasted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// nginx refuses a single token (a quoted value, a Lua string inside a
// *_by_lua_block, even a comment line) of 4096 bytes or more; we stay below.
inline constexpr std::size_t kNginxMaxToken = 4000;

// Longest comment text CommentSafe keeps.
inline constexpr std::size_t kCommentMaxText = 1000;

// A shell word that stands for exactly the value. Plain when every byte is
// one of [A-Za-z0-9_@%+=:,./-]; otherwise single-quoted.
// ShellQuote("it's") returns 'it'\''s'; ShellQuote("") returns ''.
std::string ShellQuote(std::string_view value);

// A NUL byte cannot pass through a command line: "value holds a NUL byte".
[[nodiscard]] Result<> CheckShellValue(std::string_view value);

// True when the value can stand unquoted as one nginx token: not empty, no
// white space or control bytes, none of ; { } " ' \ #.
bool IsNginxToken(std::string_view value);

// The value as one nginx token: plain when IsNginxToken, otherwise in double
// quotes with " and \ escaped. NginxQuote("/var/www") returns /var/www;
// NginxQuote("a b;") returns "a b;". Check the value with CheckNginxValue first.
std::string NginxQuote(std::string_view value);

// The value in single quotes with ' and \ escaped, for the lines whose
// established form quotes that way: NginxSingleQuote("Server: it's") returns
// 'Server: it\'s'. Check the value with CheckNginxValue first.
std::string NginxSingleQuote(std::string_view value);

// Refuses what quoting cannot make safe in an nginx directive: a NUL byte, a
// line break, a "$" (nginx reads a variable, or fails on a lone "$") unless
// the directive is meant to take variables, and a quoted form (in either
// quotes) longer than kNginxMaxToken. Errors: "value holds a NUL byte", "value holds a line
// break", "value holds \"$\"", "value is longer than 4000 bytes".
[[nodiscard]] Result<> CheckNginxValue(std::string_view value, bool allow_variables = false);

// One name of a server_name directive (quote it with NginxQuote):
// CheckNginxValue, then what nginx refuses in a name: "." alone, "..", a
// "*" other than one leading "*." or one trailing ".*", and for a regular
// expression ("~...") an empty one, one that does not compile, or one that
// names its groups. Errors: "server name holds \"..\"", ...
// CheckServerName("*.example.com") passes; CheckServerName("a*b") fails.
[[nodiscard]] Result<> CheckServerName(std::string_view name);

// A regular expression (a rewrite source, a location pattern) as one nginx
// word that nginx reads as written, its own backslash escapes included, as
// in a hand-written file: plain when it holds none of { } ; and does not
// begin with ' or #, otherwise in double quotes.
// NginxRegexWord("^/a\\.php$") returns ^/a\.php$; NginxRegexWord("^/a{2}")
// returns "^/a{2}". Errors: "value is empty", "value holds white space or a
// control character", "value holds \"", "value ends in a lone backslash"
// (it would escape what follows), "value is longer than 4000 bytes".
[[nodiscard]] Result<std::string> NginxRegexWord(std::string_view expr);

// A Lua string literal that stands for exactly the bytes of the value:
// LuaQuote("a\"b\n") returns "a\"b\n" with the quote and the line feed
// escaped; other control bytes become \ddd.
std::string LuaQuote(std::string_view value);

// For a literal inside an nginx *_by_lua_block: "value is longer than 4000
// bytes" when the literal would pass kNginxMaxToken.
[[nodiscard]] Result<> CheckLuaValue(std::string_view value);

// Text safe inside a "#" comment of nginx, shell, rsyslog or ModSecurity: CR,
// LF and NUL become blanks, and a text longer than kCommentMaxText is cut (at
// a character boundary) and ends with "...". CommentSafe("a\nb") returns "a b".
std::string CommentSafe(std::string_view value);

// --- ModSecurity rule files --------------------------------------------------
// ModSecurity (libmodsecurity 3) reads the text between the double quotes of
// an operator verbatim: a backslash stays a backslash, "\"" stands for the
// two bytes \", and "%" starts a macro.

// A value as the operand inside `SecRule VAR "@op <operand>"`: every "\"" is
// written as \" (a regular expression reads it as the quote; a literal
// operator such as @streq compares with \"). Refused: an empty value, one
// that begins with a double quote, a
// control byte (CR and LF among them), "%" (a macro), a backslash at the end
// or before a double quote (it would end the operand), and an operand longer
// than kNginxMaxToken. ModSecOperand("a\"b") returns a\"b.
[[nodiscard]] Result<std::string> ModSecOperand(std::string_view value);

// A value inside an unquoted action argument of the action list
// ("setvar:tx.allowed_methods=<value>", "ctl:ruleRemoveById=<value>"):
// blanks pass; refused are an empty value and ", ' \" \ %" and control bytes.
[[nodiscard]] Result<> CheckModSecActionValue(std::string_view value);

// A whole action list from the console or the settings ("auditlog,pass",
// "auditlog,deny,status:405", "auditlog,pass,msg:'x'") pasted into a quoted
// action list: refused with a double quote, a backslash, "%", a control byte
// or an empty action word (",," or a comma at either end).
[[nodiscard]] Result<> CheckModSecActionList(std::string_view list);

// The text of a msg:'...' action, kept as ModSecurity logs it: "'" becomes
// \' (left out at the start, where ModSecurity refuses it), and "\"", "\",
// "%" and control bytes are left out. An empty result cannot stand as a
// message: the caller gives a text of its own.
// ModSecMsg("it's \"x\" 5%") returns it\'s x 5.
std::string ModSecMsg(std::string_view text);

}  // namespace futils
