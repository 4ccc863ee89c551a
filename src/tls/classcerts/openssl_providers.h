// OpenSSL 3 keeps old algorithms (RC2-40 of legacy PKCS #12 bundles) in
// its "legacy" provider; loading it replaces the implicit default provider,
// so both are loaded explicitly. Every TLS helper that needs them calls
// LoadOpenSSLProviders first; only the first call does the work.
#pragma once

#include "core/futils/result.h"

namespace classcerts {

// The default and the legacy provider of the library's default context.
// Fails with "OpenSSL <name> provider is not available" when one cannot be
// loaded; later calls answer the first outcome.
[[nodiscard]] futils::Result<> LoadOpenSSLProviders();

}  // namespace classcerts
