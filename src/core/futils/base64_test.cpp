#include "core/futils/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = futils::Base64Decode(futils::Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(futils::Base64Encode("ab"), "YWI=");
}

TEST(Base64, ToleratesLineBreaksAndRefusesGarbage) {
  auto wrapped = futils::Base64Decode(" YW\nJj\r\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "abc");
  for (const char* bad : {"YW=j", "Y*Jj", "=YWJ", "YWJj=", "a:1:{}"}) {
    EXPECT_FALSE(futils::Base64Decode(bad)) << bad;
  }
}

}  // namespace
