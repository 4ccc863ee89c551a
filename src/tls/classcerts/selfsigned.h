// Certificates nobody supplied: self-signed authorities made from a partly
// filled record (subject completed from the appliance's identity) and the
// host's default certificate. Callers: the certificate wizard, the nginx
// default certificate, the security-center site.
#pragma once

#include <string>

#include "control/classcerts/certstore.h"
#include "core/futils/result.h"

namespace classcerts {

// Makes an RSA key (Levelenc bits) and a self-signed authority valid
// CertificateMaxDays days, writes them to PrivateKeyPath (0600) and
// CertificatePath when set, and stores the record. Answers the completed
// record (PEM texts without a trailing newline, Generated 1).
[[nodiscard]] futils::Result<CertificateRecord> CreateSelfSignedCertificate(
    CertificateRecord record);

// The defaults of a certificate to create: 4096 bits, 3650 days, the host
// name, the identity's organisation, country and locality (else US and
// New York); the country becomes a two-letter upper-case code.
CertificateRecord CheckAttributes(CertificateRecord record);

// The base64-decoded value of `key` in "identity.db"; empty on any failure.
std::string GetIdentity(const std::string& key);

// The certificate named after the host's fully qualified name, created
// first when the store lacks it. A failure travels in the record's Error.
CertificateRecord GetDefaultCertificate();

}  // namespace classcerts
