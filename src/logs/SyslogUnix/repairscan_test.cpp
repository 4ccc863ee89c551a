/*
 * Holds the hand-written scans to an independent answer: the group scans to RE2 run over the same
 * bytes, Find and RFind to the searches of std::string_view. Both group results become a string of
 * offset and text, so the right text at the wrong place still fails. ExpectSame makes the four
 * comparisons on one text, and the fixed cases and the random ones both go through it. The
 * generators have fixed seeds, so a failing text comes back on the next run.
 */
#include "logs/SyslogUnix/repairscan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace SyslogUnix::internal {
namespace {

// Latin-1 makes "." take one byte of any value but the line feed. Under RE2's default, UTF-8, it
// would not cross the lone 0xFF among the random pieces, and the scans, which work on bytes, would
// differ.
re2::RE2::Options Bytes() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// The regular expressions the scans stand for.
const re2::RE2 kRequestRe(R"re("request":"(.+?)","status)re", Bytes());
// The one greedy group here: with two closing texts on a line it runs to the later one, so
// "Mozilla" and "b" in the case with two user agents end up in one group.
const re2::RE2 kUserAgentRe(R"re("user_agent":"(.+)","body_bytes_sent)re", Bytes());
const re2::RE2 kMethodTargetRe(R"re("request":"(GET|POST) (.+?) HTTP/1\.1")re", Bytes());
const re2::RE2 kUriPathRe(R"re("uri_path":"(.+?)",)re", Bytes());

// "-" for no match, else the group's offset and text (two groups joined by
// "|" for the request line).
std::string ByRe2(const re2::RE2& re, std::string_view text) {
  re2::StringPiece a, b;
  const bool two = re.NumberOfCapturingGroups() == 2;
  const bool ok =
      two ? re2::RE2::PartialMatch(text, re, &a, &b) : re2::RE2::PartialMatch(text, re, &a);
  if (!ok) return "-";
  // The captures point into `text` itself, so the pointer difference is the offset.
  std::string out = std::to_string(a.data() - text.data()) + ":" + std::string(a);
  if (two) out += "|" + std::to_string(b.data() - text.data()) + ":" + std::string(b);
  return out;
}

std::string Show(std::string_view text, std::optional<std::string_view> g) {
  if (!g) return "-";
  return std::to_string(g->data() - text.data()) + ":" + std::string(*g);
}

void ExpectSame(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  EXPECT_EQ(Show(text, LazyGroup(text, R"("request":")", R"(","status)")), ByRe2(kRequestRe, text));
  EXPECT_EQ(Show(text, GreedyGroup(text, R"("user_agent":")", R"(","body_bytes_sent)")),
            ByRe2(kUserAgentRe, text));
  EXPECT_EQ(Show(text, LazyGroup(text, R"("uri_path":")", R"(",)")), ByRe2(kUriPathRe, text));
  const auto line = MethodTarget(text);
  EXPECT_EQ(line ? Show(text, line->method) + "|" + Show(text, line->target) : "-",
            ByRe2(kMethodTargetRe, text));
}

TEST(RepairScan, SameGroupsAsTheRegularExpressions) {
  // The empty groups test the one-byte minimum. In {"request":"","status":"200"} the group would
  // start at offset 12, where the closing text also starts; the search for it begins at 13, so
  // there is no match.
  const char* cases[] = {
      R"({"request":"GET /a HTTP/1.1","status":"200"})",
      R"({"request":"","status":"200"})",
      R"({"request":"x","status","request":"y","status"})",
      R"({"request":"GET /a "b" HTTP/1.1","status":"200"})",
      R"({"request":"POST  HTTP/1.1" HTTP/1.1","status":"200"})",
      R"({"request":"PUT /a HTTP/1.1","request":"GET /b HTTP/1.1"})",
      R"({"request":"GET  HTTP/1.1")",
      "{\"request\":\"GET /a\nb HTTP/1.1\",\"status\",\"request\":\"GET /c HTTP/1.1\",\"status\"}",
      "{\"request\":\"a\n\",\"status\"\n\"request\":\"b\",\"status\"}",
      R"({"user_agent":"Mozilla "x"","body_bytes_sent":"1","user_agent":"b","body_bytes_sent":"2"})",
      R"({"user_agent":"","body_bytes_sent":"1"})",
      R"({"user_agent":"","body_bytes_sent","body_bytes_sent"})",
      "{\"user_agent\":\"a\",\"body_bytes_sent\n\",\"body_bytes_sent\"}",
      "{\"user_agent\":\"a\n\"user_agent\":\"b\",\"body_bytes_sent\",\"body_bytes_sent\"}",
      R"({"uri_path":"/a","uri_path":"/b",})",
      R"({"uri_path":"",",)",
      R"({"uri_path":"/\xFF\xC3\xA9",)",
      "{\"uri_path\":\"\n\",\"uri_path\":\"/z\",",
      R"("request":"request":"GET x HTTP/1.1","status)",
      R"("uri_path":")",
      "",
  };
  for (const char* c : cases) ExpectSame(c);
}

// Random texts built from the patterns' own pieces, line feeds and quotes.
TEST(RepairScan, SameGroupsOnRandomTexts) {
  // Whole opening and closing texts, since single random letters would hardly ever form one.
  const std::vector<std::string> pieces = {
      R"("request":")",
      R"(","status)",
      "GET ",
      "POST ",
      " HTTP/1.1\"",
      R"("user_agent":")",
      R"(","body_bytes_sent)",
      R"("uri_path":")",
      "\",",
      "\"",
      "\n",
      "a",
      "/x y",
      "\xFF",
      ",",
  };
  std::mt19937 rng(1842);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ExpectSame(text);
    // EXPECT_EQ does not end the test, so without this one fault could report thousands of texts.
    if (HasFailure()) break;
  }
}

// The vector scans against the standard ones: every start position, needles
// longer than one block, matches straddling the 16-byte blocks and the text's
// end, and "pos" past the end.
TEST(RepairScan, FindAndRFindAgreeWithTheStandardSearch) {
  std::mt19937 rng(7);
  const std::string alphabet = "\"\\,ab";  // few letters: many near misses
  auto random_text = [&](std::size_t n) {
    std::string t;
    for (std::size_t k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng() % 90);
    std::string needle = random_text(1 + rng() % 20);
    if (!text.empty() && rng() % 2 == 0) {  // one taken from the text
      const std::size_t at = rng() % text.size();
      // substr cuts at the text's end, and `at` lies inside the text, so the needle may be shorter
      // than drawn but never empty.
      needle = text.substr(at, 1 + rng() % 20);
    }
    const std::string_view t(text), n(needle);
    for (std::size_t pos = 0; pos <= text.size() + 1; ++pos) {
      ASSERT_EQ(Find(t, n, pos), t.find(n, pos)) << text << " / " << needle << " @" << pos;
      ASSERT_EQ(RFind(t, n, pos), t.rfind(n, pos)) << text << " / " << needle << " @" << pos;
    }
    // kNone as the position means from the very end, as rfind does by default.
    ASSERT_EQ(RFind(t, n, kNone), t.rfind(n)) << text << " / " << needle;
  }
  // The needles above hold at least one byte, so the empty one is checked here: it is found at
  // `from` up to and including the text's size, and not beyond.
  EXPECT_EQ(Find("abc", ""), 0u);
  EXPECT_EQ(Find("abc", "", 3), 3u);
  EXPECT_EQ(Find("abc", "", 4), kNone);
}

}  // namespace
}  // namespace SyslogUnix::internal
