#include "tls/classcerts/selfsigned.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/ipclass/addresses.h"
#include "storage/ipclass/interfaces.h"
#include "tls/classcerts/import.h"
#include "tls/classcerts/ssltools.h"
#include "tls/classcerts/store.h"

namespace classcerts {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

// What a memory BIO holds, white space trimmed at both ends.
std::string TrimmedBio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(futils::Trim(std::string_view(data, n > 0 ? std::size_t(n) : 0)));
}

futils::Result<EvpPkeyPtr> GenerateKey(std::int64_t bits) {
  if (bits < 512 || bits > 16384) return futils::Fail(fmt::format("invalid key size {}", bits));
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return futils::Fail(SslErrorText("RSA key generation failed"));
  return key;
}

// Uniform in [1, 2^128): a serial number must be positive.
futils::Result<std::unique_ptr<BIGNUM, BnFree>> DrawSerial() {
  std::unique_ptr<BIGNUM, BnFree> range(BN_new());
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!range || !serial || !BN_set_bit(range.get(), 128) || !BN_sub_word(range.get(), 1) ||
      !BN_rand_range(serial.get(), range.get()) || !BN_add_word(serial.get(), 1)) {
    return futils::Fail(SslErrorText("random source failed"));
  }
  return serial;
}

bool IsIPv4Text(const std::string& text) { return !ipclass::IsIPv6(text); }

// The subject's attributes in their order; empty ones are left out.
futils::Result<> FillSubject(X509_NAME* name, const CertificateRecord& r) {
  const std::pair<const char*, const std::string*> attributes[] = {
      {"C", &r.CountryName},      {"ST", &r.StateOrProvinceName}, {"L", &r.LocalityName},
      {"O", &r.OrganizationName}, {"OU", &r.OrganizationalUnit},  {"CN", &r.CommonName}};
  for (const auto& [field, value] : attributes) {
    if (value->empty()) continue;
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value->data()),
                                    static_cast<int>(value->size()), -1, 0)) {
      return futils::Fail(SslErrorText(fmt::format("invalid subject {} [{}]", field, *value)));
    }
  }
  return {};
}

futils::Result<> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return futils::Fail(SslErrorText("invalid extension"));
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!added) return futils::Fail(SslErrorText("cannot add extension"));
  return {};
}

// Names are built as values, never as configuration text, so a name with a
// comma cannot add names of its own.
futils::Result<> AddAltNames(X509* cert, const std::vector<std::string>& dns,
                             const std::vector<std::string>& ips) {
  if (dns.empty() && ips.empty()) return {};
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  for (const std::string& host : dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (g == nullptr || text == nullptr || !ASN1_STRING_set(text, host.data(), int(host.size()))) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(text);
      return futils::Fail("cannot encode DNS name");
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (bytes == nullptr || g == nullptr) {
      ASN1_OCTET_STRING_free(bytes);
      GENERAL_NAME_free(g);
      return futils::Fail(fmt::format("cannot encode address {}", ip));
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, bytes);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return futils::Fail(SslErrorText("cannot add alternative names"));
  }
  return {};
}

futils::Result<X509Ptr> BuildCertificate(const CertificateRecord& r, EVP_PKEY* key,
                                         const BIGNUM* serial, const std::vector<std::string>& dns,
                                         const std::vector<std::string>& ips) {
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), r.NotBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), r.NotAfter) ||
      !X509_set_pubkey(cert.get(), key)) {
    return futils::Fail(SslErrorText("cannot fill certificate"));
  }
  if (auto s = FillSubject(X509_get_subject_name(cert.get()), r); !s) return s.error();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()))) {
    return futils::Fail(SslErrorText("cannot set issuer"));
  }
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign"},
      {NID_ext_key_usage,
       "anyExtendedKeyUsage,serverAuth,codeSigning,clientAuth,OCSPSigning,timeStamping,"
       "emailProtection"}};
  for (const auto& [nid, value] : extensions) {
    if (auto e = AddExtension(cert.get(), nid, value); !e) return e.error();
  }
  if (auto a = AddAltNames(cert.get(), dns, ips); !a) return a.error();
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return futils::Fail(SslErrorText("signing failed"));
  }
  return cert;
}

std::string CountryCode(std::string country) {
  std::transform(country.begin(), country.end(), country.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (country == "FRANCE") return "FR";
  if (country.size() > 2) return "US";
  return country;
}

}  // namespace

std::string GetIdentity(const std::string& key) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::IdentityConnectRO();
  if (!db) {
    rplog::Error("{}: {}", tag, db.error().text());
    return {};
  }
  auto value = [&]() -> futils::Result<std::optional<std::string>> {
    auto st = (*db)->Prepare("SELECT svalue FROM sidentity WHERE skey=?");
    if (!st) return st.error();
    if (auto bound = st->Bind(1, key); !bound) return bound.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return std::nullopt;
    return st->Text(0);
  }();
  if (!value) {
    rplog::Error("{}: Error {}", tag, value.error().text());
    return {};
  }
  if (!*value) return {};  // a key the identity does not hold
  return futils::Base64Decode(**value).value_or("");
}

