// The certificate store's operations that the appliance integration calls
// (the self-signed certificate wizard). The store lives in the TLS
// subsystem, above this area: it fills these hooks at start-up. While a
// hook is empty the store is unavailable: lookups find nothing and every
// creation fails with "certificates are not available".
#pragma once

#include <cstdint>
#include <string>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace classcerts {

// The fields of a stored certificate that callers in this area set or read;
// the TLS subsystem's record carries many more.
struct CertificateRecord {
  std::string CommonName;
  std::string SubjectAltName;
  std::int64_t CertificateMaxDays = 0;  // validity of a certificate to create
  std::int64_t CertID = 0;              // row id in sslcertificates; 0: none
  std::string PrivateKeyData;           // PEM
};

// A request for a server certificate signed by the authority CertID.
struct SubCertificateServer {
  std::string CommonName;               // JSON "commonName"
  std::string SubjectAltName;           // "subjectAltName"
  std::string SubjectAltName1;          // "subjectAltName1"
  std::string SubjectAltName2;          // "subjectAltName2"
  std::int64_t CertificateMaxDays = 0;  // "certificateMaxDays"
  std::int64_t CertID = 0;              // "certID"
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
