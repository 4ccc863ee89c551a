/*
 * Builds JSON text by appending to one string, with a stack of flags that decides where commas and
 * line breaks go. Each value and key passes through BeforeValue, which writes the separator, and a
 * Begin call then pushes an entry that its End call pops. nlohmann values are walked recursively
 * into the same calls, so they come out exactly as hand-written ones do. Text that is already
 * encoded skips the escaping: Raw copies it, or lays it out again with the scanner that IndentJson
 * uses.
 */
#include "core/futils/jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/futils/text.h"

namespace futils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escapes that keep JSON text safe inside HTML; empty for other bytes.
std::string_view HtmlEscape(unsigned char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return {};
  }
}

// Serves both the sorted and the ordered type, which share one value_t. It recurses once per
// nesting level, so the depth of the value sets the stack it uses.
template <typename J>
void WriteNlohmann(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteNlohmann(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteNlohmann(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<std::int64_t>());
      break;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit an
    // int64.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.template get<double>());
      break;
    // Covers null and also the binary and discarded kinds, which have no JSON form.
    default:
      w.Null();
  }
}

}  // namespace

std::string HtmlSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    const std::string_view html = HtmlEscape(static_cast<unsigned char>(c));
    if (html.empty()) {
      out += c;
    } else {
      out += html;
    }
  }
  return out;
}

// Bytes below 0x80 are handled singly, the rest as whole UTF-8 sequences. The quotes around the
// text are left to the caller.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (const std::string_view html = HtmlEscape(c); !html.empty()) {
            out += html;
          } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the next one and each bad byte gives its
      // own replacement.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two are E2 80 A8 and E2 80 A9 in UTF-8. The mask above ignores the lowest bit to match
      // both, and the last byte picks the escape.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

// The depth is the number of open containers: two open with indent 2 give four blanks.
void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(empty_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already written the comma and line break for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!empty_.empty()) {
    // In [1,2] the first element finds the flag true and only clears it; the second finds it false
    // and writes the comma. At the top level the stack is empty and nothing is written.
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (indent_ > 0) NewLine();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed after BeforeValue, which has to update the flag of the enclosing container and not of
  // this one.
  empty_.push_back(true);
}

void JsonWriter::EndObject() {
  // Needs an open container, as back() on an empty vector is undefined. The pop comes before
  // NewLine so that the closing bracket lines up with the parent's level.
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ > 0 && !was_empty) NewLine();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::EndArray() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ > 0 && !was_empty) NewLine();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += '"';
  AppendJsonEscaped(out_, key);
  out_ += indent_ > 0 ? "\": " : "\":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  out_ += '"';
  AppendJsonEscaped(out_, value);
  out_ += '"';
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double value) {
  if (!std::isfinite(value)) {
    // Null calls BeforeValue itself, so this check has to come first or the separator would be
    // written twice.
    Null();
    return;
  }
  BeforeValue();
  // Plain digits from 1e-6 up to 1e21, the exponent form outside, with the
  // exponent's leading zero dropped (1e-07 becomes 1e-7).
  char buf[64];
  double a = std::fabs(value);
  // Zero is below 1e-6 too and is excluded by name, otherwise it would come out as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    size_t e = text.find('e');
    // For 1e-07 the 'e' is at 1 and the zero at 3, so "1e-" and "7" are kept. In 1e+21 that place
    // holds a 2 and the text stays whole.
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out_.append(text.substr(0, e + 2));
      out_.append(text.substr(e + 3));
      return;
    }
  }
  out_.append(text);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Value(const nlohmann::json& value) { WriteNlohmann(*this, value); }
void JsonWriter::Value(const nlohmann::ordered_json& value) { WriteNlohmann(*this, value); }

std::string JsonText(const nlohmann::json& value, int indent) {
  JsonWriter w(indent);
  w.Value(value);
  return w.Take();
}

std::string JsonText(const nlohmann::ordered_json& value, int indent) {
  JsonWriter w(indent);
  w.Value(value);
  return w.Take();
}

namespace {

// Appends `compact` laid out as IndentJson does, its lines `depth` levels in.
void AppendIndented(std::string& out, std::string_view compact, std::string_view indent,
                    int depth) {
  // Reads `depth` by reference, so callers change it first and then break the line.
  const auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Strings are copied whole so that brackets, commas and colons inside them change nothing.
        // A backslash skips two bytes, which keeps an escaped quote from ending the string.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty container is written in one go and its closing bracket consumed, so the depth
        // stays as it was.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        // Digits and literals, but also blanks: the input must be compact, since existing white
        // space would be kept.
        out.push_back(c);
    }
  }
}

}  // namespace

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (indent_ > 0) {
    // BeforeValue has already placed the first line, so only the later lines need the current
    // depth.
    AppendIndented(out_, json, std::string(static_cast<std::size_t>(indent_), ' '),
                   static_cast<int>(empty_.size()));
  } else {
    out_.append(json);
  }
}

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  AppendIndented(out, compact, indent, 0);
  return out;
}

}  // namespace futils
