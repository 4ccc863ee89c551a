/*
 * Checks the serialize format from both sides: known PHP text must decode to given values, and
 * given values must encode to exact bytes. Further tests cover the helpers that read settings and
 * rule lists on top of the decoder. Refused input is mostly compared by its full message, byte
 * offset included, so a change in wording or in the place of detection fails here.
 */
#include "core/futils/serialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/futils/base64.h"

namespace futils {
namespace {

using Map = PhpValue::Map;
using List = PhpValue::List;

// What PHP's serialize() writes for
// ["a"=>1, "b"=>[1,2], "c"=>true, "d"=>null, "e"=>1.5, "f"=>"x\"y", 7=>"é"].
constexpr std::string_view kFromPhp =
    "a:7:{s:1:\"a\";i:1;s:1:\"b\";a:2:{i:0;i:1;i:1;i:2;}s:1:\"c\";b:1;s:1:\"d\";N;"
    "s:1:\"e\";d:1.5;s:1:\"f\";s:3:\"x\"y\";i:7;s:2:\"\xc3\xa9\";}";

TEST(PhpSerialize, DecodesWhatPhpWrites) {
  auto v = PhpDecode(kFromPhp);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // The integer key 7 arrives as the text "7". Lengths count bytes, which is why the single letter
  // é is declared as s:2.
  const PhpValue want(Map{{"a", 1},
                          {"b", List{1, 2}},
                          {"c", true},
                          {"d", nullptr},
                          {"e", 1.5},
                          {"f", "x\"y"},
                          {"7", "\xc3\xa9"}});
  EXPECT_EQ(*v, want);
}

TEST(PhpSerialize, EncodesSortedAndRoundTrips) {
  // The keys are given out of order on purpose of the check below: the map sorts them, so the text
  // has to begin with "a". The string with a NUL inside counts 8 bytes, the zero byte among them.
  const Map m{{"b", List{1, "two", List{}}},
              {"a", Map{{"z", -5}, {"y", 0.1}}},
              {"c", false},
              {"d", nullptr},
              {"e", std::string("nul\0byte", 8)}};
  const std::string text = Serialize(m);
  EXPECT_EQ(text,
            "a:5:{s:1:\"a\";a:2:{s:1:\"y\";d:0.1;s:1:\"z\";i:-5;}s:1:\"b\";a:3:{i:0;i:1;i:1;s:3:"
            "\"two\";i:2;a:0:{}}s:1:\"c\";b:0;s:1:\"d\";N;s:1:\"e\";s:8:\"nul" +
                std::string(1, '\0') + "byte\";}");
  auto back = Unserialize(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The inner empty list comes back as a list; only an empty array at the top level is turned into
  // a map by Unserialize.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(SerializeB64Encode(Map{{"a", 1}}), "YToxOntzOjE6ImEiO2k6MTt9");
}

TEST(PhpSerialize, FloatsKeepTheirValue) {
  for (const double d : {0.1, -2.5, 1e25, 1e-7, 123456789.125, 0.0}) {
    auto v = PhpDecode(PhpEncode(d));
    ASSERT_TRUE(v.has_value()) << d;
    ASSERT_NE(v->AsFloat(), nullptr);
    // Exact equality is meant: 0.1 has no exact binary form, so the encoder must write enough
    // digits to lead back to the same double.
    EXPECT_EQ(*v->AsFloat(), d);
  }
  EXPECT_EQ(PhpEncode(std::numeric_limits<double>::infinity()), "d:INF;");
  EXPECT_EQ(PhpEncode(-std::numeric_limits<double>::infinity()), "d:-INF;");
  EXPECT_EQ(PhpEncode(std::nan("")), "d:NAN;");
  auto nan = PhpDecode("d:NAN;");
  ASSERT_TRUE(nan.has_value());
  // NaN is not equal to itself, so it cannot be compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*nan->AsFloat()));
  EXPECT_EQ(*PhpDecode("d:-INF;")->AsFloat(), -std::numeric_limits<double>::infinity());
  // This is PHP's own spelling of a large float, with a fraction and a signed exponent.
  EXPECT_EQ(*PhpDecode("d:1.0E+25;")->AsFloat(), 1e25);
}

TEST(PhpSerialize, ArraysWithOrderedIntegerKeysAreLists) {
  EXPECT_NE(PhpDecode("a:2:{i:0;s:1:\"x\";i:1;s:1:\"y\";}")->AsList(), nullptr);
  // Keys out of order, with a gap or as texts make a map.
  const auto out_of_order = PhpDecode("a:2:{i:1;s:1:\"y\";i:0;s:1:\"x\";}");
  // The map orders its keys, so the order in the text, 1 before 0, is not kept.
  EXPECT_EQ(*out_of_order, PhpValue(Map{{"0", "x"}, {"1", "y"}}));
  // Key 1 is absent, so the positions of a list could not express these keys.
  EXPECT_EQ(*PhpDecode("a:2:{i:0;i:5;i:2;i:6;}"), PhpValue(Map{{"0", 5}, {"2", 6}}));
  EXPECT_EQ(*PhpDecode("a:1:{s:1:\"0\";i:5;}"), PhpValue(Map{{"0", 5}}));
  // A repeated key keeps the last value, as in PHP.
  EXPECT_EQ(*PhpDecode("a:2:{i:0;i:1;i:0;i:2;}"), PhpValue(Map{{"0", 2}}));
}

TEST(PhpSerialize, MapOfConsoleSettingAsTexts) {
  EXPECT_TRUE(UnserializeMap1("").empty());
  EXPECT_TRUE(UnserializeMap1("no colon here").empty());
  // A list is no map, even though its positions could serve as keys.
  EXPECT_TRUE(UnserializeMap1("a:2:{i:0;s:1:\"x\";i:1;s:1:\"y\";}").empty());
  EXPECT_TRUE(UnserializeMap1("s:3:\"abc\";").empty());
  // The declared length of 99 runs past the text, so decoding fails and the caller just sees an
  // empty map.
  EXPECT_TRUE(UnserializeMap1("a:1:{s:1:\"a\";s:99:\"short\";}").empty());
  // One entry for each kind of value. A whole float loses its fraction (d:3 becomes "3"), and the
  // nested array stays in serialized form.
  const auto m = UnserializeMap1(
      "a:8:{s:1:\"a\";s:3:\"one\";s:1:\"b\";i:-2;s:1:\"c\";b:1;s:1:\"d\";b:0;s:1:\"e\";d:0.5;"
      "s:1:\"f\";N;i:9;a:1:{i:0;i:1;}s:1:\"g\";d:3;}");
  const std::map<std::string, std::string> want{
      {"a", "one"}, {"b", "-2"},    {"c", "true"},           {"d", "false"},
      {"e", "0.5"}, {"f", "<nil>"}, {"9", "a:1:{i:0;i:1;}"}, {"g", "3"}};
  EXPECT_EQ(m, want);
}

TEST(PhpSerialize, UnserializeRefusesNonMap) {
  // A list with an element in it is refused; only the empty array is ambiguous and passes as a
  // map.
  auto r = Unserialize("a:1:{i:0;i:1;}");
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().text();
  EXPECT_TRUE(text.ends_with(": invalid data")) << text;
  // The tag in front of the message comes from GetCalleRuntime and has to contain the function's
  // name.
  EXPECT_NE(text.find("Unserialize"), std::string::npos) << text;
  EXPECT_FALSE(Unserialize("i:5;").has_value());
  // PHP writes an empty map as an empty array.
  auto empty = Unserialize("a:0:{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Offsets count from 0 and mark where the decoder noticed the fault. In s:1:"ab"; the text starts
// at 5, one byte is taken, and the closing quote is expected at 6, where "b" stands.
TEST(PhpSerialize, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "php unserialize: unexpected end of data at offset 0"},
      {"string_past_end", "s:100:\"ab\";",
       "php unserialize: string length runs past the end of data at offset 7"},
      {"string_huge_length", "s:18446744073709551615:\"",
       "php unserialize: string length runs past the end of data at offset 24"},
      {"string_length_overflow", "s:99999999999999999999999:\"",
       "php unserialize: length out of range at offset 2"},
      {"string_short_length", "s:1:\"ab\";", "php unserialize: expected '\"' at offset 6"},
      {"string_negative", "s:-1:\"\";", "php unserialize: invalid length at offset 2"},
      {"string_unterminated", "s:2:\"ab", "php unserialize: expected '\"' at offset 7"},
      {"array_past_end", "a:1000:{i:0;i:0;}",
       "php unserialize: array length runs past the end of data at offset 8"},
      {"array_short", "a:2:{i:0;i:0;}",
       "php unserialize: array length runs past the end of data at offset 5"},
      {"array_one_short", "a:2:{i:0;i:0;N;N;N;}",
       "php unserialize: array key must be an integer or a string at offset 13"},
      {"array_long", "a:1:{i:0;i:0;i:1;i:1;}", "php unserialize: expected '}' at offset 13"},
      {"array_bad_key", "a:1:{d:0.5;i:0;}",
       "php unserialize: array key must be an integer or a string at offset 5"},
      {"array_no_brace", "a:0:", "php unserialize: expected '{' at offset 4"},
      {"int_overflow", "i:9223372036854775808;",
       "php unserialize: integer out of range at offset 2"},
      {"int_empty", "i:;", "php unserialize: invalid integer at offset 2"},
      {"int_double_sign", "i:+-1;", "php unserialize: invalid integer at offset 2"},
      {"int_no_semicolon", "i:12", "php unserialize: expected ';' at offset 4"},
      {"bool_two", "b:2;", "php unserialize: invalid boolean at offset 2"},
      {"float_word", "d:inf;", "php unserialize: invalid float at offset 2"},
      {"float_garbage", "d:1.2.3;", "php unserialize: invalid float at offset 2"},
      {"float_unterminated", "d:1.5", "php unserialize: unexpected end of data at offset 2"},
      {"null_no_semicolon", "N", "php unserialize: expected ';' at offset 1"},
      {"object", "O:8:\"stdClass\":0:{}",
       "php unserialize: unsupported value type 'O' at offset 0"},
      {"reference", "a:2:{i:0;i:1;i:1;R:2;}",
       "php unserialize: unsupported value type 'R' at offset 17"},
      {"binary", std::string("\x01", 1), "php unserialize: unexpected byte 0x01 at offset 0"},
      {"nul_byte", std::string("\0", 1), "php unserialize: unexpected byte 0x00 at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = PhpDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// Builds arrays of one element inside each other around a null: Nested(2) is
// "a:1:{i:0;a:1:{i:0;N;}}".
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "a:1:{i:0;";
  s += "N;";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(PhpSerialize, NestingIsBounded) {
  // Exactly 64 arrays are accepted and the 65th is refused.
  EXPECT_TRUE(PhpDecode(Nested(kPhpMaxDepth)).has_value());
  auto deep = PhpDecode(Nested(kPhpMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().text().find("nesting deeper than 64"), std::string::npos);
  // Far deeper than any stack would take, refused at the bound.
  EXPECT_FALSE(PhpDecode(Nested(100000)).has_value());
}

TEST(PhpSerialize, TrailingBytesAreIgnoredLikePhp) {
  EXPECT_EQ(*PhpDecode("i:5;garbage"), PhpValue(5));
  // Decoding ends with the closing brace, so a line break after the value does no harm.
  EXPECT_EQ(*PhpDecode("a:0:{}\n"), PhpValue(List{}));
}

TEST(DecodeRuleList, EntriesInEntryNumberOrderWithTrimmedTexts) {
  struct Case {
    const char* name;
    std::string serialized;
    std::vector<std::pair<std::int64_t, std::string>> want;  // number, field "v"
  };
  // In the first case the keys sort as texts to "10", "2", "9", while the wanted order is 2, 9,
  // 10. Field "v" gives an empty text both for an entry that is no array and for an inner list,
  // whose only field is "0".
  const Case cases[] = {
      {"map keys as numbers, not as texts",
       R"(a:3:{i:10;a:1:{s:1:"v";s:3:"ten";}i:2;a:1:{s:1:"v";s:5:" two ";}s:1:"9";a:1:{s:1:"v";b:1;}})",
       {{2, "two"}, {9, "true"}, {10, "ten"}}},
      {"a list: its positions",
       R"(a:2:{i:0;a:1:{s:1:"v";i:7;}i:1;a:1:{s:1:"v";d:1.5;}})",
       {{0, "7"}, {1, "1.5"}}},
      {"an entry that is no array has no fields", R"(a:1:{i:3;s:1:"x";})", {{3, ""}}},
      {"an inner list keyed by position", R"(a:1:{i:1;a:1:{i:0;s:1:"x";}})", {{1, ""}}},
      {"empty", "a:0:{}", {}},
  };
  for (const auto& c : cases) {
    auto list = DecodeRuleList(Base64Encode(c.serialized));
    ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error().text();
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& e : *list) got.emplace_back(e.number, e.Field("v"));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The inner list from the cases above does hold its value, under its position as the name.
  EXPECT_EQ((*DecodeRuleList(Base64Encode(R"(a:1:{i:1;a:1:{i:0;s:1:"x";}})")))[0].Field("0"), "x");
}

TEST(DecodeRuleList, RefusesWhatIsNoSerializedArray) {
  // The first text fails as base64 and is decoded as an empty one, which PhpDecode refuses. The
  // other two are valid base64 around a value of the wrong type and an array that breaks off.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64 counts as empty", "%%%"},
      {"a text", Base64Encode("s:1:\"x\";")},
      {"cut short", Base64Encode("a:1:{i:0;")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(DecodeRuleList(text).has_value()) << name;
  // An integer decodes without error, so the refusal comes from the type check and carries that
  // message.
  EXPECT_EQ(DecodeRuleList(Base64Encode("i:5;")).error().text(), "php unserialize: not an array");
}

}  // namespace
}  // namespace futils
