// Text and number helpers: the lenient conversions that read settings and
// per-site parameters, and the small text, pattern and hash helpers the
// generators and filters share. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace futils {

// Removes white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view Trim(std::string_view s);

// The lenient integer of settings and parameters: trimmed, "true" gives 1,
// "false" 0, the first comma counts as a decimal point and the fraction is
// dropped; anything unreadable gives 0. StrToInt(" 12,5 ") == 12,
// StrToInt("-3.9") == -3, StrToInt("1e3") == 0.
std::int64_t StrToInt(std::string_view text);

// The whole text as a signed decimal 64-bit integer, one optional sign
// first; nullopt otherwise: ParseDecimal("+12") == 12, ParseDecimal(" 1"),
// ParseDecimal("1.0") and ParseDecimal("+-1") give nullopt.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// Trimmed text as a signed decimal integer; a text with "." is read as a
// floating-point number and rounded toward minus infinity; 0 when it does
// not parse. StrToInt64("-3.9") == -4, StrToInt64("12,5") == 0.
std::int64_t StrToInt64(std::string_view text);

// Rounds half up at `decimals` places, cutting toward zero:
// Round(2.345, 2) == 2.35, Round(-1.7, 0) == -1.
double Round(double value, int decimals);

// URL query unescaping: "+" becomes a blank and "%XX" its byte; nullopt when
// an escape is malformed. QueryUnescape("a%20b+c") == "a b c".
std::optional<std::string> QueryUnescape(std::string_view s);

// Every run of white space becomes one blank, then the ends are trimmed:
// TrimAllSpaces(" a \t\n b ") == "a b".
std::string TrimAllSpaces(std::string_view text);

// StripLeadingSlash("\\a\\b") == "a\\b" (only the first character goes);
// StripLeadingSlash("a\\b") == "a/b" (backslashes become slashes).
std::string StripLeadingSlash(std::string_view text);

// A wildcard text as a regular expression for nginx maps: the characters
// \ ( ) { } [ ] + ^ . ? are escaped, then "*" becomes ".*?"; "$" and "|"
// stay. StringToPRCE("*.php*") == ".*?\\.php.*?".
std::string StringToPRCE(std::string_view text);

// True when the text holds any of [ ] ( ) + " ~ & ' | \ / : ! § , * £ { } #
// ² - = > < ? (the non-ASCII ones as UTF-8).
bool DetectSpecialCharacters(std::string_view text);

// The expression matches anywhere in the text.
bool RegexFind(const re2::RE2& re, std::string_view text);

// The first three capture groups of the first match; three empty texts when
// there is no match or the expression has fewer than three groups.
std::array<std::string, 3> RegexGroup3(const re2::RE2& re, std::string_view text);

// MD5 of the bytes as 32 lower-case hex digits:
// Md5String("") == "d41d8cd98f00b204e9800998ecf8427e".
std::string Md5String(std::string_view text);

}  // namespace futils

#include <vector>

namespace futils {

// The lines of a text, split at "\n" (no empty last line for a trailing
// newline): SplitLines("a\nb\n") == {"a", "b"}. The views point into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

// Every non-overlapping `from`, left to right, replaced by `to` in one pass:
// ReplaceAll("...", "..", ".") == "..". An empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The items with `sep` between them: Join({"a", "b"}) == "a\nb",
// Join({"a", "b"}, ", ") == "a, b", Join({}) == "".
std::string Join(const std::vector<std::string>& items, std::string_view sep = "\n");

// The length of the valid UTF-8 sequence at s[i] (1 for an ASCII byte), 0
// when the bytes there begin none: overlong forms, surrogates and code
// points above U+10FFFF are not valid. Utf8Length("\xC3\xA9", 0) == 2.
std::size_t Utf8Length(std::string_view s, std::size_t i);

// Every byte that begins no valid UTF-8 sequence becomes U+FFFD, one per
// byte, as Go's and Python's decoders do: RepairUtf8("a\xFFb") == "a\uFFFDb".
std::string RepairUtf8(std::string_view in);

// Whether a name from outside can only name an entry inside one directory:
// not empty, ".", "..", and without "/" or NUL.
bool IsPlainFileName(std::string_view name);

}  // namespace futils
