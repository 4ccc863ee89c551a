// The only writer of the certificate table: stores a certificate record
// under its store name, replacing the row of that name. Callers: the
// self-signed creation, the nginx default certificate, the wizard.
#pragma once

#include <string>

#include "control/classcerts/certstore.h"
#include "core/futils/result.h"

namespace classcerts {

// Stores the record as the sslcertificates row of its CertificateName (or
// of FindCertificateName when that is empty). The old row of the name and
// the new one are swapped in one transaction: a failed insert keeps the old.
[[nodiscard]] futils::Result<> OpenSSLCreateInDatabase(CertificateRecord record);

// The first of CommonName, SubjectAltName, OrganizationName, EmailAddress
// longer than 3 characters; else the current Unix time, "1700000000".
std::string FindCertificateName(const CertificateRecord& record);

}  // namespace classcerts
