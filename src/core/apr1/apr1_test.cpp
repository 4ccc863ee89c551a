/*
 * Checks the hashes against the openssl command line, against one fixed vector, and checks the
 * salts for length, change and alphabet. The comparison reads the random salt back out of each
 * generated hash and lets openssl hash the same password with it, so it needs an openssl binary
 * that the shell can find.
 */
#include "core/apr1/apr1.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "core/futils/gentext.h"
#include "support/support.h"

namespace apr1 {
namespace {

std::string OpensslApr1(const std::string& salt, const std::string& password) {
  // "--" ends the options, so a password that starts with "-" is still taken as a password.
  std::string out = testsupport::Capture("openssl passwd -apr1 -salt " + futils::ShellQuote(salt) +
                                         " -- " + futils::ShellQuote(password));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Apr1Test, HashEqualsOpensslForEveryPasswordShape) {
  const struct {
    const char* name;
    std::string password;
  } cases[] = {
      {"Empty", ""},
      {"OneByte", "a"},
      {"Short", "pw"},
      {"SixteenBytes", "0123456789abcdef"},
      {"SeventeenBytes", "0123456789abcdefg"},
      {"Long", std::string(70, 'x') + "Y"},
      {"SpacesAndSigns", "p a$s'w\"o:rd"},
      {"Utf8", "m\xc3\xbcnchen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = GenApr1Password(c.password);
    // 6 for "$apr1$", 8 for the salt, 1 for "$" and 22 for the hash.
    ASSERT_EQ(hash.size(), 37u) << hash;
    ASSERT_TRUE(RE2::FullMatch(hash, R"(\$apr1\$([a-zA-Z0-9]{8})\$[./0-9A-Za-z]{22})")) << hash;
    EXPECT_EQ(hash, OpensslApr1(hash.substr(6, 8), c.password));
  }
}

TEST(Apr1Test, KnownVector) { EXPECT_EQ(encode("password", "saltsalt"), "yAAkm4libquA.ZWLHbSBq/"); }

TEST(Apr1Test, SaltsDifferAndUseWholeAlphabet) {
  std::string seen;
  std::string last;
  // A given character is missing from all 1600 draws with probability (61/62)^1600, about 5e-12.
  for (int i = 0; i < 200; ++i) {
    const std::string salt = generateSalt(8);
    ASSERT_EQ(salt.size(), 8u);
    ASSERT_NE(salt, last);
    last = salt;
    seen += salt;
  }
  // 1600 draws from 62 characters: each one shows up.
  for (char ch :
       std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
    EXPECT_NE(seen.find(ch), std::string::npos) << ch;
  }
  EXPECT_EQ(
      seen.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
      std::string::npos);
}

}  // namespace
}  // namespace apr1
