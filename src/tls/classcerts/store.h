// The certificate store: every certificate the system serves or signs with,
// as PEM text in "certificates.db". The nginx certificate files, the TLS
// section, the REST listener and the issued certificates read a stored
// certificate through LoadCertificateFromDB.
#pragma once

#include <cstdint>
#include <string>

#include "control/classcerts/certstore.h"
#include "core/futils/result.h"
#include "storage/dbpool/dbpool.h"

namespace classcerts {

// The certificate named by its store name, its row id ("42", "+42") or
// "SUB:<n>" (issued certificate n; the pattern may stand anywhere in the
// name). `node_id` only travels to the issued-certificate loader. Success
// means a certificate was found; the record's Error may still tell that its
// facts could not be read.
[[nodiscard]] futils::Result<CertificateRecord> LoadCertificateFromDB(const std::string& name,
                                                                      std::int64_t node_id);

// The row's domains text; empty on any failure.
std::string CertificateDomainsFromDB(dbpool::Handle& db, std::int64_t id);

}  // namespace classcerts
