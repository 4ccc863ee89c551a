// OpenSSL glue for the certificate code: owning pointers, the text of the
// library's last error, and strict DER readers for certificates and private
// keys (each reader accepts exactly one encoding, so a PKCS #8 key never
// passes as PKCS #1). Stateless; safe from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace classcerts {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The reason of the oldest queued OpenSSL error ("wrong tag"), or
// `fallback` when the queue is empty; the queue is emptied.
std::string SslErrorText(std::string_view fallback);

// One DER certificate, nothing after it.
[[nodiscard]] futils::Result<X509Ptr> ParseDerCertificate(std::string_view der);

// A PKCS #1 RSAPrivateKey.
[[nodiscard]] futils::Result<EvpPkeyPtr> ParsePKCS1Key(std::string_view der);
// An unencrypted PKCS #8 PrivateKeyInfo of any key type.
[[nodiscard]] futils::Result<EvpPkeyPtr> ParsePKCS8Key(std::string_view der);
// A SEC 1 ECPrivateKey.
[[nodiscard]] futils::Result<EvpPkeyPtr> ParseECKey(std::string_view der);

bool IsRSAKey(const EVP_PKEY* key);

// The PKCS #8 DER of a private key.
[[nodiscard]] futils::Result<std::string> MarshalPKCS8(EVP_PKEY* key);
// The DER of a certificate.
[[nodiscard]] futils::Result<std::string> MarshalCertificate(X509* cert);

// "CN=a.test,O=Org,C=US": most specific attribute first, UTF-8 kept.
std::string NameText(const X509_NAME* name);
// The value of the name's last common-name attribute; empty when none.
std::string NameCommonName(const X509_NAME* name);

}  // namespace classcerts