CertificateRecord CheckAttributes(CertificateRecord r) {
  if (r.Levelenc == 0) r.Levelenc = 4096;
  if (r.CertificateMaxDays == 0) r.CertificateMaxDays = 3650;
  if (r.CommonName.empty()) r.CommonName = futils::CurrentHostname();
  if (r.OrganizationName.empty()) r.OrganizationName = GetIdentity("organization");
  if (r.CountryName.empty()) r.CountryName = GetIdentity("CountryName");
  if (r.LocalityName.empty()) r.LocalityName = GetIdentity("Locality");
  if (r.CountryName.empty()) r.CountryName = "US";
  if (r.LocalityName.empty()) r.LocalityName = "New York";
  r.CountryName = CountryCode(std::move(r.CountryName));
  return r;
}

futils::Result<CertificateRecord> CreateSelfSignedCertificate(CertificateRecord r) {
  const std::string tag = futils::GetCalleRuntime();
  r = CheckAttributes(std::move(r));

  auto key = GenerateKey(r.Levelenc);
  if (!key) {
    return futils::Fail(
        fmt::format("{}: Failed to generate private key: {}", tag, key.error().text()));
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
  r.NotBefore = now;
  r.NotAfter = now + r.CertificateMaxDays * 24 * 3600;

  auto serial = DrawSerial();
  if (!serial) {
    return futils::Fail(
        fmt::format("{}:: Failed to generate serial number: {}", tag, serial.error().text()));
  }

  std::vector<std::string> dns;
  std::vector<std::string> ips;
  for (const std::string& ip : ipclass::AllLocalIPs()) {
    if (!IsIPv4Text(ip)) continue;
    if (ip.size() >= 7 && ip.starts_with("127.0.0")) continue;
    ips.push_back(ip);
  }
  for (const std::string* alt : {&r.SubjectAltName, &r.SubjectAltName1}) {
    if (alt->size() <= 2) continue;
    if (!ipclass::IsValidIpOrCDIR(*alt)) {
      dns.push_back(*alt);
    } else if (alt->find('/') != std::string::npos) {
      // A network is no single address: it cannot be an alternative name.
      rplog::Warn("{}: {} is a network, left out of the certificate", tag, *alt);
    } else {
      ips.push_back(*alt);
    }
  }

  auto cert = BuildCertificate(r, key->get(), serial->get(), dns, ips);
  if (!cert) {
    return futils::Fail(
        fmt::format("{}: Failed to create certificate: {}", tag, cert.error().text()));
  }

  // The key stays in memory: it never touches a temporary file.
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !PEM_write_bio_PrivateKey_traditional(key_bio.get(), key->get(), nullptr, nullptr,
                                                        0, nullptr, nullptr)) {
    return futils::Fail(fmt::format("{}: Failed to write RSA PRIVATE KEY data to {} {}", tag,
                                    "memory", SslErrorText("PEM encoding failed")));
  }
  r.PrivateKeyData = TrimmedBio(key_bio.get());
  if (r.PrivateKeyPath.size() > 3) {
    rplog::Info("PrivateKeypath: {}", r.PrivateKeyPath);
    if (auto w = futils::ReplaceFile(r.PrivateKeyPath, r.PrivateKeyData, 0600); !w) {
      rplog::Error("{}: {} {}", tag, r.PrivateKeyPath, w.error().text());
    }
  }

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !PEM_write_bio_X509(cert_bio.get(), cert->get())) {
    return futils::Fail(fmt::format("{}:Failed to write Certificate data to {} {}", tag, "memory",
                                    SslErrorText("PEM encoding failed")));
  }
  r.CertificateData = TrimmedBio(cert_bio.get());
  rplog::Info("{} CertifcatePath: {}", tag, r.CertificatePath);
  if (!r.CertificatePath.empty()) {
    if (auto w = futils::ReplaceFile(r.CertificatePath, r.CertificateData, 0644); !w) {
      rplog::Error("{}: {} {}", tag, r.CertificatePath, w.error().text());
    }
  }

  rplog::Info("{} Success Creating Self-Signed Certificate {}", tag, r.CertificateName);
  r.Generated = 1;
  if (auto stored = OpenSSLCreateInDatabase(r); !stored) return stored.error();
  return r;
}

CertificateRecord GetDefaultCertificate() {
  auto fqdn = futils::GetHostnameFqdn();
  const std::string name = fqdn ? *fqdn : std::string();
  auto loaded = LoadCertificateFromDB(name, 0);
  if (loaded) return *loaded;

  CertificateRecord request;
  request.CommonName = name;
  if (auto created = CreateSelfSignedCertificate(request); !created) {
    CertificateRecord failed;
    failed.CommonName = name;
    failed.Error = created.error();
    return failed;
  }
  auto reloaded = LoadCertificateFromDB(name, 0);
  if (reloaded) return *reloaded;
  // Created under another store name (a name of 3 characters or less):
  // the caller must not take the empty record for the certificate.
  CertificateRecord failed;
  failed.CommonName = name;
  failed.Error = reloaded.error();
  return failed;
}

}  // namespace classcerts
