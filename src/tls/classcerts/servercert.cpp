// Issue of a server certificate from a stored authority, its storage with
// a PKCS #12 bundle, and the bundle itself.
#include "tls/classcerts/servercert.h"

#include <fmt/core.h>
#include <openssl/bn.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <set>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/ipclass/addresses.h"
#include "tls/classcerts/openssl_providers.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/store.h"
#include "tls/csqlite/sslcertificates.h"

namespace classcerts {

namespace {

struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

// A CIDR text stands for its address part: the name the administrator
// typed, without the prefix length.
std::string AddressOf(const std::string& name) { return name.substr(0, name.find('/')); }

Names AltNames(const SubCertificateServer& r) {
  Names names;
  std::set<std::string> taken;
  if (ipclass::IsValidIpOrCDIR(r.CommonName)) {
    names.ips.push_back(AddressOf(r.CommonName));
    taken.insert(r.CommonName);
  }
  for (const std::string* alt : {&r.SubjectAltName, &r.SubjectAltName1, &r.SubjectAltName2}) {
    if (alt->size() <= 2 || !taken.insert(*alt).second) continue;
    if (ipclass::IsValidIpOrCDIR(*alt)) {
      names.ips.push_back(AddressOf(*alt));
    } else {
      names.dns.push_back(*alt);
    }
  }
  return names;
}

using futils::Join;

// PrintableString when the value allows it, else UTF8String.
bool IsPrintable(const std::string& s) {
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view(" '()+,-./:=?*&").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool AddAttribute(X509_NAME* name, int nid, const std::string& value) {
  // The raw string type keeps an empty attribute, which the typed setters refuse.
  int type = IsPrintable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A serial drawn uniformly from 0 to 2^128 - 1.
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  if (bn == nullptr) return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  return serial != nullptr;
}

futils::Result<X509Ptr> BuildCertificate(const SubCertificateServer& r, const Names& names,
                                         EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
  X509Ptr cert(X509_new());
  if (!cert) return futils::Fail(SslErrorText("out of memory"));
  X509* x = cert.get();
  X509_NAME* subject = X509_get_subject_name(x);
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 && SetRandomSerial(x) &&
            ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(r.NotBefore)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(r.NotAfter)) != nullptr &&
            AddAttribute(subject, NID_countryName, r.CountryName) &&
            AddAttribute(subject, NID_stateOrProvinceName, r.StateOrProvinceName) &&
            AddAttribute(subject, NID_localityName, r.LocalityName) &&
            AddAttribute(subject, NID_organizationName, r.OrganizationName) &&
            AddAttribute(subject, NID_organizationalUnitName, r.OrganizationalUnit) &&
            AddAttribute(subject, NID_commonName, r.CommonName) &&
            X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1 &&
            X509_set_pubkey(x, key) == 1 &&
            AddExtension(x, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExtension(x, ca, NID_ext_key_usage, "serverAuth") &&
            AddExtension(x, ca, NID_basic_constraints, "critical,CA:FALSE");
  if (ok && (!names.dns.empty() || !names.ips.empty())) {
    std::vector<std::string> alt;
    for (const std::string& d : names.dns) alt.push_back("DNS:" + d);
    for (const std::string& ip : names.ips) alt.push_back("IP:" + ip);
    ok = AddExtension(x, ca, NID_subject_alt_name, Join(alt, ","));
  }
  if (ok && X509_get_ext_by_NID(ca, NID_subject_key_identifier, -1) >= 0) {
    ok = AddExtension(x, ca, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return futils::Fail(SslErrorText("cannot build the certificate"));
  if (X509_sign(x, ca_key, EVP_sha256()) <= 0) {
    return futils::Fail(SslErrorText("cannot sign the certificate"));
  }
  return cert;
}

// The authority's key: the first PEM block as PKCS #8, else PKCS #1, RSA only.
futils::Result<EvpPkeyPtr> AuthorityKey(const std::string& pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return futils::Fail("no PEM block in the private key");
  auto key = ParsePKCS8Key(block->bytes);
  if (!key) {
    auto pkcs1 = ParsePKCS1Key(block->bytes);
    if (!pkcs1) return futils::Fail(key.error().text() + "/" + pkcs1.error().text());
    key = std::move(pkcs1);
  }
  if (!IsRSAKey(key->get())) return futils::Fail("not an RSA private key");
  return key;
}

futils::Result<> insertSubCertificateIntoDB(SubCertificateServer request) {
  auto db = SqliteConns::CertifcatesConnectRW();
  if (!db) {
    return futils::Fail("insertSubCertificateIntoDB(): Connect to Database failed " +
                        db.error().text());
  }
  csqlite::PatchSSLTable(**db);
  request = Pkcs12(std::move(request));
  if (request.PfxError.size() > 5) return futils::Fail(request.PfxError);
  rplog::Info("Saving new certificate with PKCS12 len {}bytes", request.PfxData.size());
  if (request.PrivateKeyData.size() < 50) {
    return futils::Fail("insertSubCertificateIntoDB(): Private Key data corrupted");
  }
  auto done = (*db)->Exec(
      "INSERT INTO subcertificates (certid,UsePrivKeyCrt,Certype,levelenc,countryName,\n"
      "\tstateOrProvinceName,localityName,organizationName,organizationalUnitName,commonName,"
      "emailAddress,\n"
      "\t\tpks12,csr,srca,crt,subjectAltName,subjectAltName1,subjectAltName2,"
      "CertificateCenterCSR,DateTo) VALUES (?,?,?,4096,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      request.CertID, request.UsePrivKeyCrt, std::int64_t{1}, request.CountryName,
      request.StateOrProvinceName, request.LocalityName, request.OrganizationName,
      request.OrganizationalUnit, request.CommonName, request.EmailAddress,
      futils::Base64Encode(request.PfxData), std::string(),
      futils::Base64Encode(request.PrivateKeyData), futils::Base64Encode(request.CertificateData),
      request.SubjectAltName, request.SubjectAltName1, request.SubjectAltName2,
      futils::Md5String(request.PrivateKeyData + request.CertificateData), request.NotAfter);
  if (!done) {
    rplog::Error("insertSubCertificateIntoDB: {}", done.error().text());
    return futils::Fail("insertSubCertificateIntoDB(): " + done.error().text());
  }
  return {};
}

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

}  // namespace

futils::Result<> CreateServerCertificate(SubCertificateServer request) {
  rplog::Info("CreateServerCertificate() From {} Main certificate with name {}", request.CertID,
              request.CommonName);
  if (request.CertID == 0) return futils::Fail("CertID is zero");
  const std::int64_t id = request.CertID;

  auto authority = LoadCertificateFromDB(std::to_string(id), request.NodeID);
  if (!authority) {
    return futils::Fail(
        fmt::format("{} Unable to load main certificate configuration using ID {} {}",
                    futils::GetCalleRuntime(), id, authority.error().text()));
  }
  request.UsePrivKeyCrt = authority->UsePrivKeyCrt;

  auto ca = parseCertificate(authority->CertificateData);
  if (!ca) {
    return futils::Fail(
        fmt::format("CreateServerCertificate() Unable to load main certificate data using ID {} {}",
                    id, ca.error().text()));
  }
  auto ca_key = AuthorityKey(authority->PrivateKeyData);
  if (!ca_key) {
    return futils::Fail(
        fmt::format("CreateServerCertificate() Unable to load main Private Key data using ID {} {}",
                    id, ca_key.error().text()));
  }

  EvpPkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    return futils::Fail(
        fmt::format("CreateServerCertificate() Unable to Create a new Private Key using ID {} {}",
                    id, SslErrorText("key generation failed")));
  }

  Names names = AltNames(request);
  rplog::Info("Create Server certificate, SubjectAltNames=[{}]", Join(names.dns, ","));

  const auto now = futils::Now();
  request.NotBefore = std::chrono::system_clock::to_time_t(now);
  request.NotAfter = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24) *
                                                                    request.CertificateMaxDays);

