/*
 * Exercises parsing and lookup together, first on one text that mixes the accepted line forms,
 * then on broken texts whose exact error messages are compared.
 */
#include "core/futils/ini.h"

#include <gtest/gtest.h>

namespace futils {
namespace {

TEST(IniTest, ReadsSectionsKeysAndFirstDuplicate) {
  auto ini = ParseIni(
      "; comment\n"
      "top = 1\n"
      "[PROXY]\r\n"
      "  Name = proxy.lan  \n"
      "# another comment\n"
      "Port: 8080\n"
      "Name = second\n"
      "Quoted = \"a b\"\n"
      "Empty =\n"
      "[OTHER]\n"
      "Port = 1\n");
  // Ends the test on a failed parse, before the result is dereferenced below.
  ASSERT_TRUE(ini) << ini.error().text();
  EXPECT_EQ(ini->Get("", "top"), "1");
  EXPECT_EQ(ini->Get("PROXY", "Name"), "proxy.lan");
  EXPECT_EQ(ini->Get("PROXY", "Port"), "8080");
  EXPECT_EQ(ini->Get("PROXY", "Quoted"), "a b");
  // An empty value and a missing section look the same to the caller, as the MISSING lookup shows.
  EXPECT_EQ(ini->Get("PROXY", "Empty"), "");
  EXPECT_EQ(ini->Get("OTHER", "Port"), "1");
  EXPECT_EQ(ini->Get("MISSING", "Port"), "");
  EXPECT_TRUE(ParseIni(""));
}

TEST(IniTest, RejectsBrokenLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"[PROXY\nA=1\n", "unclosed section: [PROXY"},
      {"[PROXY]\njust words\n", "key-value delimiter not found: just words"},
      {"=value\n", "key-value delimiter not found: =value"},
  };
  for (const auto& [text, want] : cases) {
    auto ini = ParseIni(text);
    // The error is read only after this has confirmed that there is one.
    ASSERT_FALSE(ini) << text;
    EXPECT_EQ(ini.error().text(), want);
  }
}

}  // namespace
}  // namespace futils
