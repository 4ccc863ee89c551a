#include "tls/classcerts/hooks.h"

#include "control/classcerts/certstore.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/store.h"

namespace classcerts {

void RegisterHooks() {
  RegisterFactsHooks();
  LoadCertificateFromDBHook.Set(&LoadCertificateFromDB);
}

}  // namespace classcerts
