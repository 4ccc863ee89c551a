/*
 * Reads facts out of PEM certificates with OpenSSL and converts PKCS #1 keys. A text is cut into
 * PEM blocks, a block's bytes are parsed, and small helpers each pull one fact from the parsed
 * certificate. The two CertificateInfo readers share FillFacts and then add what is particular to
 * them; they report failure inside the record, while the Result functions return it. Decoded
 * extensions belong to the helper that asked for them and are freed there, whereas pointers from
 * get0 calls stay owned by the certificate.
 */
#include "tls/classcerts/certfacts.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/ssltools.h"

namespace classcerts {

namespace {

struct Usage {
  std::string_view oid;
  std::string_view name;
};

// The extended key usages the console knows; others are not listed.
constexpr Usage kUsages[] = {
    {"2.5.29.37.0", "Any"},
    {"1.3.6.1.5.5.7.3.1", "ServerAuth"},
    {"1.3.6.1.5.5.7.3.2", "ClientAuth"},
    {"1.3.6.1.5.5.7.3.3", "CodeSigning"},
    {"1.3.6.1.5.5.7.3.4", "EmailProtection"},
    {"1.3.6.1.5.5.7.3.5", "IPSECEndSystem"},
    {"1.3.6.1.5.5.7.3.6", "IPSECTunnel"},
    {"1.3.6.1.5.5.7.3.7", "IPSECUser"},
    {"1.3.6.1.5.5.7.3.8", "TimeStamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSPSigning"},
    {"1.3.6.1.4.1.311.10.3.3", "MicrosoftSGC"},
    {"2.16.840.1.113730.4.1", "NetscapeSGC"},
    {"1.3.6.1.4.1.311.2.1.22", "MSCodeSigning"},
    {"1.3.6.1.4.1.311.61.1.1", "MSKernelCodeSigning"},
};

// The last argument, 1, forces the dotted number form that kUsages is keyed by. OBJ_obj2txt
// returns the full length even when it had to cut the text, so an OID of 128 or more characters
// gives "" instead of a truncated one.
std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int len = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof(buf)) return "";
  return std::string(buf, static_cast<size_t>(len));
}

// Copies by length, not up to a zero byte, and the copy stays valid after the extension is freed.
std::string Asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Entries of other kinds, such as IP addresses, are skipped. OpenSSL returns null for a missing
// extension as well as an undecodable one, so both give an empty list.
std::vector<std::string> DnsAltNames(X509* cert) {
  std::vector<std::string> names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (alt == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt, i);
    if (gn->type == GEN_DNS) names.push_back(Asn1Text(gn->d.dNSName));
  }
  GENERAL_NAMES_free(alt);
  return names;
}

// The cA flag of valid basic constraints.
bool MarkedAuthority(X509* cert) {
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  // Null covers an absent, malformed or repeated extension; each counts as not being an authority.
  if (bc == nullptr) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

std::vector<std::string> ExtendedUsageNames(X509* cert) {
  std::vector<std::string> names;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return names;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    std::string oid = OidText(sk_ASN1_OBJECT_value(eku, i));
    for (const Usage& u : kUsages) {
      if (u.oid == oid) names.emplace_back(u.name);
    }
  }
  EXTENDED_KEY_USAGE_free(eku);
  return names;
}

// Same name text on both sides and a signature that its own key verifies.
// MD5 (and MD2) signatures never count: they prove nothing.
bool IsSelfSigned(X509* cert) {
  if (NameText(X509_get_subject_name(cert)) != NameText(X509_get_issuer_name(cert))) {
    return false;
  }
  int md = NID_undef;
  int pk = NID_undef;
  // Splits the signature algorithm into digest and key type, so the digest can be tested whatever
  // the key type is. An algorithm OpenSSL cannot split counts as not self-signed.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk) != 1) return false;
  if (md == NID_md5 || md == NID_md2) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  bool ok = key != nullptr && X509_verify(cert, key) == 1;
  // A failed verification leaves entries in this thread's OpenSSL error queue; without the
  // clearing, a later call's error text could pick them up.
  ERR_clear_error();
  return ok;
}

// Certificate times are UTC, hence timegm; mktime would shift the result by the local zone. An
// unreadable date gives 0.
std::int64_t NotAfterUnix(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Steps shared by both readers: first block, its type, the parse, the facts.
futils::Result<X509Ptr> FillFacts(std::string_view data, CertificateInfo& info) {
  // Only the first block counts: a text with the key ahead of the certificate is refused.
  auto block = FirstPemBlock(data);
  if (!block || block->type != "CERTIFICATE") {
    return futils::Fail("failed to decode PEM block containing certificate");
  }
  auto cert = ParseDerCertificate(block->bytes);
  if (!cert) return futils::Fail("failed to parse certificate: " + cert.error().text());
  X509* x = cert->get();
  std::vector<std::string> dns = DnsAltNames(x);
  std::string cn = NameCommonName(X509_get_subject_name(x));
  // The list is the alternative names, the common name if there is one, then the alternative names
  // again. Names a.test and b.test with common name a.test give five entries: a.test, b.test,
  // a.test, a.test, b.test.
  info.DNSNames = dns;
  if (!cn.empty()) info.DNSNames.push_back(cn);
  info.DNSNames.insert(info.DNSNames.end(), dns.begin(), dns.end());
  info.ExpireDate = NotAfterUnix(x);
  info.IsCA = MarkedAuthority(x);
  info.ExtendedUsages = ExtendedUsageNames(x);
  info.SelfSigned = IsSelfSigned(x);
  // Handing the parsed certificate back lets each reader add its own facts without a second parse.
  return cert;
}

}  // namespace

