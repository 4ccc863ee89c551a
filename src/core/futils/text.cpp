/*
 * Turns loosely written text into numbers and reshapes, matches and hashes text, with results
 * returned by value or as views into the caller's text. Both lenient integer readers trim first
 * and end in ParseDecimal, which alone decides what a whole number looks like; they turn its
 * refusal into 0, so their callers cannot tell a bad text from a real zero. RepairUtf8 steps
 * through its input by the lengths Utf8Length reports. The one state kept between calls is the
 * digest method in Md5String, set up on first use.
 */
#include "core/futils/text.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace futils {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    // from_chars takes a minus but no plus, so the plus goes here. A second sign must be refused
    // by hand, or "+-1" would be read as -1.
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "12abc". A value beyond 64 bits comes back as an error in `ec`.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t StrToInt(std::string_view text) {
  const std::string_view t = Trim(text);
  if (t == "true" || t == "1") return 1;
  if (t == "false" || t == "0") return 0;
  // A comma counts as the decimal point; everything from the point on goes.
  std::string_view whole = t;
  const auto cut = whole.find_first_of(".,");
  if (cut != std::string_view::npos) whole = whole.substr(0, cut);
  // ".5" leaves an empty text here and "-.5" a lone "-"; neither has a digit, so both give 0.
  return ParseDecimal(whole).value_or(0);
}

std::int64_t StrToInt64(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return 0;
  // Texts without a point never pass through a double, which could not hold every 64-bit integer
  // exactly.
  if (t.find('.') == std::string_view::npos) return ParseDecimal(t).value_or(0);
  // strtod needs a terminating NUL, which a view does not promise.
  const std::string s(t);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
  const double f = std::floor(d);
  // The bound is 2^63, the first double too large for the result, hence >= above and < below:
  // -2^63 itself still fits. Casting a value outside this range would be undefined.
  if (f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) return 0;
  return static_cast<std::int64_t>(f);
}

double Round(double value, int decimals) {
  const double b = std::pow(10.0, decimals);
  // Round(1.234, 1): b is 10, 1.234 + 0.05 = 1.284, times 10 is 12.84, cut to 12, giving 1.2. For
  // -1.7 at 0 places, -1.7 + 0.5 = -1.2 is cut to -1.
  return std::trunc((value + 0.5 / b) * b) / b;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape is at i = 1 and 1 + 2 >= 3
      // refuses it before s[3] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TrimAllSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (const char c : text) {
    if (IsSpace(c)) {
      in_space = true;
      continue;
    }
    // The blank is written only once the next visible character arrives, so a run at the end
    // leaves nothing behind, and one at the start is dropped because `out` is still empty.
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::string StripLeadingSlash(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
    return std::string(text.substr(1));
  }
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string StringToPRCE(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\':
      case '(':
      case ')':
      case '{':
      case '}':
      case '[':
      case ']':
      case '+':
      case '^':
      case '.':
      case '?':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '*':
        // The input is walked once, so the "." and "?" added here are not escaped in their turn.
        out.append(".*?");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool DetectSpecialCharacters(std::string_view text) {
  static constexpr std::string_view kAscii = "[]()+\"~&'|\\/:!,*}{#-=><?";
  // These are searched as whole sequences. As single bytes in the set above, their shared lead
  // byte C2 would also hit other characters, such as the degree sign (C2 B0).
  static constexpr std::string_view kUtf8[] = {"\u00a7", "\u00a3", "\u00b2"};  // § £ ²
  if (text.find_first_of(kAscii) != std::string_view::npos) return true;
  for (const std::string_view s : kUtf8) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

bool RegexFind(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::array<std::string, 3> RegexGroup3(const re2::RE2& re, std::string_view text) {
  std::array<std::string, 3> out;
  if (re.NumberOfCapturingGroups() < 3) return out;
  re2::StringPiece groups[4];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                groups, 4)) {
    return out;
  }
  // groups[0] is the whole match, so the captures start at 1.
  for (int i = 0; i < 3; ++i) out[i].assign(groups[i + 1].data(), groups[i + 1].size());
  return out;
}

std::string Md5String(std::string_view text) {
  // Fetched once: the legacy EVP_md5() is looked up again at every digest,
  // under the library's locks, which cost more than the digest of a short
  // text (the bot checks make one per access record).
  static const EVP_MD* const md5 = [] {
    // The fetched method is never freed; it serves every later call until the process ends.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty text instead of 32 digits.
  if (EVP_Digest(text.data(), text.size(), digest, &len, md5, nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace futils

namespace futils {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    // After the last newline of "a\nb\n" nothing remains, so the loop ends without adding an empty
    // line.
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `start` again and again without moving it, and the loop
  // would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, at - start));
    out.append(to);
    // The search goes on in the source text behind the match, so what `to` brought in is not
    // searched again.
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool IsPlainFileName(std::string_view name) {
  // The length 2 is spelled out because the literal would otherwise be measured only up to its
  // NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::size_t size = 0;
  for (const std::string& item : items) size += item.size() + sep.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// `i` must be below s.size(); the first byte is read unchecked.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The four narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4). ED A0 80 fails because A0 is above 9F.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

std::string RepairUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t len = Utf8Length(in, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a good character after a broken lead survives: C3 followed by
      // "z" gives U+FFFD and then "z".
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace futils