  auto cert = BuildCertificate(request, names, key.get(), ca->get(), ca_key->get());
  if (!cert) {
    return futils::Fail(
        fmt::format("x509.CreateCertificate Error ID {} {}", id, cert.error().text()));
  }
  auto cert_der = MarshalCertificate(cert->get());
  if (!cert_der) {
    return futils::Fail(fmt::format("x509.CreateCertificate Writing to {} error {}",
                                    "certificateData", cert_der.error().text()));
  }
  auto key_der = MarshalPKCS8(key.get());
  if (!key_der) {
    return futils::Fail(fmt::format("x509.CreateCertificate Writing to {} error {}",
                                    "privateKeyData", key_der.error().text()));
  }
  request.CertificateData = std::string(futils::Trim(PemEncode("CERTIFICATE", *cert_der)));
  request.PrivateKeyData = std::string(futils::Trim(PemEncode("PRIVATE KEY", *key_der)));
  return insertSubCertificateIntoDB(std::move(request));
}

SubCertificateServer Pkcs12(SubCertificateServer request) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Debug("Certificate Data: [{}]", request.CertificateData);
  auto cert_block = FirstPemBlock(request.CertificateData);
  if (!cert_block || cert_block->type != "CERTIFICATE") {
    request.PfxError = "Pkcs12: Failed to decode PEM block";
    return request;
  }
  auto key_block = FirstPemBlock(request.PrivateKeyData);
  if (!key_block) {
    request.PfxError = "Pkcs12: failed to decode private key";
    return request;
  }
  auto cert = ParseDerCertificate(cert_block->bytes);
  if (!cert) {
    rplog::Error("Failed to parse certificate: {}", cert.error().text());
    request.PfxError = fmt::format("Failed to parse certificate: {} [{}]", cert.error().text(),
                                   request.CertificateData);
    return request;
  }
  auto key = ParsePKCS1Key(key_block->bytes);
  if (!key) {
    rplog::Warn("{} Error {}", tag, key.error().text());
    key = ParsePKCS8Key(key_block->bytes);
    if (!key) {
      rplog::Error("{} Error {}", tag, key.error().text());
      request.PfxError = fmt::format("{} Private key Error {}", tag, key.error().text());
      return request;
    }
  }
  if (!IsRSAKey(key->get())) {
    request.PfxError = tag + ": failed to parse private key";
    return request;
  }

  // pbeWithSHAAnd40BitRC2-CBC lives in OpenSSL's legacy provider.
  if (auto loaded = LoadOpenSSLProviders(); !loaded) {
    request.PfxError = "Failed to generate PKCS#12: " + loaded.error().text();
    rplog::Error("{}", request.PfxError);
    return request;
  }
  std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create(
      "", nullptr, key->get(), cert->get(), nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
      NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
  // The MAC is set apart: OpenSSL 3 would choose SHA-256, the console reads SHA-1.
  if (p12 && PKCS12_set_mac(p12.get(), "", -1, nullptr, 0, 1, EVP_sha1()) != 1) p12.reset();
  unsigned char* der = nullptr;
  int len = p12 ? i2d_PKCS12(p12.get(), &der) : -1;
  if (len <= 0) {
    std::string error =
        fmt::format("Failed to generate PKCS#12: {}", SslErrorText("cannot encode the bundle"));
    rplog::Error("{}", error);
    request.PfxError = error;
    return request;
  }
  request.PfxData.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  rplog::Info("pkcs12.Encode: {} Bytes", request.PfxData.size());
  rplog::Info("pkcs12.Encode: {} Bytes", request.PfxData.size());
  return request;
}

}  // namespace classcerts
