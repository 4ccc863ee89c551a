#include "tls/classcerts/openssl_providers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace classcerts {
namespace {

// Legacy PKCS #12 bundles are encrypted with RC2-40, which only the legacy
// provider offers; the default provider must stay usable beside it.
TEST(OpenSSLProviders, LegacyAndDefaultAlgorithmsAreBothThere) {
  ASSERT_TRUE(LoadOpenSSLProviders());
  ASSERT_TRUE(LoadOpenSSLProviders()) << "a second call answers the same";
  for (const char* name : {"RC2-40-CBC", "AES-256-CBC"}) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    EVP_CIPHER_free(cipher);
  }
}

}  // namespace
}  // namespace classcerts
