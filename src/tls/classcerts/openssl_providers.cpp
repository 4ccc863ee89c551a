#include "tls/classcerts/openssl_providers.h"

#include <openssl/provider.h>

#include <string>

namespace classcerts {

namespace {
// Loaded providers stay for the life of the process; holding them here keeps
// them reachable (and out of leak reports).
OSSL_PROVIDER* loaded[2] = {nullptr, nullptr};
}  // namespace

futils::Result<> LoadOpenSSLProviders() {
  static const std::string failure = [] {
    int i = 0;
    for (const char* name : {"default", "legacy"}) {
      loaded[i] = OSSL_PROVIDER_load(nullptr, name);
      if (loaded[i] == nullptr) {
        return "OpenSSL " + std::string(name) + " provider is not available";
      }
      ++i;
    }
    return std::string();
  }();
  if (!failure.empty()) return futils::Fail(failure);
  return {};
}

}  // namespace classcerts
