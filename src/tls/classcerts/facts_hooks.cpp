/*
 * Points the certificate facts hook at ExtractInfosFromCert, which then answers its callers.
 */
#include "control/classcerts/certinfo.h"
#include "tls/classcerts/certfacts.h"

namespace classcerts {

void RegisterFactsHooks() { ExtractInfosFromCertHook.Set(&ExtractInfosFromCert); }

}  // namespace classcerts
