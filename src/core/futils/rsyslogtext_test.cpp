/*
 * Runs the rsyslog value checks over tables of good and bad values, printing the case name on
 * failure. Length cases sit on both sides of a limit, so a shift by one byte shows up. Path cases
 * compare the exact error text, which also fixes which fault is reported when a value has several.
 */
#include "core/futils/rsyslogtext.h"

#include <gtest/gtest.h>

#include <string>

namespace futils {
namespace {

TEST(RsyslogText, HostNames) {
  struct Case {
    const char* name;
    std::string value;
    bool host;
  };
  // The total length cases add up as 63+1+63+1+63+1+61 = 253 and, with a last label of 62, 254.
  // Each label stays within 63 bytes, so only the total can be the reason for the refusal.
  const Case cases[] = {
      {"plain", "log.example.org", true},
      {"single label", "collector", true},
      {"trailing dot", "log.example.org.", true},
      {"digits and hyphen", "a-1.b2", true},
      {"label of 63", std::string(63, 'a') + ".org", true},
      {"label of 64", std::string(64, 'a') + ".org", false},
      {"253 bytes",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {"254 bytes",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
      {"empty", "", false},
      {"lone dot", ".", false},
      {"empty label", "a..b", false},
      {"leading hyphen", "-a.org", false},
      {"trailing hyphen", "a-.org", false},
      {"quote", "a\".org", false},
      {"newline", "a\nb", false},
      {"semicolon", "a;b", false},
      {"brace", "a{b", false},
      {"backslash", "a\\b", false},
      {"blank", "a b", false},
      {"percent", "a%b", false},
      {"underscore", "a_b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHostName(c.value), c.host) << c.name;
  }
}

TEST(RsyslogText, AddressLiterals) {
  EXPECT_TRUE(IsAddressLiteral("10.0.0.1"));
  EXPECT_TRUE(IsAddressLiteral("::1"));
  EXPECT_TRUE(IsAddressLiteral("2001:db8::5"));
  EXPECT_FALSE(IsAddressLiteral("10.0.0.256"));
  EXPECT_FALSE(IsAddressLiteral("[::1]"));
  // A valid address at the start is not enough; the whole text has to parse.
  EXPECT_FALSE(IsAddressLiteral("::1\" x"));
  EXPECT_FALSE(IsAddressLiteral(""));
}

TEST(RsyslogText, StringsAndPaths) {
  struct Case {
    const char* name;
    // A std::string can carry the NUL case: its explicit length of 12 keeps the zero byte and the
    // "b" after it.
    std::string value;
    const char* error;  // "" when accepted as a path
  };
  // Bytes are checked from left to right, so the newline case reports the control byte and not the
  // blank that follows later. The long case is 1001 bytes with its slash, one over the limit.
  const Case cases[] = {
      {"path", "/var/log/waf.log", ""},
      {"relative", "var/log/waf.log", "path is not absolute"},
      {"empty", "", "value is empty"},
      {"quote", "/var/log/a\".log", "value holds a quote or a backslash"},
      {"apostrophe", "/var/log/a'.log", "value holds a quote or a backslash"},
      {"backslash", "/var/log/a\\.log", "value holds a quote or a backslash"},
      {"newline", "/var/log/a\n$ModLoad omprog", "value holds a control byte"},
      {"tab", "/var/log/a\t.log", "value holds a control byte"},
      {"NUL", std::string("/var/log/a\0b", 12), "value holds a control byte"},
      {"blank", "/var/log/a b.log", "value holds a blank"},
      {"long", "/" + std::string(1000, 'a'), "value is longer than 1000 bytes"},
  };
  for (const Case& c : cases) {
    auto r = CheckRsyslogPath(c.value);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // Blanks are allowed unless the caller refuses them, as CheckRsyslogPath does.
  EXPECT_TRUE(CheckRsyslogString("a b"));
  EXPECT_FALSE(CheckRsyslogString("a b", false));
}

TEST(RsyslogText, Names) {
  EXPECT_TRUE(IsRsyslogName("RSYSLOG_FileFormat"));
  EXPECT_TRUE(IsRsyslogName("modsec-audit.q"));
  // "." and ".." consist of allowed bytes and need a rule of their own; the others each hold a
  // forbidden byte, apart from the empty name.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a\"b", "a;b", "a{b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(IsRsyslogName(bad)) << bad;
  }
  // One byte over the limit of 255.
  EXPECT_FALSE(IsRsyslogName(std::string(256, 'a')));
}

}  // namespace
}  // namespace futils