CertificateInfo ExtractInfosFromCertString(std::string_view data) {
  if (data.size() < 5) {
    return CertificateInfoError(fmt::format("CertData [{}] as no data", data));
  }
  CertificateInfo info;
  auto cert = FillFacts(data, info);
  // A new record is returned on failure, so no partly filled facts go out with the error.
  if (!cert) return CertificateInfoError(cert.error().text());
  info.Subject = NameText(X509_get_subject_name(cert->get()));
  info.CommonName = NameCommonName(X509_get_subject_name(cert->get()));
  return info;
}

CertificateInfo ExtractInfosFromCert(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return CertificateInfoError("failed to read certificate file: " +
                                futils::OsError("open", path, errno));
  }
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The stream keeps no system error code for a failed read, so EIO is reported in its place.
  if (in.bad()) {
    return CertificateInfoError("failed to read certificate file: " +
                                futils::OsError("read", path, EIO));
  }
  CertificateInfo info;
  auto cert = FillFacts(data, info);
  if (!cert) return CertificateInfoError(cert.error().text());
  // An unreadable access extension does not fail the reader: AIAURLs stays empty and the other
  // facts are kept.
  if (auto urls = extractAIA(cert->get())) info.AIAURLs = std::move(*urls);
  return info;
}

futils::Result<std::vector<std::string>> extractAIA(X509* cert) {
  std::vector<std::string> urls;
  int crit = -1;
  auto* aia =
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, &crit, nullptr));
  if (aia == nullptr) {
    // OpenSSL sets crit to -1 only when the extension is absent. Another value alongside a null
    // result means it is there but repeated or undecodable, which is an error.
    if (crit == -1) return urls;  // no such extension
    return futils::Fail("ASN.1 unmarshal failed: " + SslErrorText("malformed extension"));
  }
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    // The extension also carries OCSP addresses; those and issuer locations that are not URIs are
    // passed over.
    if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers && ad->location->type == GEN_URI) {
      urls.push_back(Asn1Text(ad->location->d.uniformResourceIdentifier));
    }
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return urls;
}

// Index counts certificates, not blocks: for key, leaf, authority the leaf is 0 and the authority
// 1. One unparsable certificate fails the whole call, and those already read are dropped.
futils::Result<std::vector<ParsedCertificate>> ExtractCertsAndClassify(std::string_view data) {
  std::vector<ParsedCertificate> out;
  for (const PemBlock& block : PemBlocks(data)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseDerCertificate(block.bytes);
    if (!cert) {
      return futils::Fail(
          fmt::format("failed to parse cert at index {}: {}", out.size(), cert.error().text()));
    }
    ParsedCertificate pc;
    pc.Index = static_cast<int>(out.size());
    pc.Subject = NameCommonName(X509_get_subject_name(cert->get()));
    pc.Issuer = NameCommonName(X509_get_issuer_name(cert->get()));
    pc.IsCA = MarkedAuthority(cert->get());
    pc.Type = pc.IsCA ? "chain" : "certificate";
    // Encoding from the decoded bytes leaves out any text that stood around the block in the
    // input.
    pc.CertPEM = PemEncode("CERTIFICATE", block.bytes);
    out.push_back(std::move(pc));
  }
  return out;
}

bool IsCertificateAuthority(const std::string& path, std::string_view data) {
  std::string from_file;
  if (data.size() < 51) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    from_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // data now points into from_file, which is declared outside this branch because the view is
    // still read below.
    data = from_file;
  }
  auto block = FirstPemBlock(data);
  if (!block || block->type != "CERTIFICATE") return false;
  auto cert = ParseDerCertificate(block->bytes);
  return cert && MarkedAuthority(cert->get());
}

// The answer comes from parsing the block's bytes; its BEGIN label is not looked at.
bool IsPKCS1PrivateKey(std::string_view data) {
  auto block = FirstPemBlock(data);
  return block && ParsePKCS1Key(block->bytes).has_value();
}

// Parses the key and writes it in the PKCS #8 wrapping, which names the key algorithm beside the
// key. Later blocks of the input are ignored, and a first block that is not a PKCS #1 key returns
// the parser's error.
futils::Result<std::string> ConvertPKCS1ToPKCS8(std::string_view data) {
  auto block = FirstPemBlock(data);
  if (!block) return futils::Fail(futils::GetCalleRuntime() + " failed to decode PEM block");
  auto key = ParsePKCS1Key(block->bytes);
  if (!key) return key.error();
  auto der = MarshalPKCS8(key->get());
  if (!der) return der.error();
  return PemEncode("PRIVATE KEY", *der);
}

}  // namespace classcerts
