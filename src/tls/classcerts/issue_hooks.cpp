/*
 * Sets the hooks that issue a server certificate, find a certificate's ID and load it by that ID,
 * so callers need only the hook declarations.
 */
#include "control/classcerts/certstore.h"
#include "tls/classcerts/links.h"
#include "tls/classcerts/servercert.h"

namespace classcerts {

void RegisterIssueHooks() {
  CreateServerCertificateHook.Set(
      [](const SubCertificateServer& request) { return CreateServerCertificate(request); });
  ClientCertificateIDHook.Set(&ClientCertificateID);
  LoadSubServerCertificateHook.Set(&LoadSubServerCertificate);
}

}  // namespace classcerts
