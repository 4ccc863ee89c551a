// The check that stands between a stored certificate and nginx: a key pair
// that belongs together, an RSA key that really signs for the certificate,
// and, when a chain is given, a path from the certificate to it.
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/ssltools.h"

namespace classcerts {

namespace {

// Owns the parsed certificates and the key. After X509KeyPair succeeds, `certs` has at least one
// entry and the first is the leaf, which the later checks read through front().
struct KeyPair {
  std::vector<X509Ptr> certs;  // every certificate of the certificate text
  EvpPkeyPtr key;
};

// Joins the types with spaces inside brackets: "PRIVATE KEY" and "CERTIFICATE" give "[PRIVATE KEY
// CERTIFICATE]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// The 12 characters compared include the leading space, so "RSA PRIVATE KEY" passes while
// "MYPRIVATE KEY" does not.
bool IsKeyBlockType(const std::string& type) {
  return type == "PRIVATE KEY" ||
         (type.size() > 12 && type.compare(type.size() - 12, 12, " PRIVATE KEY") == 0);
}

// The certificates of the text and the key of the key text, which must be
// the private half of the first certificate's public key.
futils::Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  std::vector<PemBlock> blocks = PemBlocks(cert_pem);
  for (const PemBlock& b : blocks) {
    // Blocks of other types are passed over and remembered for the error text, but a CERTIFICATE
    // block that does not parse fails the whole input.
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    auto cert = ParseDerCertificate(b.bytes);
    if (!cert) return futils::Fail("x509: " + cert.error().text());
    pair.certs.push_back(std::move(*cert));
  }
  if (pair.certs.empty()) {
    if (blocks.empty())
      return futils::Fail("tls: failed to find any PEM data in certificate input");
    return futils::Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        TypeList(skipped));
  }

  skipped.clear();
  std::vector<PemBlock> key_blocks = PemBlocks(key_pem);
  // Points into `key_blocks`, which therefore has to stay alive and unchanged until the key is
  // parsed.
  const PemBlock* key_block = nullptr;
  for (const PemBlock& b : key_blocks) {
    // The first key block wins. Blocks before it, such as EC PARAMETERS, are skipped.
    if (IsKeyBlockType(b.type)) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (key_blocks.empty()) return futils::Fail("tls: failed to find any PEM data in key input");
    // A certificate pasted in place of the key is a mix-up of its own, so it is reported before
    // the general list of skipped types.
    for (const std::string& t : skipped) {
      if (t == "CERTIFICATE") {
        return futils::Fail(
            "tls: found a certificate rather than a key in the PEM for the private key");
      }
    }
    return futils::Fail(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        TypeList(skipped));
  }
  // The block's label is not used to choose the parser. The three encodings are tried in turn, so
  // a key stored under another key label can still load.
  if (auto k = ParsePKCS1Key(key_block->bytes)) {
    pair.key = std::move(*k);
  } else if (auto k8 = ParsePKCS8Key(key_block->bytes)) {
    pair.key = std::move(*k8);
  } else if (auto ec = ParseECKey(key_block->bytes)) {
    pair.key = std::move(*ec);
  } else {
    return futils::Fail("tls: failed to parse private key");
  }

  // The public key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* pub = X509_get0_pubkey(pair.certs.front().get());
  if (pub == nullptr) return futils::Fail("tls: unknown public key algorithm");
  // Types are compared before the keys, so an EC key given with an RSA certificate is reported as
  // a wrong type and not as a wrong key.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(pair.key.get())) {
    return futils::Fail("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, pair.key.get()) != 1) {
    // OpenSSL keeps its errors in a queue per thread; entries left here could turn up in the text
    // of a later, unrelated failure.
    ERR_clear_error();
    return futils::Fail("tls: private key does not match public key");
  }
  return pair;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Signs a digest that is already computed, with PKCS #1 v1.5 padding. Since SHA-256 is set as the
// signature digest, `len` must be 32. The first EVP_PKEY_sign call has no buffer and only asks for
// the largest signature size; the second writes the signature.
futils::Result<std::string> SignDigest(EVP_PKEY* key, const unsigned char* digest, size_t len) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t siglen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &siglen, digest, len) != 1) {
    return futils::Fail(SslErrorText("cannot sign"));
  }
  std::string sig(siglen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &siglen, digest,
                    len) != 1) {
    return futils::Fail(SslErrorText("cannot sign"));
  }
  // The second call sets `siglen` to the bytes really written, which may be fewer than the size
  // first reported.
  sig.resize(siglen);
  return sig;
}

