// The certificate store's operations that the appliance integration calls
// (the self-signed certificate wizard). The store lives in the TLS
// subsystem, above this area: it fills these hooks at start-up. While a
// hook is empty the store is unavailable: lookups find nothing and every
// creation fails with "certificates are not available".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace classcerts {

// One stored certificate in memory, passed and returned by value. Texts are
// empty when absent. The first fields describe the subject; the last ones
// are the parsed facts the loader attaches.
struct CertificateRecord {
  std::string CountryName;  // two-letter code
  std::string LocalityName;
  std::string OrganizationalUnit;
  std::string OrganizationName;
  std::string EmailAddress;
  std::string CommonName;       // subject common name
  std::string PrivateKeyPath;   // a created key is also written here; empty: none
  std::string CertificatePath;  // a created certificate is also written here
  std::int64_t CertID = 0;      // row id in sslcertificates; 0: from no row
  std::string PrivateKeyData;   // PEM
  std::string CertificateData;  // PEM, possibly several certificates
  std::string ChainData;        // PEM
  std::string CSRData;          // PEM
  std::string CAData;           // the issuing authority, PEM
  std::string StateOrProvinceName;
  std::string SubjectAltName;
  std::string SubjectAltName1;
  std::string SubjectAltName2;
  std::string CertificateName;          // name in the store (column CommonName)
  std::int64_t CertificateMaxDays = 0;  // validity of a certificate to create
  std::string Domains;                  // column domains, as the console wrote it
  std::int64_t Levelenc = 0;            // RSA bits of a certificate to create
  std::int64_t Generated = 0;           // 1: just created by this system
  std::int64_t NotBefore = 0;           // Unix seconds, of a created certificate
  std::int64_t NotAfter = 0;
  std::int64_t ServerCert = 0;
  std::int64_t UseLetsEncrypt = 0;
  std::string CABundle;  // the provider's CA bundle, PEM
  std::int64_t UsePrivKeyCrt = 0;
  // Why reading the facts below failed (or why a default certificate could
  // not be created); absent when none.
  std::optional<futils::Error> Error;
  std::vector<std::string> DNSNames;
  std::int64_t ExpireDate = 0;  // Unix seconds
  bool IsCA = false;
  std::vector<std::string> ExtendedUsages;
  bool SelfSigned = false;
  std::vector<std::string> AIAURLs;
};

// A request for a certificate issued from a stored authority, and the
// record an issued certificate is loaded into. JSON keys in comments.
struct SubCertificateServer {
  bool Status = false;                      // "Status": loaded and key matches
  std::string CommonName;                   // "commonName"
  std::string SubjectAltName;               // "subjectAltName"
  std::string SubjectAltName1;              // "subjectAltName1"
  std::string SubjectAltName2;              // "subjectAltName2"
  std::string CountryName;                  // "countryName"
  std::string StateOrProvinceName;          // "stateOrProvinceName"
  std::string LocalityName;                 // "localityName"
  std::string OrganizationName;             // "organizationName"
  std::string OrganizationalUnit;           // "organizationalUnit"
  std::string EmailAddress;                 // "emailAddress"
  std::int64_t CertificateMaxDays = 0;      // "certificateMaxDays"
  std::int64_t CertID = 0;                  // "certID": the authority's row id
  std::int64_t NodeID = 0;                  // "NodeID"
  std::int64_t NotBefore = 0;               // "NotBefore", Unix seconds
  std::int64_t NotAfter = 0;                // "NotAfter"
  std::string CertificateData;              // "certificateData": PEM (base64 when loaded)
  std::string PrivateKeyData;               // "privateKeyData": PEM (base64 when loaded)
  std::int64_t UsePrivKeyCrt = 0;           // "usePrivKeyCrt"
  std::string Error;                        // "Error": why the load failed
  std::int64_t Certype = 0;                 // "certype"
  std::int64_t Levelenc = 0;                // "levelenc"
  std::string PfxData;                      // "pfxData": PKCS #12 bytes (base64 when loaded)
  std::string PfxError;                     // "pfxError"
  std::vector<std::string> DNSNames;        // "DNSNames"
  std::int64_t ExpireDate = 0;              // "ExpireDate", Unix seconds
  bool IsCA = false;                        // "isCA"
  bool SelfSigned = false;                  // "selfSigned"
  std::vector<std::string> ExtendedUsages;  // "ExtendedUsages"
  std::vector<std::string> AIAURLs;         // "AIAURLs"
  std::string ServerCA;                     // "ServerCA"
};

inline constexpr std::string_view kCertificatesOff = "certificates are not available";

// LoadCertificateFromDB(name, node id): the certificate named by its common
// name, its id ("12") or "SUB:<id>"; an error when none is stored.
inline futils::Hook<futils::Result<CertificateRecord>(const std::string&, std::int64_t)>
    LoadCertificateFromDBHook{
        "classcerts.LoadCertificateFromDB",
        [](const std::string&, std::int64_t) -> futils::Result<CertificateRecord> {
          return futils::Fail(std::string(kCertificatesOff));
        }};

// CreateSelfSignedCertificate(request): makes and stores a self-signed
// authority; answers the completed record.
inline futils::Hook<futils::Result<CertificateRecord>(const CertificateRecord&)>
    CreateSelfSignedCertificateHook{
        "classcerts.CreateSelfSignedCertificate",
        [](const CertificateRecord&) -> futils::Result<CertificateRecord> {
          return futils::Fail(std::string(kCertificatesOff));
        }};

// CreateServerCertificate(request): issues and stores a server certificate.
inline futils::Hook<futils::Result<>(const SubCertificateServer&)> CreateServerCertificateHook{
    "classcerts.CreateServerCertificate", [](const SubCertificateServer&) -> futils::Result<> {
      return futils::Fail(std::string(kCertificatesOff));
    }};

// ClientCertificateID(common name, authority name): id of the server
// certificate of that common name; 0 when there is none, an error when the
// authority is not stored.
inline futils::Hook<futils::Result<std::int64_t>(const std::string&, const std::string&)>
    ClientCertificateIDHook{
        "classcerts.ClientCertificateID",
        [](const std::string&, const std::string&) -> futils::Result<std::int64_t> {
          return futils::Fail(std::string(kCertificatesOff));
        }};

}  // namespace classcerts
