// Server certificates issued from an authority kept in the certificate
// store ("sub-certificates"): issue and store one with its PKCS #12 bundle,
// find one by common name, load one back (the store's loader does, for
// "SUB:<n>"), and the PEM key and certificate helpers they share. Callers:
// the certificate wizard of the appliance integration through its hooks,
// and the store's loader. Stateless; the database work goes through the
// shared handles of "certificates.db".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/classcerts/certstore.h"
#include "core/futils/result.h"
#include "tls/classcerts/ssltools.h"

namespace classcerts {

// Issues a 2048-bit RSA server certificate signed by the authority of row
// request.CertID and stores it, with its PKCS #12 bundle, in subcertificates.
[[nodiscard]] futils::Result<> CreateServerCertificate(SubCertificateServer request);

// Row id of the newest certificate issued by the authority `authority_name`
// for `common_name`; 0 when there is none. An unknown authority is an error.
[[nodiscard]] futils::Result<std::int64_t> ClientCertificateID(const std::string& common_name,
                                                               const std::string& authority_name);

// The issued certificate of row `id`; failures are told by Status false and
// Error. CertificateData, PrivateKeyData and PfxData stay base64.
SubCertificateServer LoadSubServerCertificate(std::int64_t id, std::int64_t node_id);

// The request with PfxData (the bundle's bytes: key and certificate, empty
// password, the 40-bit RC2 form the console reads) or PfxError set.
SubCertificateServer Pkcs12(SubCertificateServer request);

// "PKCS1", "PKCS8", "ECDSA", "UNKNOWN" (another block type) or "INVALID"
// (no block), from the type of the first PEM block.
std::string IdentifyKeyTypeFromPEMString(std::string_view pem);

// The RSA key of the first PEM block, PKCS #8 or PKCS #1.
[[nodiscard]] futils::Result<EvpPkeyPtr> parsePrivateKey(std::string_view pem);
// The certificate of the first PEM block.
[[nodiscard]] futils::Result<X509Ptr> parseCertificate(std::string_view pem);
// No error when the certificate's public key is the key's public half.
[[nodiscard]] futils::Result<> validatePrivateKeyAndCertificate(std::string_view key_pem,
                                                                std::string_view cert_pem);

[[nodiscard]] futils::Result<X509Ptr> loadCertificate(const std::string& path);
[[nodiscard]] futils::Result<EvpPkeyPtr> loadPrivateKey(const std::string& path);
// One "CERTIFICATE" block; the file is created or truncated.
[[nodiscard]] futils::Result<> saveCertificate(const std::string& path, X509* cert);
// One PKCS #8 "PRIVATE KEY" block in a file of mode 0600.
[[nodiscard]] futils::Result<> savePrivateKey(const std::string& path, EVP_PKEY* key);

// Fills the wizard's CreateServerCertificate and ClientCertificateID hooks
// and the store's link to LoadSubServerCertificate; called at start-up.
void RegisterIssueHooks();

}  // namespace classcerts
