/*
 * Encrypts text with AES in CFB mode through OpenSSL and returns it as base64. Both public
 * functions check the key length with CheckKey, encrypt with Cfb and encode with Base64. They
 * differ in key and vector: EncryptString takes the caller's key and sends a random vector along,
 * while EncryptForPHP decodes its key from a setting and uses a fixed vector that is not sent. The
 * first logs a failure and returns an empty string, the second returns the error.
 */
#include "core/aencryption/aencryption.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace aencryption {

namespace {

// Fixed by the remote check service's side of the exchange.
constexpr std::string_view kPhpIv = "q8w3e7r2t6y1u5i9";
// The AES block size, which is also the vector length for CFB. Cfb hands OpenSSL a bare pointer
// without a length, so each vector, kPhpIv included, must have 16 bytes.
constexpr std::size_t kBlock = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. 16 bytes need 4 * 6 + 1 = 25; the call returns 24 and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard base64 with padding; line breaks are tolerated.
futils::Result<std::string> Unbase64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  // An upper bound that the resize below trims: 24 characters reserve 21 bytes, though with two
  // padding signs they decode to 16.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = 0;
  int tail = 0;
  EVP_DecodeInit(ctx.get());
  // EVP_DecodeUpdate answers 0 as well as 1 on success, so only a negative result is an error.
  // EVP_DecodeFinal then catches an incomplete last group.
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return futils::Fail("illegal base64 data");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

const EVP_CIPHER* CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// Runs before Cfb so that a wrong length yields an error naming the size, not the general
// encryption failure.
futils::Result<> CheckKey(std::string_view key) {
  if (CipherFor(key.size()) == nullptr) {
    return futils::Fail("invalid AES key size " + std::to_string(key.size()));
  }
  return {};
}

// CFB with 128-bit segments: no padding, as many output bytes as input.
futils::Result<std::string> Cfb(std::string_view key, std::string_view iv, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size(), '\0');
  int n = 0;
  int tail = 0;
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), CipherFor(key.size()), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1) {
    return futils::Fail("AES-CFB encryption failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::string EncryptString(std::string_view plain, std::string_view key) {
  if (auto ok = CheckKey(key); !ok) {
    rplog::Error("aencryption.EncryptString() Error creating new AES cipher: {}",
                 ok.error().text());
    return {};
  }
  std::string iv(kBlock, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    rplog::Error("aencryption.EncryptString() Error creating IV: {}",
                 ERR_error_string(ERR_get_error(), nullptr));
    return {};
  }
  auto sealed = Cfb(key, iv, plain);
  if (!sealed) {
    rplog::Error("aencryption.EncryptString() Error creating new AES cipher: {}",
                 sealed.error().text());
    return {};
  }
  // The vector goes first so that the receiver can split the decoded bytes at 16. Even an empty
  // text gives 24 characters, so an empty result always means failure.
  return Base64(iv + *sealed);
}

futils::Result<std::string> EncryptForPHP(std::string_view plain) {
  auto key = Unbase64(sockets::GET_INFO_STR("OutsideCheckCipherKey"));
  if (!key) return key.error();
  if (auto ok = CheckKey(*key); !ok) return ok.error();
  auto sealed = Cfb(*key, kPhpIv, plain);
  if (!sealed) return sealed.error();
  // The length equals that of the text, so here an empty string is a valid result for an empty
  // text.
  return Base64(*sealed);
}

}  // namespace aencryption
