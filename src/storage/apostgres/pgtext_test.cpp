/*
 * Runs PgText over a table of inputs and compares the exact bytes of each result.
 */
#include "storage/apostgres/pgtext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PgText, ValidUtf8WithoutNulCutAtCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The surrogate ED A0 80 is refused byte by byte, hence three U+FFFD. A limit of 2 keeps "h" and
  // é, three bytes.
  const Case cases[] = {
      {"plain", "abc", 0, "abc"},
      {"invalid byte replaced",
       "a\xff"
       "b",
       0,
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence", "a\xC3", 0, "a\xEF\xBF\xBD"},
      {"surrogate refused", "\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL removed", std::string("a\0b", 3), 0, "ab"},
      {"cut counts characters", "h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"cut after replacement", "\xff\xff\xff", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apostgres::PgText(c.in, c.max), c.out);
  }
}

}  // namespace
