#include "tls/classcerts/openssl_providers.h"

#include <openssl/provider.h>

#include <string>

namespace classcerts {

futils::Result<> LoadOpenSSLProviders() {
  // Loaded providers stay for the life of the process.
  static const std::string failure = [] {
    for (const char* name : {"default", "legacy"}) {
      if (OSSL_PROVIDER_load(nullptr, name) == nullptr) {
        return "OpenSSL " + std::string(name) + " provider is not available";
      }
    }
    return std::string();
  }();
  if (!failure.empty()) return futils::Fail(failure);
  return {};
}

}  // namespace classcerts
