/*
 * Checks both encryption functions against the openssl and base64 command line programs, so the
 * format is confirmed by tools other than the code under test. Hex, FromBase64 and OpensslDecrypt
 * undo a result step by step, and the cases compare the recovered text and the lengths. The
 * EncryptForPHP cases store their key in the settings first, because that function takes no key
 * argument.
 */
#include "core/aencryption/aencryption.h"

#include <gtest/gtest.h>

#include <string>

#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace aencryption {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a negative char, a byte from 0x80 up would give a negative index
  // after the shift.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string FromBase64(const std::string& text) {
  return testsupport::Capture("printf %s " + futils::ShellQuote(text) + " | base64 -d");
}

// Deciphers with the openssl program: its CFB mode is CFB-128.
std::string OpensslDecrypt(const testsupport::TempRoot& root, std::string_view key,
                           std::string_view iv, std::string_view cipher) {
  const std::string file = root("/cipher.bin");
  // The ciphertext travels through a file because a shell argument cannot hold a NUL byte.
  testsupport::WriteFile(file, cipher);
  // The program names its ciphers by key bits: 24 bytes give "aes-192-cfb".
  const std::string mode = "aes-" + std::to_string(key.size() * 8) + "-cfb";
  return testsupport::Capture("openssl enc -d -" + mode + " -K " + Hex(key) + " -iv " + Hex(iv) +
                              " -in " + futils::ShellQuote(file));
}

TEST(EncryptStringTest, OpensslDecryptsVectorAndCipherForEachKeySize) {
  testsupport::TempRoot root;
  // A newline, a control byte and 0xff show that the text is treated as plain bytes.
  const std::string plain = "system-id 7f3a\n\x01 any bytes \xff";
  for (const std::string& key :
       {std::string(16, 'k'), std::string(24, 'l'), std::string(32, 'm')}) {
    SCOPED_TRACE(key.size());
    const std::string out = EncryptString(plain, key);
    const std::string raw = FromBase64(out);
    // The vector plus exactly the text's length: CFB adds no padding.
    ASSERT_EQ(raw.size(), 16 + plain.size());
    EXPECT_EQ(OpensslDecrypt(root, key, raw.substr(0, 16), raw.substr(16)), plain);
  }
}

TEST(EncryptStringTest, FreshVectorEachCall) {
  const std::string key(16, 'k');
  EXPECT_NE(EncryptString("same", key), EncryptString("same", key));
}

TEST(EncryptStringTest, EmptyTextGivesVectorAlone) {
  const std::string out = EncryptString("", std::string(32, 'k'));
  // 16 vector bytes make six groups of three, the last one padded, hence 6 * 4 = 24 characters.
  EXPECT_EQ(out.size(), 24u);
  EXPECT_EQ(FromBase64(out).size(), 16u);
}

TEST(EncryptStringTest, BadKeyLengthIsEmptyAndLogged) {
  // The function has no error return, so the reason can only be seen in the log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(EncryptString("text", "12345"), "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("aencryption.EncryptString() Error creating new AES cipher: "
                     "invalid AES key size 5"),
            std::string::npos)
      << log;
}

class EncryptForPHPTest : public ::testing::Test {
 protected:
  testsupport::TempRoot root_;
  // 16 bytes "0123456789abcdef".
  const std::string key_ = "0123456789abcdef";
  void SetUp() override {
    // The base64 form of key_; the two must be changed together.
    sockets::SET_INFO_STR("OutsideCheckCipherKey", "MDEyMzQ1Njc4OWFiY2RlZg==");
  }
};

TEST_F(EncryptForPHPTest, DeterministicAndOpensslDecryptsWithFixedVector) {
  const std::string plain = "www.example.com|nginx";
  auto a = EncryptForPHP(plain);
  auto b = EncryptForPHP(plain);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  const std::string raw = FromBase64(*a);
  // No vector in front, unlike EncryptString.
  ASSERT_EQ(raw.size(), plain.size());
  // The vector is repeated as a literal, so a change of the constant in the code fails here.
  EXPECT_EQ(OpensslDecrypt(root_, key_, "q8w3e7r2t6y1u5i9", raw), plain);
}

TEST_F(EncryptForPHPTest, EmptyTextGivesEmptyResult) {
  auto out = EncryptForPHP("");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "");
}

TEST_F(EncryptForPHPTest, BadKeySettingIsAnError) {
  // The first two rows stop at different steps: "!!!!" fails in the decoder, while the eight
  // characters of the second are valid base64 for 6 bytes and fail the key length check.
  const struct {
    const char* name;
    const char* setting;
    const char* error;
  } cases[] = {
      {"NotBase64", "!!!!", "illegal base64 data"},
      {"WrongLength", "MDEyMzQ1", "invalid AES key size 6"},
      {"Missing", "", "invalid AES key size 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets::SET_INFO_STR("OutsideCheckCipherKey", c.setting);
    auto out = EncryptForPHP("x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
  }
}

}  // namespace
}  // namespace aencryption
