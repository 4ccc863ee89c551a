/*
 * Checks decoding against a table of accepted and refused texts, then that encoding followed by
 * decoding gives back strings of 0 to 39 bytes.
 */
#include "core/futils/base64.h"

#include <gtest/gtest.h>

namespace futils {
namespace {

TEST(Base64Test, DecodesAndRefuses) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", ""},
      {"padded2", "YWI=", "ab"},
      {"padded1", "YQ==", "a"},
      {"unpadded", "YWI", "ab"},
      {"full", "YWJj", "abc"},
      {"wrapped", "YW\nJj\r\n", "abc"},
      {"bad_byte", "YW*j", std::nullopt},
      {"url_alphabet", "YW-j", std::nullopt},
      {"data_after_padding", "YQ==YQ==", std::nullopt},
      {"lone_symbol", "YWJjZ", std::nullopt},
      {"early_padding", "Y===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.want) << c.name;
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << i;
    // The cast keeps the low byte, so the data holds a zero and values above 127, such as 4 * 37 =
    // 148, negative where char is signed.
    bytes.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
}

}  // namespace
}  // namespace futils
