// The one JSON writer of the daemon: what the web console and the peers
// read. Texts escape "<", ">" and "&" as \u003c, \u003e, \u0026 (and invalid
// UTF-8 as \ufffd), floating-point numbers take their shortest round-trip
// form, and members keep the order in which they are written.
//   JsonWriter w;
//   w.BeginObject(); w.Key("a"); w.String("<b>"); w.EndObject();
//   w.str() == R"({"a":"\u003cb\u003e"})"
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace futils {

class JsonWriter {
 public:
  // indent 0 writes compact JSON on one line; indent 2 puts one member per
  // line, indented with two blanks per level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // NaN and the infinities have no JSON form and are written as null.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // Any nlohmann value, its members in their stored order.
  void Value(const nlohmann::json& value);
  void Value(const nlohmann::ordered_json& value);
  // Text already encoded by a compact JsonWriter (or JsonText), as the next
  // value: written as it stands, and laid out at the current depth when
  // this writer indents. It is not checked.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();

  std::string out_;
  int indent_;
  // One entry per open object or array: true while it has no member yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

// JsonText(json::parse("[1,\"&\"]")) returns [1,"\u0026"].
std::string JsonText(const nlohmann::json& value, int indent = 0);
std::string JsonText(const nlohmann::ordered_json& value, int indent = 0);

// Encoded JSON text with "<", ">" and "&" escaped as the writer escapes
// them, for text another encoder wrote: HtmlSafeJson(R"({"a":"<&>"})")
// returns {"a":"\u003c\u0026\u003e"}. Outside strings JSON has none of them.
std::string HtmlSafeJson(std::string_view json);

// The text of a JSON string member without its quotes: AppendJsonEscaped(out, "a<b")
// appends a\u003cb.
void AppendJsonEscaped(std::string& out, std::string_view text);

// Compact JSON laid out one member per line, `indent` repeated per level,
// ": " after keys; empty objects and arrays stay "{}" and "[]":
// IndentJson("{\"a\":[1,2],\"b\":{}}", "\t") == "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\":
// {}\n}".
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace futils
