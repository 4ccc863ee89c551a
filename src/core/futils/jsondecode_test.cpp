/*
 * Checks the decoders against nlohmann's own parser: a document within the nesting limit must give
 * the value that parser gives, and a syntax error must give its text. Refusals for depth and
 * documents that ended early are told apart through IsTooDeep and IsCutShort. The CBOR test puts
 * the same default limit on binary input.
 */
#include "core/futils/jsondecode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace futils {
namespace {

// Nested(2, "{\"a\":", "}") returns {"a":{"a":1}}. An `open` that holds two brackets adds two
// levels per repetition.
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDecode, NestingIsRefusedBeyondTheLimitWhileParsing) {
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
  // The limit is 64 levels. The mixed row repeats 33 pairs and so opens 66. Each sibling opens 63
  // inside the outer array, a peak of 64, which passes only because a closed array gives its level
  // back.
  const Case cases[] = {
      {"arrays at the limit", Nested(kJsonMaxDepth), false},
      {"arrays one beyond", Nested(kJsonMaxDepth + 1), true},
      {"objects at the limit", Nested(kJsonMaxDepth, "{\"a\":", "}"), false},
      {"objects one beyond", Nested(kJsonMaxDepth + 1, "{\"a\":", "}"), true},
      {"mixed one beyond", Nested(kJsonMaxDepth / 2 + 1, "[{\"k\":", "}]"), true},
      // Deep enough to overflow any stack if something recursed on it; the
      // text is never even read to its end.
      {"a million arrays", Nested(1000000), true},
      {"unclosed arrays", std::string(1000000, '['), true},
      {"siblings do not add up",
       "[" + Nested(kJsonMaxDepth - 1) + "," + Nested(kJsonMaxDepth - 1) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = DecodeJson(c.text);
    auto ordered = DecodeOrderedJson(c.text);
    EXPECT_EQ(!doc && IsTooDeep(doc.error()), c.too_deep);
    EXPECT_EQ(!ordered && IsTooDeep(ordered.error()), c.too_deep);
    // Catches a shallow row that was refused for some reason other than depth.
    EXPECT_EQ(doc.has_value(), !c.too_deep);
    if (doc) {
      EXPECT_EQ(doc->dump(), nlohmann::json::parse(c.text).dump());
    }
  }
}

TEST(JsonDecode, SyntaxErrorsKeepTheParsersText) {
  struct Case {
    const char* text;
    bool cut_short;
  };
  // A row counts as cut short when the parser fails past the last byte: "nul" fails at position 4
  // of 3 bytes, while "nux" fails at 3, on a byte that is there.
  const Case cases[] = {{"", true},     {"{", true},     {"{\"a\":\"xy", true},
                        {"[1,2", true}, {"[1,]", false}, {"{\"a\":1} x", false},
                        {"nul", true},  {"nux", false},  {"\"\xff\"", false}};
  for (const auto& [text, cut_short] : cases) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      const auto parsed = nlohmann::json::parse(text);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    auto doc = DecodeJson(text);
    ASSERT_FALSE(doc);
    // Holds for the cut-short rows too, so the marker wrapped inside the error must not show in
    // its text.
    EXPECT_EQ(doc.error().text(), expected);
    EXPECT_FALSE(IsTooDeep(doc.error()));
    EXPECT_EQ(IsCutShort(doc.error()), cut_short);
  }
}

TEST(JsonDecode, ValuesAsTheParserBuildsThem) {
  // The repeated "b" ends with its last value, 7. The ordered document keeps it in its first
  // place, ahead of "a".
  const std::string text = R"({"b":[1,2.5,"x",null,true],"a":{"c":-3},"b":7})";
  auto doc = DecodeJson(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc, nlohmann::json::parse(text));
  auto ordered = DecodeOrderedJson(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(ordered->begin().key(), "b");
}

TEST(JsonDecode, CborKeepsTheSameLimit) {
  const auto bytes = [](const nlohmann::json& j) {
    const auto v = nlohmann::json::to_cbor(j);
    return std::string(v.begin(), v.end());
  };
  const nlohmann::json flat = {{"a", {1, 2, {{"b", "c"}}}}};
  auto ok = DecodeCbor(bytes(flat));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, flat);
  // One byte per level: 0x81 opens an array of one element.
  std::string deep(200000, '\x81');
  deep += '\x01';
  auto refused = DecodeCbor(deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsTooDeep(refused.error()));
  // Four bytes hold the map header, the one-letter key and the header of a three-element array, so
  // the input ends before the first element.
  auto truncated = DecodeCbor(bytes(flat).substr(0, 4));
  ASSERT_FALSE(truncated);
  EXPECT_FALSE(IsTooDeep(truncated.error()));
}

}  // namespace
}  // namespace futils
