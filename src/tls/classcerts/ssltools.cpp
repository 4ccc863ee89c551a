/*
 * Turns DER certificates and private keys into OpenSSL objects and back, and X.509 names into
 * text. The PKCS #1 and SEC 1 readers share one helper that checks the ASN.1 shape before
 * OpenSSL's decoder runs; the PKCS #8 reader has its own path. All three parsing routes refuse
 * input that is not consumed to its last byte. A key reader that fails empties OpenSSL's error
 * queue, so its leftovers cannot surface in a later SslErrorText.
 */
#include "tls/classcerts/ssltools.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace classcerts {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The tag of the second element of the outer SEQUENCE (after the version
// INTEGER): INTEGER for PKCS #1, OCTET STRING for SEC 1, SEQUENCE for
// PKCS #8. OpenSSL's decoders take all three forms, the checks here do not.
int SecondElementTag(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0;
  int cls = 0;
  long left = static_cast<long>(der.size());
  // ASN1_get_object moves p past the header and sets len to the content length; bit 0x80 in the
  // result marks a malformed header or a length beyond `left`.
  int r = ASN1_get_object(&p, &len, &tag, &cls, left);
  if ((r & 0x80) || tag != V_ASN1_SEQUENCE || !(r & V_ASN1_CONSTRUCTED)) return -1;
  left = len;
  const unsigned char* start = p;
  r = ASN1_get_object(&p, &len, &tag, &cls, left);
  if ((r & 0x80) || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL) return -1;
  // Skips the version's content. For 02 01 00 the header moved p by 2 and this adds 1, so `left`
  // drops by 3 and p stands on the second element.
  p += len;
  left -= static_cast<long>(p - start);
  if (left <= 0) return -1;
  r = ASN1_get_object(&p, &len, &tag, &cls, left);
  if ((r & 0x80) || cls != V_ASN1_UNIVERSAL) return -1;
  return tag;
}

futils::Result<EvpPkeyPtr> DecodeTypeSpecific(std::string_view der, const char* keytype,
                                              std::string_view what) {
  // After the version, an RSA key continues with its modulus (INTEGER), an EC key with its private
  // value (OCTET STRING).
  int want = std::string_view(keytype) == "RSA" ? V_ASN1_INTEGER : V_ASN1_OCTET_STRING;
  if (SecondElementTag(der) != want) {
    // A header that failed to parse may have queued an error.
    ERR_clear_error();
    return futils::Fail("not a " + std::string(what));
  }
  EVP_PKEY* key = nullptr;
  // The context keeps the address of `key` and fills it while decoding, so `key` must outlive the
  // context.
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", keytype,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return futils::Fail(SslErrorText("no decoder for " + std::string(what)));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // Advances `data` and lowers `len` to the bytes left over, so a non-zero `len` afterwards means
  // trailing data.
  int ok = OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || key == nullptr || len != 0) {
    // A key may have been decoded even though bytes remain; EVP_PKEY_free accepts null for the
    // other cases.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return futils::Fail("not a " + std::string(what));
  }
  return EvpPkeyPtr(key);
}

}  // namespace

std::string SslErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // Null when OpenSSL has no text for the code; the numeric form is then written into buf.
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

futils::Result<X509Ptr> ParseDerCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* start = p;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return futils::Fail(SslErrorText("malformed certificate"));
  // d2i_X509 stops at the end of the certificate: 700 bytes of DER plus a newline give 700 against
  // 701 and fail.
  if (static_cast<size_t>(p - start) != der.size()) return futils::Fail("trailing data");
  return cert;
}

futils::Result<EvpPkeyPtr> ParsePKCS1Key(std::string_view der) {
  return DecodeTypeSpecific(der, "RSA", "PKCS #1 RSA private key");
}

futils::Result<EvpPkeyPtr> ParseECKey(std::string_view der) {
  return DecodeTypeSpecific(der, "EC", "SEC 1 EC private key");
}

futils::Result<EvpPkeyPtr> ParsePKCS8Key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* start = p;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) {
    ERR_clear_error();
    return futils::Fail("not a PKCS #8 private key");
  }
  bool whole = static_cast<size_t>(p - start) == der.size();
  // Leftover bytes leave the key null, so they share the error path of a failed conversion.
  EvpPkeyPtr key(whole ? EVP_PKCS82PKEY(info) : nullptr);
  // The converted key does not depend on `info`, which is freed on success and failure alike.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) {
    ERR_clear_error();
    return futils::Fail("not a PKCS #8 private key");
  }
  return key;
}

bool IsRSAKey(const EVP_PKEY* key) {
  // RSA-PSS keys have a base id of their own and give false.
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

futils::Result<std::string> MarshalPKCS8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return futils::Fail(SslErrorText("cannot encode the key as PKCS #8"));
  // A null pointer makes i2d allocate the buffer, which must then be freed here.
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return futils::Fail(SslErrorText("cannot encode the key as PKCS #8"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // The buffer holds the unencrypted key, so it is wiped before it is released.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

futils::Result<std::string> MarshalCertificate(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return futils::Fail(SslErrorText("cannot encode the certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  // Without ESC_MSB cleared, bytes above 127 would be printed as hex escapes, "é" as \C3\A9.
  unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return "";
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO goes away.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string NameCommonName(const X509_NAME* name) {
  if (name == nullptr) return "";
  int last = -1;
  // Each search starts after position i. With common names at entries 1 and 3, i runs -1, 1, 3, -1
  // and `last` ends at 3.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the entry uses into a newly allocated buffer; a negative
  // length means failure, with nothing to free.
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace classcerts
