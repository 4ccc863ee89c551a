#include "mainconf/nginxsites/register.h"

#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"
#include "mainconf/nginxsites/maintenance.h"
#include "sites/SitesBuilder/SitesBuilder.h"

namespace nginxsites {

void RegisterSiteWriters() {
  // One line per site type: SitesBuilder::RegisterWriter(<type>, <writer>).
  SitesBuilder::RegisterWriter(14, &ConfiguratorSingleBlackHole::Build);
  SitesBuilder::RegisterMaintenanceWriter(&MaintenanceSite);
}

}  // namespace nginxsites
