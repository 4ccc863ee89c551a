// PHP's serialize format, in which the web console stores maps and rule sets
// in settings and per-site parameters. Encoder and decoder of the whole
// format except objects and references; the decoder bounds the nesting depth
// and checks every declared length against the text. Stateless; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/futils/result.h"

namespace futils {

// One PHP value. An array whose keys are exactly 0, 1, 2, ... in order is a
// List; any other array is a Map whose integer keys became decimal texts.
class PhpValue {
 public:
  using List = std::vector<PhpValue>;
  using Map = std::map<std::string, PhpValue>;
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map>;

  PhpValue() : v_(nullptr) {}
  PhpValue(std::nullptr_t) : v_(nullptr) {}
  PhpValue(bool b) : v_(b) {}
  PhpValue(int i) : v_(std::int64_t{i}) {}
  PhpValue(long i) : v_(std::int64_t{i}) {}
  PhpValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  PhpValue(double d) : v_(d) {}
  PhpValue(const char* s) : v_(std::string(s)) {}
  PhpValue(std::string_view s) : v_(std::string(s)) {}
  PhpValue(std::string s) : v_(std::move(s)) {}
  PhpValue(List l) : v_(std::move(l)) {}
  PhpValue(Map m) : v_(std::move(m)) {}

  const Variant& variant() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // nullptr when the value holds another type.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Map* AsMap() { return std::get_if<Map>(&v_); }

  bool operator==(const PhpValue& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

// Deepest nesting of arrays the decoder accepts.
inline constexpr int kPhpMaxDepth = 64;

// PhpEncode(PhpValue::Map{{"a", 1}}) == "a:1:{s:1:\"a\";i:1;}". Map keys go in
// ascending byte order; floats in their shortest exact form, INF, -INF, NAN.
std::string PhpEncode(const PhpValue& value);

// Decodes one value; bytes after it are ignored, as PHP does. Errors name the
// fault and its byte offset, e.g. "php unserialize: string length runs past
// the end of data at offset 2".
[[nodiscard]] Result<PhpValue> PhpDecode(std::string_view text);

// The plain text form of a value: texts as they are, integers in decimal,
// "true"/"false", floats in shortest form, null as "<nil>"; a nested array
// as its serialized text, so that it can be decoded again.
std::string PhpValueText(const PhpValue& value);

// The map of a console setting, every value in its text form. Empty for an
// empty text, a text without ":", a value that is not a map (a list among
// them) and a text that does not decode (logged).
// UnserializeMap1("a:1:{s:1:\"a\";i:5;}") == {{"a", "5"}}.
std::map<std::string, std::string> UnserializeMap1(std::string_view text);

// The serialized form of a map, keys in ascending order.
std::string Serialize(const PhpValue::Map& map);

// Decodes a map; a value that is not a map fails with "<caller tag>: invalid data".
[[nodiscard]] Result<PhpValue::Map> Unserialize(std::string_view text);

// Serialize, then standard base64 with padding.
std::string SerializeB64Encode(const PhpValue::Map& map);

// One entry of a console rule list: its entry number and its fields, each
// in its trimmed text form.
struct PhpRuleEntry {
  std::int64_t number = 0;
  std::map<std::string, std::string> fields;
  // The field's text; empty when the entry has no such field.
  std::string Field(const std::string& name) const;
};

// A console rule list (gzip types, rewrite rules): standard base64 of a
// PHP-serialized array of arrays keyed by entry number. Entries come in
// ascending entry number (lenient integer reading of the key); an entry
// that is no array has no fields. A text that is not base64 counts as
// empty. Fails with the decoder's error, or "php unserialize: not an array"
// for another value.
[[nodiscard]] Result<std::vector<PhpRuleEntry>> DecodeRuleList(std::string_view base64);

}  // namespace futils
