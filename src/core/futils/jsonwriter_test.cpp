/*
 * Pins the exact bytes the writer produces, for escaping, number forms and layout. Raw and
 * HtmlSafeJson are also compared with the writer's own output for the same value, so the two ways
 * of producing a text cannot drift apart unnoticed. IndentJson gets a table of its own, with tabs
 * as the indent.
 */
#include "core/futils/jsonwriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace futils {
namespace {

TEST(JsonWriter, TextsAreEscapedForBrowsers) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The invalid row splits its literal after \xff because the letter b is a hex digit and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {"markup", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"controls", std::string("a\tb\n\x01", 5), R"("a\tb\n\u0001")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"utf8 kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"invalid utf8",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"line separator", "x\xe2\x80\xa8y", R"("x\u2028y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

TEST(JsonWriter, FloatsTakeTheShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  // 1e20 and 1e21 sit on either side of the switch to the exponent form, and 1e-7 shows the
  // exponent losing its leading zero.
  const Case cases[] = {{0.3, "0.3"},
                        {1.0, "1"},
                        {-1, "-1"},
                        {0.01, "0.01"},
                        {1e-7, "1e-7"},
                        {1e21, "1e+21"},
                        {1e20, "100000000000000000000"},
                        {123.456, "123.456"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

TEST(JsonWriter, NestedValuesCompactAndIndented) {
  // The keys are out of alphabetical order on purpose: a sorted object would put "a" first.
  nlohmann::ordered_json j = {{"b", 1}, {"a", {1, 2}}, {"e", nlohmann::ordered_json::object()}};
  EXPECT_EQ(JsonText(j), R"({"b":1,"a":[1,2],"e":{}})");
  EXPECT_EQ(JsonText(j, 2), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
}

// Already-encoded text must come out as if its value had been written,
// nested at any depth, compact or indented: replies are byte-compared.
TEST(JsonWriter, RawTextReadsAsTheValueItEncodes) {
  using nlohmann::ordered_json;
  // Chosen to upset a scanner: a string holding brackets, a comma, a colon and an escaped quote,
  // empty containers, a number in exponent form, and bare values with no container around them.
  const ordered_json docs[] = {
      ordered_json::parse(R"({"b":1,"a":[1,2.5,{}],"e":{},"s":"x,{:}\"]<&"})"),
      ordered_json::parse(R"([[],[null,true],{"k":{"k":[-1e-7]}}])"),
      ordered_json("plain"),
      ordered_json(nullptr),
  };
  for (const ordered_json& doc : docs) {
    for (int indent : {0, 2}) {
      // Both writers get the same calls except for the one value under test, so a difference can
      // come only from Raw.
      JsonWriter by_value(indent), by_raw(indent);
      for (JsonWriter* w : {&by_value, &by_raw}) {
        w->BeginObject();
        w->Key("before");
        w->Int(1);
        w->Key("nested");
        w->BeginArray();
        if (w == &by_value) {
          w->Value(doc);
        } else {
          // Encoded compactly even when the writer indents, since Raw does the layout itself. It
          // sits two containers deep here, so with indent 2 its lines must start at least four
          // blanks in.
          w->Raw(JsonText(doc));
        }
        w->EndArray();
        w->EndObject();
      }
      EXPECT_EQ(by_raw.str(), by_value.str()) << doc.dump() << " indent " << indent;
    }
  }
}

}  // namespace
}  // namespace futils

namespace futils {
namespace {

// The "k" row has structural characters and an escaped quote inside a string, which must not cause
// a line break.
TEST(IndentJson, OneMemberPerLineWithStringsLeftAlone) {
  const struct {
    std::string_view compact;
    std::string_view indented;
  } cases[] = {
      {R"({"a":[1,2],"b":{}})", "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"b\": {}\n}"},
      {R"([])", "[]"},
      {R"({"k":"x,{:}\"]"})", "{\n\t\"k\": \"x,{:}\\\"]\"\n}"},
      {R"({"n":null,"t":true})", "{\n\t\"n\": null,\n\t\"t\": true\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndentJson(c.compact, "\t"), c.indented) << c.compact;
}

TEST(HtmlSafeJson, EscapesWhatTheWriterEscapesAndNothingElse) {
  EXPECT_EQ(HtmlSafeJson(R"({"a":"<b> & c"})"), R"({"a":"\u003cb\u003e \u0026 c"})");
  // An escaped quote and a character outside ASCII must come through unchanged.
  EXPECT_EQ(HtmlSafeJson("[1,\"\\\"\u00e9\"]"), "[1,\"\\\"\u00e9\"]");
  JsonWriter w;
  w.String("<&>");
  EXPECT_EQ(HtmlSafeJson(R"("<&>")"), w.str());
}

}  // namespace
}  // namespace futils
