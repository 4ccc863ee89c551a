// Start-up wiring of the certificate store: fills the hooks through which
// lower subsystems (the certificate wizard of the appliance integration)
// and this package's own source files reach each other. The daemon calls
// RegisterHooks once before it serves anything.
#pragma once

namespace classcerts {

void RegisterHooks();

}  // namespace classcerts
