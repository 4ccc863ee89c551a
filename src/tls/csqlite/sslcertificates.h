// The schema of the certificate store "certificates.db": the certificate
// table, the issued certificates and the DNS providers the web console
// keeps. The store's writers run PatchSSLTable before every write.
#pragma once

#include "storage/dbpool/dbpool.h"

namespace csqlite {

// Creates the tables when missing and adds the columns and indexes later
// versions brought. Never fails its caller: a failed table creation is
// logged and leaves the later steps undone; column and index failures are
// ignored. Idempotent.
void PatchSSLTable(dbpool::Handle& db);

}  // namespace csqlite
