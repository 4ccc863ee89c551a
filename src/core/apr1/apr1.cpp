/*
 * Hashes a password with a salt through 1000 chained MD5 rounds and writes the result in a
 * 64-character alphabet. GenApr1Password draws the salt and hands it to encode, where makeDigestA
 * builds the starting digest, makeDigestC runs the rounds on it and To64 turns the 16 bytes into
 * 22 characters. Nothing is kept between calls.
 */
#include "core/apr1/apr1.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>

namespace apr1 {

namespace {

constexpr std::string_view kMagic = "$apr1$";
constexpr std::string_view kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kHashAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using Digest = std::array<unsigned char, 16>;

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One MD5 context reused for the 1000 rounds.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  // Has to run after each Finish before the next Add, because a finalized context takes no more
  // data until it is initialised again.
  void Reset() { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
  void Add(std::string_view s) { EVP_DigestUpdate(ctx_.get(), s.data(), s.size()); }
  void Add(const Digest& d, std::size_t n = 16) { EVP_DigestUpdate(ctx_.get(), d.data(), n); }
  Digest Finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

// The initial digest: password, magic, salt, the alternate digest repeated
// to the password's length, and one byte per bit of that length.
Digest makeDigestA(std::string_view password, std::string_view salt) {
  Md5 alt;
  alt.Add(password);
  alt.Add(salt);
  alt.Add(password);
  const Digest b = alt.Finish();

  Md5 a;
  a.Add(password);
  a.Add(kMagic);
  a.Add(salt);
  std::size_t left = password.size();
  // The test is "> 16", so a 16-byte password skips the loop and takes all of b below; 71 bytes
  // take four full copies and then 7 bytes.
  for (; left > 16; left -= 16) a.Add(b);
  a.Add(b, left);
  static constexpr char kZero = '\0';
  // Bits are taken lowest first: length 5 (binary 101) adds a zero byte, the first password byte,
  // then a zero byte. An empty password adds nothing.
  for (std::size_t i = password.size(); i != 0; i >>= 1) {
    if ((i & 1) != 0) {
      a.Add(std::string_view(&kZero, 1));
    } else {
      a.Add(password.substr(0, 1));
    }
  }
  return a.Finish();
}

// The 1000 rounds that make the hash slow to compute.
Digest makeDigestC(std::string_view password, std::string_view salt, Digest d) {
  Md5 c;
  for (int i = 0; i < 1000; ++i) {
    c.Reset();
    if ((i & 1) != 0) {
      c.Add(password);
    } else {
      c.Add(d);
    }
    // Round 0 hashes d and password; round 1 hashes password, salt, password, d.
    if (i % 3 != 0) c.Add(salt);
    if (i % 7 != 0) c.Add(password);
    if ((i & 1) != 0) {
      c.Add(d);
    } else {
      c.Add(password);
    }
    d = c.Finish();
  }
  return d;
}

// Writes the lowest six bits first, so v = 1 with n = 2 gives "/.".
void To64(std::string& out, std::uint32_t v, int n) {
  for (; n > 0; --n, v >>= 6) out.push_back(kHashAlphabet[v & 0x3f]);
}

}  // namespace

std::string generateSalt(std::size_t length) {
  std::string salt;
  salt.reserve(length);
  // 62 does not divide 256: bytes from 248 up are dropped so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSaltAlphabet.size();
  while (salt.size() < length) {
    std::array<unsigned char, 32> buf{};
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) continue;
    for (unsigned char byte : buf) {
      if (byte >= kLimit || salt.size() == length) continue;
      salt.push_back(kSaltAlphabet[byte % kSaltAlphabet.size()]);
    }
  }
  return salt;
}

std::string encode(std::string_view password, std::string_view salt) {
  const Digest f = makeDigestC(password, salt, makeDigestA(password, salt));
  std::string out;
  out.reserve(22);
  auto triple = [&f](int a, int b, int c) {
    return (std::uint32_t{f[a]} << 16) | (std::uint32_t{f[b]} << 8) | f[c];
  };
  To64(out, triple(0, 6, 12), 4);
  To64(out, triple(1, 7, 13), 4);
  To64(out, triple(2, 8, 14), 4);
  To64(out, triple(3, 9, 15), 4);
  To64(out, triple(4, 10, 5), 4);
  // Five triples give 20 characters; the one byte left over, f[11], needs two more, which makes
  // 22.
  To64(out, f[11], 2);
  return out;
}

std::string GenApr1Password(std::string_view password) {
  const std::string salt = generateSalt(8);
  return std::string(kMagic) + salt + "$" + encode(password, salt);
}

}  // namespace apr1
