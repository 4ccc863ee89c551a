/*
 * Runs the facts and issue registrations, then sets the hooks that load a certificate record and
 * create a self-signed one, so a single call wires them together.
 */
#include "tls/classcerts/hooks.h"

#include "control/classcerts/certstore.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/selfsigned.h"
#include "tls/classcerts/servercert.h"
#include "tls/classcerts/store.h"

namespace classcerts {

void RegisterHooks() {
  RegisterFactsHooks();
  RegisterIssueHooks();
  LoadCertificateFromDBHook.Set(&LoadCertificateFromDB);
  CreateSelfSignedCertificateHook.Set(
      [](const CertificateRecord& request) { return CreateSelfSignedCertificate(request); });
}

}  // namespace classcerts
