/*
 * Checks the text helpers mostly through tables and literal pairs of input and result, so each
 * edge case can be read off directly. The number table runs every text through both integer
 * readers to pin down where they differ, and the UTF-8 table does the same for the sequence length
 * and the repair built on it. The tests share no state and can run in any order.
 */
#include "core/futils/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <climits>

namespace futils {
namespace {

// One text with the result expected from each reader; `name` is printed on failure, since several
// texts are blank or hard to see.
struct IntCase {
  const char* name;
  const char* text;
  std::int64_t lenient;  // StrToInt
  std::int64_t strict;   // StrToInt64
};

// "-3.9" is cut to -3 by one reader and floored to -4 by the other. "-.5" leaves a lone "-" after
// the cut, hence 0, while the floor of -0.5 is -1. "1e3" has no point, so neither reader treats it
// as floating point. One above the maximum gives 0, not the maximum.
TEST(Numbers, LenientAndFloorReadings) {
  const IntCase cases[] = {
      {"blanks", " 42 ", 42, 42},
      {"fraction", "3.9", 3, 3},
      {"negative_fraction", "-3.9", -3, -4},
      {"comma", "12,5", 12, 0},
      {"comma_thousands", "1,234", 1, 0},
      {"true", "true", 1, 0},
      {"false", "false", 0, 0},
      {"exponent", "1e3", 0, 0},
      {"empty", "", 0, 0},
      {"blanks_only", " \t\n", 0, 0},
      {"plus_sign", "+7", 7, 7},
      {"double_sign", "+-7", 0, 0},
      {"leading_point", ".5", 0, 0},
      {"minus_point", "-.5", 0, -1},
      {"words", "abc", 0, 0},
      {"trailing_text", "12abc", 0, 0},
      {"max", "9223372036854775807", INT64_MAX, INT64_MAX},
      {"overflow", "9223372036854775808", 0, 0},
      {"tab_newline", "\t-15\r\n", -15, -15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToInt(c.text), c.lenient) << c.name;
    EXPECT_EQ(StrToInt64(c.text), c.strict) << c.name;
  }
}

TEST(Numbers, RoundHalfUpCutTowardZero) {
  EXPECT_DOUBLE_EQ(Round(2.345, 2), 2.35);
  EXPECT_DOUBLE_EQ(Round(1.5, 0), 2);
  EXPECT_DOUBLE_EQ(Round(-1.7, 0), -1);
  EXPECT_DOUBLE_EQ(Round(1.234, 1), 1.2);
}

TEST(Texts, SpacesAndSlashes) {
  EXPECT_EQ(TrimAllSpaces("  a \t\n b\r\nc  "), "a b c");
  EXPECT_EQ(TrimAllSpaces(" \t "), "");
  EXPECT_EQ(StripLeadingSlash("\\a\\b"), "a\\b");
  // Removing the leading slash ends the work, so the inner backslash stays; without a leading
  // slash, as in the next case, it is turned.
  EXPECT_EQ(StripLeadingSlash("/a\\b"), "a\\b");
  EXPECT_EQ(StripLeadingSlash("a\\b"), "a/b");
  EXPECT_EQ(StripLeadingSlash(""), "");
}

TEST(Texts, WildcardBecomesLazyPattern) {
  EXPECT_EQ(StringToPRCE("*.php*"), ".*?\\.php.*?");
  EXPECT_EQ(StringToPRCE("a\\(b){c}[d]+^?"), "a\\\\\\(b\\)\\{c\\}\\[d\\]\\+\\^\\?");
  // "$" and "|" pass through unescaped and keep their meaning in the expression.
  EXPECT_EQ(StringToPRCE("a$|b"), "a$|b");
  // The pattern really matches what the wildcard meant.
  RE2 re(StringToPRCE("*.php*"), RE2::Quiet);
  // An expression that failed to compile must stop the test here, before it is used for matching.
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(RegexFind(re, "/x/index.php?a=1"));
  // Without the escape, "." would match the "x" before "php" and this would be found.
  EXPECT_FALSE(RegexFind(re, "/x/indexphp"));
}

TEST(Texts, SpecialCharacters) {
  for (const char* s :
       {"[",      "]", "(", ")",      "+", "\"", "~", "&",      "'", "|", "\\", "/", ":", "!",
        "\u00a7", ",", "*", "\u00a3", "}", "{",  "#", "\u00b2", "-", "=", ">",  "<", "?"}) {
    EXPECT_TRUE(DetectSpecialCharacters(std::string("abc") + s + "def")) << s;
  }
  // The accented letters show that not every non-ASCII character counts as special.
  for (const char* s : {"", "abc.def", "a b_c", "\u00e9t\u00e9", "$%^;@"}) {
    EXPECT_FALSE(DetectSpecialCharacters(s)) << s;
  }
}

TEST(Regex, GroupsNeedThreeCaptures) {
  RE2 three("(\\w+)=(\\d+);(\\w*)");
  EXPECT_TRUE(RegexFind(three, "xx key=12;val yy"));
  // The match need not start at the beginning: "xx " is skipped.
  EXPECT_EQ(RegexGroup3(three, "xx key=12;val yy"),
            (std::array<std::string, 3>{"key", "12", "val"}));
  EXPECT_EQ(RegexGroup3(three, "nothing"), (std::array<std::string, 3>{}));
  RE2 two("(\\w+)=(\\d+)");
  EXPECT_TRUE(RegexFind(two, "key=12"));
  // The same expression was just found in this text, yet the groups are empty because their number
  // is checked before matching.
  EXPECT_EQ(RegexGroup3(two, "key=12"), (std::array<std::string, 3>{}));
}

TEST(Hash, Md5Hex) {
  EXPECT_EQ(Md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5String("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  // The explicit length keeps the NUL and the "b" in the view. The digest differs from that of
  // "a", so hashing does not stop at the NUL.
  EXPECT_EQ(Md5String(std::string_view("a\0b", 3)).size(), 32u);
  EXPECT_NE(Md5String(std::string_view("a\0b", 3)), Md5String("a"));
}

TEST(Unescape, QueryRules) {
  EXPECT_EQ(QueryUnescape("a%20b+c"), "a b c");
  // Hex digits count in either case: 4a and 4A are both 74, the letter J.
  EXPECT_EQ(QueryUnescape("%41%4a%4A"), "AJJ");
  EXPECT_EQ(QueryUnescape("%"), std::nullopt);
  EXPECT_EQ(QueryUnescape("%4"), std::nullopt);
  EXPECT_EQ(QueryUnescape("%zz"), std::nullopt);
}

}  // namespace
}  // namespace futils

namespace futils {
namespace {

TEST(SplitLines, SplitsAtLineFeedsWithoutATrailingEmptyLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(SplitLines("a"), V{"a"});
  EXPECT_EQ(SplitLines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (V{"a", "", "b"}));
  // A newline ends a line, even an empty one, so this gives one line where the empty text gives
  // none.
  EXPECT_EQ(SplitLines("\n"), V{""});
}

TEST(Join, PutsTheSeparatorBetweenItemsOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Join(V{}), "");
  EXPECT_EQ(Join(V{"a"}), "a");
  EXPECT_EQ(Join(V{"a", "b"}), "a\nb");
  // Empty items still count: three items always have two separators.
  EXPECT_EQ(Join(V{"", "a", ""}), "\na\n");
  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(V{"a", "b"}, ""), "ab");
}

TEST(Utf8, EachByteThatBeginsNoSequenceBecomesOneReplacement) {
  // U+FFFD in UTF-8.
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    // This looks at the start only, so the "ff" case has 1 here although a bad byte follows.
    std::size_t first;  // Utf8Length at 0
    std::string repaired;
  } cases[] = {
      {"ascii", "a", 1, "a"},
      {"two_bytes", "\xC3\xA9", 2, "\xC3\xA9"},
      {"three_bytes", "\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
      {"four_bytes_highest", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      {"stray_continuation", "\x80z", 0, kBad + "z"},
      {"overlong_two", "\xC0\xAF", 0, kBad + kBad},
      {"overlong_three", "\xE0\x80\xAF", 0, kBad + kBad + kBad},
      {"surrogate", "\xED\xA0\x80", 0, kBad + kBad + kBad},
      {"above_10FFFF", "\xF4\x90\x80\x80", 0, kBad + kBad + kBad + kBad},
      {"cut_short", "\xE2\x82", 0, kBad + kBad},
      {"lead_then_ascii", "\xC3z", 0, kBad + "z"},
      {"ff", "a\xFFz", 1, "a" + kBad + "z"},
  };
  // In "overlong_three", E0 is refused because 80 is below A0; then 80 and AF are strays of their
  // own, which makes three replacements.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8Length(c.in, 0), c.first);
    EXPECT_EQ(RepairUtf8(c.in), c.repaired);
  }
}

}  // namespace
}  // namespace futils