// Padding and digest settings must equal those in SignDigest, or a good signature would be
// refused. Only a return of 1 passes, because OpenSSL reports a bad signature as 0 and other
// errors as negative values.
futils::Result<> VerifyDigest(EVP_PKEY* key, const unsigned char* digest, size_t len,
                              const std::string& sig) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      digest, len) != 1) {
    return futils::Fail("crypto/rsa: " + SslErrorText("verification error"));
  }
  return {};
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack but not the certificates in it, which still belong to the KeyPair. Freeing the
// elements too would release them twice.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Verifies the leaf for server use against the chain's certificates as
// trust anchors (an intermediate given as chain anchors too).
futils::Result<> VerifyChain(const KeyPair& pair, std::string_view chain_pem,
                             const std::string& caller) {
  std::vector<X509Ptr> roots;
  for (const PemBlock& b : PemBlocks(chain_pem)) {
    if (b.type != "CERTIFICATE") continue;
    // A chain certificate that does not parse is dropped without an error; the check fails below
    // only when none is left.
    if (auto cert = ParseDerCertificate(b.bytes)) roots.push_back(std::move(*cert));
  }
  if (roots.empty()) return futils::Fail(caller + " failed to parse root certificate");

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), CertStackFree> untrusted(sk_X509_new_null());
  // Declared after the store and the stack so that it is destroyed before them, as the context
  // keeps plain pointers to both.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) {
    return futils::Fail(caller + " failed to verify certificate chain: out of memory");
  }
  // The store takes its own reference to each certificate, while the stack below only borrows.
  // Certificates from the certificate text can help build the path but are not trusted as its end.
  for (const X509Ptr& r : roots) X509_STORE_add_cert(store.get(), r.get());
  for (const X509Ptr& c : pair.certs) sk_X509_push(untrusted.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), pair.certs.front().get(), untrusted.get()) != 1) {
    return futils::Fail(caller + " failed to verify certificate chain: " +
                        SslErrorText("cannot start the verification"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets the path end at a trusted certificate that is not self-signed. Without this flag, a leaf
  // given with only its intermediate as chain would fail because the root is absent.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Uses the program's own clock, which tests can move, instead of OpenSSL's default of the system
  // time.
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(futils::Now()));
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason is kept in the context, so it is read from there and the error queue is just
    // emptied.
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return futils::Fail(
        caller + " failed to verify certificate chain: " + X509_verify_cert_error_string(err));
  }
  return {};
}

}  // namespace

// Runs from cheap to costly and stops at the first failure: the pair must match, the key must be
// RSA, a trial signature must verify with the certificate's public key, and then the chain is
// verified if one was given.
futils::Result<> CheckCertKeyAndChain(std::string_view cert_pem, std::string_view key_pem,
                                      std::string_view chain_pem) {
  const std::string caller = futils::GetCalleRuntime();
  auto pair = X509KeyPair(cert_pem, key_pem);
  if (!pair) {
    rplog::Error("tls.X509KeyPair {}", pair.error().text());
    return pair.error();
  }
  EVP_PKEY* key = pair->key.get();
  if (!IsRSAKey(key)) {
    rplog::Error("keyPair.PrivateKey {} FAILED LINE 379", EVP_PKEY_get0_type_name(key));
    return futils::Fail("private key type is not RSA");
  }

  // The message signed is arbitrary, since the signature is checked once and dropped; a fixed one
  // keeps the test repeatable.
  static const std::string kZeros(256, '\0');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kZeros.data()), kZeros.size(), digest);
  auto sig = SignDigest(key, digest, sizeof(digest));
  if (!sig) {
    return futils::Fail(
        fmt::format("{} error.64 signing the hashed message: {}", caller, sig.error().text()));
  }
  EVP_PKEY* pub = X509_get0_pubkey(pair->certs.front().get());
  if (!IsRSAKey(pub)) return futils::Fail(caller + " error.67 Public key type is not RSA");
  if (auto ok = VerifyDigest(pub, digest, sizeof(digest), *sig); !ok) {
    return futils::Fail(
        fmt::format("{} Private key and certificate mismatch: {}", caller, ok.error().text()));
  }

  // Up to 50 bytes counts as no chain. From 51 bytes on, the text must contain a usable
  // certificate.
  if (chain_pem.size() > 50) {
    if (auto ok = VerifyChain(*pair, chain_pem, caller); !ok) return ok.error();
  }
  return {};
}

}  // namespace classcerts
